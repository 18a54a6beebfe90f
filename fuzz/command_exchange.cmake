# The server end of a command exchange: an in-process daemon core against a
# peer that sends anything over TCP or UDP.
quarlo_fuzz_target(command_exchange ${CMAKE_CURRENT_SOURCE_DIR}/command_exchange.cpp DEPS quarlo_daemon_core)
