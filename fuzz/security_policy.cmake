quarlo_fuzz_target(security_policy ${CMAKE_CURRENT_SOURCE_DIR}/security_policy.cpp DEPS quarlo_io)
