// The configuration a benchmark's client runs with against a daemon on
// 127.0.0.1: only the loopback, AES (Blowfish beside it), any server; and
// the start of the command the benchmarks send.
#pragma once

#include <cstdio>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace bench_support {

inline void configure_loopback_client() {
  quarlo::clear_config_knobs();
  quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
  quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
  quarlo::insert_config_knob("NETWORK_HOSTNAME", "localhost");
  quarlo::insert_config_knob("SEC_CLIENT_CRYPTO_METHODS", "AES,BLOWFISH");
  quarlo::insert_config_knob("ALLOW_CLIENT", "*");
}

// Connects the socket and starts DC_NOP_WRITE on it, blocking; a failed
// handshake is printed.
inline bool start_write_command(quarlo::SecMan& sec_man, quarlo::Sock& sock,
                                const std::string& address) {
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return false;
  quarlo::ErrorStack errors;
  quarlo::StartCommandRequest req;
  req.m_cmd = quarlo::DC_NOP_WRITE;
  req.m_sock = &sock;
  req.m_errstack = &errors;
  if (sec_man.startCommand(req) != quarlo::StartCommandSucceeded) {
    std::fprintf(stderr, "handshake failed: %s\n", errors.fullText().c_str());
    return false;
  }
  return true;
}

// One DC_NOP_WRITE datagram carrying text, its session made over TCP first
// when there is none; whether it went.
inline bool send_write_datagram(quarlo::SecMan& sec_man, const std::string& address,
                                std::string text, int timeout_seconds) {
  quarlo::SafeSock sock;
  sock.set_timeout_raw(timeout_seconds);
  if (!start_write_command(sec_man, sock, address)) return false;
  sock.encode();
  return sock.code(text) && sock.end_of_message();
}

}  // namespace bench_support
