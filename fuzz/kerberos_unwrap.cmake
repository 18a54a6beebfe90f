# Unwrapping arbitrary buffers under the Kerberos session key.
quarlo_fuzz_target(kerberos_unwrap ${CMAKE_CURRENT_SOURCE_DIR}/kerberos_unwrap.cpp DEPS quarlo_io)
