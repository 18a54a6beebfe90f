quarlo_fuzz_target(security_identifiers ${CMAKE_CURRENT_SOURCE_DIR}/security_identifiers.cpp
                   DEPS quarlo_platform)
