quarlo_fuzz_target(contact_strings ${CMAKE_CURRENT_SOURCE_DIR}/contact_strings.cpp DEPS quarlo_utils)
