quarlo_fuzz_target(ancestor_entries ${CMAKE_CURRENT_SOURCE_DIR}/ancestor_entries.cpp DEPS quarlo_utils)
