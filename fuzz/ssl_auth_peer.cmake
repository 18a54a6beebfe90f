# Either end of the SSL method against a peer whose status and data messages
# are the fuzzer's.
quarlo_fuzz_target(ssl_auth_peer ${CMAKE_CURRENT_SOURCE_DIR}/ssl_auth_peer.cpp DEPS quarlo_io Threads::Threads)
