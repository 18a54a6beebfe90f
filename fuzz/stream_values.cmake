quarlo_fuzz_target(stream_values ${CMAKE_CURRENT_SOURCE_DIR}/stream_values.cpp DEPS quarlo_io)
