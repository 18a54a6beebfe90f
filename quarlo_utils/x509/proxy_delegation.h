// Delegation of an X.509 proxy between two processes, over two callbacks
// that move blocks of bytes (the socket layer binds them to a connection).
//
// The receiving side sends a DER certificate request and receives the DER
// certificates (new proxy first, then the signer's certificate and chain),
// which become a new proxy file. The delegating side receives the request
// and signs it from its own proxy file. A side that fails sends an empty
// block where the other expects one, so the other fails instead of waiting.
// Failures leave their text in x509_last_error_text().
#pragma once

#include <cstddef>
#include <ctime>

namespace quarlo {

// 0 when the block was sent; no bytes and size 0 tell the peer this side
// gave up.
using X509SendBlock = int (*)(void* argument, void* bytes, size_t size);
// 0 when a block arrived; the bytes are a new malloc'd buffer the caller
// frees (NULL for an empty block).
using X509ReceiveBlock = int (*)(void* argument, void** bytes, size_t* size);

// The receiving side between sending its request and receiving the proxy.
struct X509DelegationState;

// Sends the request for a proxy to be written to proxy_file. With a state
// slot the state is handed out and the answer is 2 (finish with
// complete_proxy_delegation); without one the delegation is completed at
// once. -1 on failure.
int accept_proxy_delegation(const char* proxy_file, X509ReceiveBlock receive,
                            void* receive_argument, X509SendBlock send, void* send_argument,
                            X509DelegationState** state_out);

// Receives the proxy and creates the proxy file (exclusively, mode 0600).
// 0 or -1; the state is destroyed in every case.
int complete_proxy_delegation(X509ReceiveBlock receive, void* receive_argument,
                              X509DelegationState* state);

// Signs a proxy for the peer's request from the credential in proxy_file.
// A requested end before this proxy's own expiry limits the new proxy; the
// end-time slot gets the requested end (0 when none). 0 or -1.
int delegate_proxy_file(const char* proxy_file, time_t requested_end, time_t* end_out,
                        X509ReceiveBlock receive, void* receive_argument, X509SendBlock send,
                        void* send_argument);

}  // namespace quarlo
