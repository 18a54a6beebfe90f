quarlo_fuzz_target(argument_environment_text
                   ${CMAKE_CURRENT_SOURCE_DIR}/argument_environment_text.cpp DEPS quarlo_utils)
