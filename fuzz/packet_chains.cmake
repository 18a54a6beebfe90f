quarlo_fuzz_target(packet_chains ${CMAKE_CURRENT_SOURCE_DIR}/packet_chains.cpp DEPS quarlo_io)
