quarlo_fuzz_target(record_stream ${CMAKE_CURRENT_SOURCE_DIR}/record_stream.cpp DEPS quarlo_io)
