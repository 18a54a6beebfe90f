# The transfer-queue client's texts: the contact text and the manager's reply.
quarlo_fuzz_target(transfer_queue_texts ${CMAKE_CURRENT_SOURCE_DIR}/transfer_queue_texts.cpp DEPS quarlo_daemon_client)
