quarlo_fuzz_target(jwt_tokens ${CMAKE_CURRENT_SOURCE_DIR}/jwt_tokens.cpp DEPS quarlo_io)
