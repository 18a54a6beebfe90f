// Clients of the test daemon that speak the wire by hand: plain commands
// (no security handshake) over TCP and UDP, the daemon's state record, and
// raw bytes in the stream encoding for input the socket classes would never
// send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "tests/support/closed_by_peer.h"
#include "tests/support/local_servers.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {

// A plain command over TCP: the number, one string, the end of message;
// the daemon's answer, or "<...>" saying what failed.
inline std::string plain_tcp_command(int port, int command, const std::string& text,
                                     int timeout_seconds = 10) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(timeout_seconds);
  const std::string address = "<127.0.0.1:" + std::to_string(port) + ">";
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return "<no connection>";
  std::string payload = text;
  sock.encode();
  if (!sock.code(command) || !sock.code(payload) || !sock.end_of_message()) return "<send failed>";
  std::string answer;
  sock.decode();
  if (!sock.get(answer) || !sock.end_of_message()) return "<no answer>";
  return answer;
}

// A plain command in one datagram (which has no answer).
inline bool plain_udp_command(int port, int command, const std::string& text) {
  quarlo::SafeSock sock;
  sock.set_timeout_raw(5);
  const std::string address = "<127.0.0.1:" + std::to_string(port) + ">";
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return false;
  std::string payload = text;
  sock.encode();
  return sock.code(command) && sock.code(payload) && sock.end_of_message() == 1;
}

// The daemon's TESTD_STATE record (empty when it did not answer; then
// standard error says which step failed and after how long, for the test's
// output).
inline jovalin::Jovalin daemon_state(int port) {
  const auto start = std::chrono::steady_clock::now();
  const auto missing = [&](const char* step) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::fprintf(stderr, "no state record from the daemon at port %d: %s after %lld ms\n", port,
                 step, static_cast<long long>(waited.count()));
    return jovalin::Jovalin();
  };
  jovalin::Jovalin state;
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  const std::string address = "<127.0.0.1:" + std::to_string(port) + ">";
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return missing("no connection");
  int command = TESTD_STATE;
  sock.encode();
  if (!sock.code(command) || !sock.end_of_message()) return missing("the command was not sent");
  sock.decode();
  if (!quarlo::getJovalin(sock, state)) return missing("no whole record");
  return state;
}

// A test role's record after an order: the role's command and the order
// text, then the record it answers (empty when it did not answer).
inline jovalin::Jovalin role_record(const std::string& address, int command,
                                    const std::string& order) {
  jovalin::Jovalin state;
  quarlo::ReliSock sock;
  sock.set_timeout_raw(10);
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return state;
  std::string text = order;
  sock.encode();
  if (!sock.code(command) || !sock.code(text) || !sock.end_of_message()) return state;
  sock.decode();
  if (!quarlo::getJovalin(sock, state)) state.RemoveAll();
  return state;
}

// An integer attribute of a record, converted as the record language does;
// -1 when the record has none.
inline int64_t record_count(const jovalin::Jovalin& record, const char* name) {
  int64_t value = -1;
  record.ComputeAttrInt64(name, value);
  return value;
}

inline int64_t state_value(const jovalin::Jovalin& state, const char* name) {
  int64_t value = -1;
  state.ComputeAttrInt64Exact(name, value);
  return value;
}

// ---- raw bytes ------------------------------------------------------------------

// A TCP connection to the daemon, blocking, with 10-second time-outs; -1
// when it cannot be made.
inline int raw_connection(int port) { return connect_to_loopback(port, 10); }

inline bool send_bytes(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The bytes a socket of ours puts on the wire for a DC_AUTHENTICATE with
// this handshake record, taken from a listener of the test's own: the
// senders replay them, where socket objects would share state between
// threads.
inline std::string authenticate_bytes(const jovalin::Jovalin& record) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return {};
  }
  {
    quarlo::ReliSock sock;
    sock.set_timeout_raw(10);
    const std::string to = "<127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + ">";
    int command = quarlo::DC_AUTHENTICATE;
    if (sock.connect(to.c_str(), 0, false, nullptr) != 1) {
      ::close(listener);
      return {};
    }
    sock.encode();
    if (!sock.code(command) || quarlo::emitJovalin(sock, record) != 1 || !sock.end_of_message()) {
      ::close(listener);
      return {};
    }
  }  // closed: the listener's side reads to the end
  std::string bytes;
  const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (peer < 0) return {};
  pollfd readable{peer, POLLIN, 0};
  char chunk[4096];
  ssize_t n = 0;
  while (::poll(&readable, 1, 5000) > 0 && (n = ::recv(peer, chunk, sizeof chunk, 0)) > 0) {
    bytes.append(chunk, static_cast<size_t>(n));
  }
  ::close(peer);
  return bytes;
}

// One TCP packet: the end flag, the body's length (4 bytes, big-endian)
// and the body; length overrides the true length.
inline std::string packet(unsigned char end_flag, const std::string& body, int64_t length = -1) {
  const uint32_t n = static_cast<uint32_t>(length < 0 ? static_cast<int64_t>(body.size()) : length);
  std::string out(1, static_cast<char>(end_flag));
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  return out + body;
}

// An int as the stream encodes it: 8 bytes, big-endian.
inline std::string int_bytes(int64_t value) {
  std::string out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    out += static_cast<char>((static_cast<uint64_t>(value) >> shift) & 0xff);
  }
  return out;
}

// A string as the stream encodes it: its bytes and a NUL.
inline std::string string_bytes(const std::string& text) { return text + std::string(1, '\0'); }

// A DC_AUTHENTICATE handshake record that asks to resume the session sid
// (which the daemon need not hold) for a command, giving return_address as
// the client's own ("ServerCommandSock").
inline std::vector<std::pair<std::string, std::string>> resume_request_attributes(
    const std::string& sid, const std::string& return_address, int command) {
  return {{"Command", std::to_string(command)},
          {"UseSession", "\"YES\""},
          {"Sid", "\"" + sid + "\""},
          {"ServerCommandSock", "\"" + return_address + "\""}};
}

inline jovalin::Jovalin resume_request(const std::string& sid, const std::string& return_address,
                                       int command) {
  jovalin::Jovalin record;
  for (const auto& [name, value] : resume_request_attributes(sid, return_address, command)) {
    record.InsertExprText(name, value);
  }
  return record;
}

// The same request as one TCP message: DC_AUTHENTICATE, then the record
// (its count, each attribute as "Name = value", and the empty type names).
inline std::string resume_request_bytes(const std::string& sid, const std::string& return_address,
                                        int command) {
  const auto attributes = resume_request_attributes(sid, return_address, command);
  std::string body = int_bytes(60010) + int_bytes(static_cast<int64_t>(attributes.size()));
  for (const auto& [name, value] : attributes) body += string_bytes(name + " = " + value);
  body += string_bytes("") + string_bytes("");
  return packet(1, body);
}

}  // namespace quarlo_test
