# The configuration language: statements, here-documents, pragmas and
# references through the parser and the expansion engines.
quarlo_fuzz_target(config_language ${CMAKE_CURRENT_SOURCE_DIR}/config_language.cpp
                   DEPS quarlo_utils)
