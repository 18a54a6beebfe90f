# The texts inside administrative requests: log names and extensions, key
# ids with their records, remote configuration lines and "?names"
# expressions.
quarlo_fuzz_target(admin_request_texts ${CMAKE_CURRENT_SOURCE_DIR}/admin_request_texts.cpp
                   DEPS quarlo_daemon_core)
