# The server end of the SSPI method, against a client that sends any token
# messages.
quarlo_fuzz_target(sspi_server_tokens ${CMAKE_CURRENT_SOURCE_DIR}/sspi_server_tokens.cpp DEPS quarlo_io Threads::Threads)
