# Evaluation of arbitrary records: built-in functions, operators, references.
quarlo_fuzz_target(jovalin_evaluation ${CMAKE_CURRENT_SOURCE_DIR}/jovalin_evaluation.cpp
                   DEPS jovalin)
