# The server end of the method negotiation and the claim exchange, against
# a client that sends anything.
quarlo_fuzz_target(auth_server_handshake ${CMAKE_CURRENT_SOURCE_DIR}/auth_server_handshake.cpp DEPS quarlo_io Threads::Threads)
