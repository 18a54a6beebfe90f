// The server's reads and writes of single records on its connections.
//
// The loop never waits for a peer: a record is read only once it is whole
// in the connection's buffer (record_arrival); until then its connection
// waits on the loop under its own time-out.
#pragma once

#include <string>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class Sock;
class Stream;

// A command handler's connection as a Sock the server may keep, or null when
// it is not TCP.
Sock* kept_connection(Stream* stream);

// How far the next record on a connection has come: whole in the buffer,
// still arriving, or never to come (the peer closed, the message broke its
// bounds).
enum class RecordArrival { whole, arriving, failed };
RecordArrival record_arrival(Sock& sock);

// Whether bytes (or the peer's hang-up) wait on the connection. Looked at
// before Sock::input_ready, whose pull takes in what has come of a record
// that is not yet whole: the connection would then look idle while the
// rest of the record is waited for nowhere.
bool input_arrived(Sock& sock);

// The record a command handler's connection carries, read with a one-second
// time-out: false when it or its end of message could not be read. The
// connection keeps no deadline: a kept connection lives until a side drops
// it, and a deadline left on it would have the loop call its handler for
// ever.
bool read_kept_connection_record(Sock& sock, jovalin::Jovalin& record);

// One record and the end of message; false when either failed.
bool read_record(Sock& sock, jovalin::Jovalin& record);
bool send_record(Sock& sock, const jovalin::Jovalin& record);

// The peer description becomes "<name> on <previous description>", the name
// cut at kMostPeerNameChars characters and its control characters shown as
// '?': a peer chooses it, and the server keeps and logs it as long as the
// connection lives.
constexpr size_t kMostPeerNameChars = 256;
void name_peer(Sock& sock, const std::string& name);

}  // namespace quarlo
