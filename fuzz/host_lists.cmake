quarlo_fuzz_target(host_lists ${CMAKE_CURRENT_SOURCE_DIR}/host_lists.cpp DEPS quarlo_utils)
