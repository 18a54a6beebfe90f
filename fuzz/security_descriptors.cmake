quarlo_fuzz_target(security_descriptors ${CMAKE_CURRENT_SOURCE_DIR}/security_descriptors.cpp
                   DEPS quarlo_utils)
