# The daemon side of the credential store protocol: STORE_CRED and
# STORE_POOL_CRED requests as a peer sends them.
quarlo_fuzz_target(credential_store_requests
                   ${CMAKE_CURRENT_SOURCE_DIR}/credential_store_requests.cpp
                   DEPS quarlo_daemon_client Threads::Threads)
