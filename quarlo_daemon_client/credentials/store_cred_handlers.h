// The daemon side of the credential store protocol: the handlers a daemon
// that keeps credentials registers with its daemon core for STORE_CRED,
// STORE_POOL_CRED, CREDD_GET_PASSWD and CREDD_GET_CRED.
//
// Every handler refuses, without a reply, a request over UDP or from a
// requester that did not authenticate; the two fetches also one that cannot
// be encrypted. None keeps the connection: the core closes it afterwards,
// except that a store waiting for the credential monitor answers later on a
// copy of it (credmon_completion_poll.h). Received credential bytes and
// passwords are overwritten with zeros once used.
#pragma once

namespace quarlo {

class Stream;

// True when the reply does not count as a failure.
bool store_cred_handler(int command, Stream* stream);
// Always 101.
int store_pool_cred_handler(int command, Stream* stream);
// Always 1.
int get_passwd_handler(int command, Stream* stream);
int get_cred_handler(int command, Stream* stream);

}  // namespace quarlo
