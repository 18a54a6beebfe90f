# Unwrap of the SSPI method over any bytes, on an established NTLM context.
quarlo_fuzz_target(sspi_unwrap ${CMAKE_CURRENT_SOURCE_DIR}/sspi_unwrap.cpp DEPS quarlo_io Threads::Threads)
