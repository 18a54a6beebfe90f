quarlo_fuzz_target(password_store ${CMAKE_CURRENT_SOURCE_DIR}/password_store.cpp DEPS quarlo_utils)
