# Canonicalisation and user map texts: parsing, lookups, usage and dump.
quarlo_fuzz_target(map_files ${CMAKE_CURRENT_SOURCE_DIR}/map_files.cpp DEPS quarlo_utils)
