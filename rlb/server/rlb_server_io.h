// The server's reads and writes of single records on its connections.
#pragma once

#include <string>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class Sock;
class Stream;

// The record a command handler's connection carries, read with a one-second
// time-out: the connection as a Sock that the server may keep (no deadline
// left on it), or null when it is not TCP or the record and its end of
// message could not be read.
Sock* read_kept_connection_record(Stream* stream, jovalin::Jovalin& record);

// One record and the end of message; false when either failed.
bool read_record(Sock& sock, jovalin::Jovalin& record);
bool send_record(Sock& sock, const jovalin::Jovalin& record);

// The peer description becomes "<name> on <previous description>".
void name_peer(Sock& sock, const std::string& name);

}  // namespace quarlo
