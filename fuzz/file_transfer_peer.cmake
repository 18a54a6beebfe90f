quarlo_fuzz_target(file_transfer_peer ${CMAKE_CURRENT_SOURCE_DIR}/file_transfer_peer.cpp DEPS quarlo_io Threads::Threads)
