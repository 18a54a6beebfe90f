# The record language's extension functions over arbitrary string arguments.
quarlo_fuzz_target(extension_functions ${CMAKE_CURRENT_SOURCE_DIR}/extension_functions.cpp
                   DEPS quarlo_utils)
