quarlo_fuzz_target(procd_replies ${CMAKE_CURRENT_SOURCE_DIR}/procd_replies.cpp DEPS quarlo_procd)
