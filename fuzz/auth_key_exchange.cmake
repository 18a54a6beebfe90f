# The client end of the session-key exchange, against a server that sends
# anything.
quarlo_fuzz_target(auth_key_exchange ${CMAKE_CURRENT_SOURCE_DIR}/auth_key_exchange.cpp DEPS quarlo_io Threads::Threads)
