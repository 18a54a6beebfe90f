quarlo_fuzz_target(udp_datagrams ${CMAKE_CURRENT_SOURCE_DIR}/udp_datagrams.cpp DEPS quarlo_io)
