# A collector's answers to a query and to a scheduler's token request.
quarlo_fuzz_target(collector_query_replies
                   ${CMAKE_CURRENT_SOURCE_DIR}/collector_query_replies.cpp
                   DEPS quarlo_daemon_client Threads::Threads)
