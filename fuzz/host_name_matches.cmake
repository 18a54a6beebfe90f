# Host-name matching of the SSL method's certificate check over any pair.
quarlo_fuzz_target(host_name_matches ${CMAKE_CURRENT_SOURCE_DIR}/host_name_matches.cpp DEPS quarlo_io)
