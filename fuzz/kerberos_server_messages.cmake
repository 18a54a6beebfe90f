# The Kerberos server end against a client that sends anything.
quarlo_fuzz_target(kerberos_server_messages ${CMAKE_CURRENT_SOURCE_DIR}/kerberos_server_messages.cpp DEPS quarlo_io Threads::Threads)
