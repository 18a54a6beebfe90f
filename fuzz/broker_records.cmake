# The connection broker's records, ids and contacts, and reconnect-file lines.
quarlo_fuzz_target(broker_records ${CMAKE_CURRENT_SOURCE_DIR}/broker_records.cpp DEPS rlb)
