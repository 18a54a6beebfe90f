quarlo_fuzz_target(aesgcm_packets ${CMAKE_CURRENT_SOURCE_DIR}/aesgcm_packets.cpp DEPS quarlo_io)
