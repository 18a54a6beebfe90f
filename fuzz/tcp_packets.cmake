quarlo_fuzz_target(tcp_packets ${CMAKE_CURRENT_SOURCE_DIR}/tcp_packets.cpp DEPS quarlo_io Threads::Threads)
