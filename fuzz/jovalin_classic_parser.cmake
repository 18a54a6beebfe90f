# The classic text parser of the Jovalin library: expressions and records in
# both syntaxes, then writing what was read and reading it back.
quarlo_fuzz_target(jovalin_classic_parser ${CMAKE_CURRENT_SOURCE_DIR}/jovalin_classic_parser.cpp
                   DEPS jovalin)
