# Process signatures: arbitrary text read as a signature and its
# confirmations, written back and read again, compared and shifted.
quarlo_fuzz_target(process_signature ${CMAKE_CURRENT_SOURCE_DIR}/process_signature.cpp
                   DEPS quarlo_procapi)
