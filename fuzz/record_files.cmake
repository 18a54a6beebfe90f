# Record files: arbitrary bytes read as a file in auto mode, each record
# written back in the form found and read again; the same bytes as
# attribute lines.
quarlo_fuzz_target(record_files ${CMAKE_CURRENT_SOURCE_DIR}/record_files.cpp
                   DEPS quarlo_utils jovalin)
