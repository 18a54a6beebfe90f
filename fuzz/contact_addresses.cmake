quarlo_fuzz_target(contact_addresses ${CMAKE_CURRENT_SOURCE_DIR}/contact_addresses.cpp DEPS quarlo_utils)
