quarlo_fuzz_target(address_texts ${CMAKE_CURRENT_SOURCE_DIR}/address_texts.cpp DEPS quarlo_utils)
