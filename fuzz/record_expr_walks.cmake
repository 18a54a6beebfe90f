# The record helpers that look into expression trees: literals, references,
# comparisons, constraints, joins, walks and renames; and the escape and
# quoting conversions on raw bytes.
quarlo_fuzz_target(record_expr_walks ${CMAKE_CURRENT_SOURCE_DIR}/record_expr_walks.cpp
                   DEPS quarlo_utils jovalin)
