# Evaluation of arbitrary records: built-in functions, the runtime's
# extension functions (as every daemon has them), operators, references.
quarlo_fuzz_target(jovalin_evaluation ${CMAKE_CURRENT_SOURCE_DIR}/jovalin_evaluation.cpp
                   DEPS quarlo_utils)
