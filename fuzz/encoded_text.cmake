quarlo_fuzz_target(encoded_text ${CMAKE_CURRENT_SOURCE_DIR}/encoded_text.cpp DEPS quarlo_utils)
