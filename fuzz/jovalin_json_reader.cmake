# The JSON reader of the Jovalin library: successive records and single
# values, then writing each record in both layouts and reading it back.
quarlo_fuzz_target(jovalin_json_reader ${CMAKE_CURRENT_SOURCE_DIR}/jovalin_json_reader.cpp
                   DEPS jovalin)
