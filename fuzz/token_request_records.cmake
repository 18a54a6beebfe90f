# Token-request records through the daemon's command bodies and the handle's
# readings of their replies.
quarlo_fuzz_target(token_request_records ${CMAKE_CURRENT_SOURCE_DIR}/token_request_records.cpp
                   DEPS quarlo_daemon_core)
