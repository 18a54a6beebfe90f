# Finding a daemon from address files and address or name texts.
quarlo_fuzz_target(daemon_location ${CMAKE_CURRENT_SOURCE_DIR}/daemon_location.cpp DEPS quarlo_daemon_client)
