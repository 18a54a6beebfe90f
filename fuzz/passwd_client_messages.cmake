# The client end of the password and token exchange, against a server that
# sends anything as its message 2.
quarlo_fuzz_target(passwd_client_messages ${CMAKE_CURRENT_SOURCE_DIR}/passwd_client_messages.cpp DEPS quarlo_io Threads::Threads)
