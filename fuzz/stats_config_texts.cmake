quarlo_fuzz_target(stats_config_texts ${CMAKE_CURRENT_SOURCE_DIR}/stats_config_texts.cpp DEPS quarlo_utils)
