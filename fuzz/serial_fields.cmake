quarlo_fuzz_target(serial_fields ${CMAKE_CURRENT_SOURCE_DIR}/serial_fields.cpp DEPS quarlo_utils)
