quarlo_fuzz_target(inherit_texts ${CMAKE_CURRENT_SOURCE_DIR}/inherit_texts.cpp DEPS quarlo_daemon_core)
