quarlo_fuzz_target(jovalin_text_values ${CMAKE_CURRENT_SOURCE_DIR}/jovalin_text_values.cpp
                   DEPS jovalin)
