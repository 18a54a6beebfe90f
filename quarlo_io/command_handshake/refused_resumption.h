// A server that does not hold the session a client resumes refuses it by
// ending the connection unanswered. It also tells the client's command
// address, but a client that waits on this very command (a daemon's first
// keep-alive to its parent, which blocks) reads that too late, and would
// resume the same session again at once. So the connection itself is the
// answer: a peer that ends a connection on which a resumption went out
// whole, before it sent a byte back, refused the session, whether the end
// is seen writing the command's payload or reading any answer.
#pragma once

namespace quarlo {

class Sock;

// Called where a command's exchange failed on sock. When it was such a
// refusal, the session is dropped so that the next command to that peer
// negotiates a new one: the daemon's family session is not offered to the
// peer's address again; any other session leaves its cache with its
// command keys. The refusal is logged once, naming the peer, the command
// (its description) and the session; true then.
bool drop_refused_resumption(Sock* sock, const char* command);

}  // namespace quarlo
