# The Kerberos client end against a server that replies anything.
quarlo_fuzz_target(kerberos_client_replies ${CMAKE_CURRENT_SOURCE_DIR}/kerberos_client_replies.cpp DEPS quarlo_io Threads::Threads)
