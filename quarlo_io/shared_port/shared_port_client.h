// SharedPortClient: the caller's side of the shared port.
//
// RequestConnection asks a shared-port server, on a socket connected to its
// port, to pass the connection on to one endpoint (SHARED_PORT_CONNECT: the
// command 75, the endpoint id, the requester's name, the seconds the
// requester will wait and the count of further arguments, 0).
// HandOverSocket gives a connected socket to a local endpoint directly,
// through the endpoint's named pipe: it reads the endpoint's pid and writes
// the command 76 and the 372-byte protocol-info record with the socket's
// descriptor attached. The caller keeps its own descriptor.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

class MyString;
class ReliSock;
class Sock;

class SharedPortClient {
 public:
  bool RequestConnection(const char* target_id, ReliSock* sock);
  // requested_by is for the log lines; null names the socket's peer.
  bool HandOverSocket(Sock* sock, const char* target_id, const char* requested_by);
  // The hand-over in two steps, for a server that may not wait on its loop
  // for an endpoint. OpenHandOverPipe connects to the endpoint's pipe,
  // failing at once when its backlog is full: the pipe, or -1 (logged).
  // Once the pipe is readable (the endpoint has sent its pid),
  // FinishHandOver reads the pid and writes the command and the socket's
  // descriptor, each within limit_ms; the pipe stays the caller's.
  int OpenHandOverPipe(const char* target_id, const char* requested_by);
  bool FinishHandOver(int pipe, Sock* sock, int64_t limit_ms);
  // Letters, digits, '-', '.' and '_' only; the empty id is valid.
  static bool isValidSharedPortId(const char* id);
  // The subsystem's name, and in a daemon a blank and its public address.
  static MyString myName();
};

}  // namespace quarlo
