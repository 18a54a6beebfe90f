quarlo_fuzz_target(session_import ${CMAKE_CURRENT_SOURCE_DIR}/session_import.cpp DEPS quarlo_io)
