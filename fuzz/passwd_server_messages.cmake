# The server end of the password and token exchange, against a client that
# sends anything as its messages 1 and 3.
quarlo_fuzz_target(passwd_server_messages ${CMAKE_CURRENT_SOURCE_DIR}/passwd_server_messages.cpp DEPS quarlo_io Threads::Threads)
