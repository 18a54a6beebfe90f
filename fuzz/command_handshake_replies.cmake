# The client's reading of a server's answers during the command handshake.
quarlo_fuzz_target(command_handshake_replies ${CMAKE_CURRENT_SOURCE_DIR}/command_handshake_replies.cpp DEPS quarlo_io Threads::Threads)
