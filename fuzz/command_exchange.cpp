// The server end of a command exchange, against a peer that sends
// anything: a daemon core in this process with its command sockets on
// 127.0.0.1, a fixed security policy and a few commands; the loop runs until
// the exchange has ended. Nothing may crash, leak, wait for ever or leave a
// registration behind, and no command the policy refuses may run.
//
// Input: byte 0 bit 0 chooses UDP (one datagram of the rest) or TCP (the
// rest written into a fresh connection, whose sending side then shuts).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "fuzz/daemon_records.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/quiet_logging.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace {

constexpr int kEcho = 1000;
constexpr int kAdministrator = 1001;
constexpr int kForced = 1002;
constexpr int kWaiting = 1003;

[[noreturn]] void exchange_wrong(const char* what) {
  fuzz_wrong("command exchange served wrong", what);
}

struct Commands : quarlo::Service {
  // Reads a string and answers it.
  int Echo(int, quarlo::Stream* stream) {
    std::string text;
    stream->decode();
    if (!stream->get(text) || !stream->end_of_message()) return 0;
    if (stream->type() == quarlo::Stream::reli_sock) {
      stream->encode();
      stream->code(text);
      stream->end_of_message();
    }
    return 1;
  }
  int Refused(int, quarlo::Stream*) { exchange_wrong("a command no peer may run ran"); }
};

struct Daemon {
  Daemon() {
    fuzz_support::quiet_logging();
    for (const auto& [name, value] : std::initializer_list<std::pair<const char*, const char*>>{
             {"NETWORK_INTERFACE", "127.0.0.1"},
             {"IPV4_ADDRESS", "127.0.0.1"},
             {"ENABLE_IPV6", "false"},
             {"BIND_ALL_INTERFACES", "false"},
             {"USE_SHARED_PORT", "false"},
             {"ALLOW_READ", "*"},
             {"ALLOW_WRITE", "*"},
             {"DENY_ADMINISTRATOR", "*"},
             {"SEC_DEFAULT_AUTHENTICATION_METHODS", "CLAIMTOBE,ANONYMOUS"},
             {"SEC_DEFAULT_CRYPTO_METHODS", "AES,BLOWFISH"},
             {"SEC_DEFAULT_AUTHENTICATION", "OPTIONAL"},
             {"SEC_DEFAULT_ENCRYPTION", "OPTIONAL"},
             {"SEC_DEFAULT_INTEGRITY", "OPTIONAL"},
             {"SEC_TCP_SESSION_DEADLINE", "2"},
             {"SEC_TOKEN_POOL_SIGNING_KEY_FILE", "/dev/null/none"},
         }) {
      quarlo::insert_config_knob(name, value);
    }
    fuzz_support::set_up_records_as_a_daemon_does();
    core = std::make_unique<quarlo::DaemonCore>();
    quarlo::daemonCore = core.get();
    core->reloadConfig();
    core->SetupCommandSockets(-1);
    port = core->commandSockets().front().tcpSocket()->local_port();
    const auto echo = static_cast<quarlo::CommandHandlercpp>(&Commands::Echo);
    const auto refused = static_cast<quarlo::CommandHandlercpp>(&Commands::Refused);
    core->Register_ServiceCommandHandler(kEcho, "echo", echo, "Echo", &commands, quarlo::READ);
    core->Register_ServiceCommandHandler(kAdministrator, "administrator", refused, "Refused",
                                         &commands, quarlo::ADMINISTRATOR);
    core->Register_ServiceCommandHandler(kForced, "forced", echo, "Echo", &commands, quarlo::WRITE,
                                         0, true);
    core->Register_ServiceCommandHandler(kWaiting, "waiting", echo, "Echo", &commands, quarlo::READ,
                                         0, false, 1);
    base_sockets = core->registeredSocketCount();
  }
  Commands commands;
  std::unique_ptr<quarlo::DaemonCore> core;
  int port = 0;
  int base_sockets = 0;
};

Daemon& daemon() {
  static Daemon* d = new Daemon;
  return *d;
}

sockaddr_in daemon_address(int port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Daemon& d = daemon();
  if (size < 1) return 0;
  const bool udp = data[0] & 1;
  const sockaddr_in address = daemon_address(d.port);
  const int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return 0;
  }
  const size_t length = size - 1 > 60000 ? 60000 : size - 1;
  if (udp) {
    send(fd, data + 1, length, MSG_NOSIGNAL);
    // The datagram is taken in within a few turns of the loop.
    for (int turn = 0; turn < 3; ++turn) d.core->runOnce(20);
  } else {
    size_t sent = 0;
    while (sent < length) {
      const ssize_t n = send(fd, data + 1 + sent, length - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    // Accepted in the first turn; then the exchange ends by itself (the
    // peer said all it will), at the latest at its deadline.
    d.core->runOnce(200);
    if (!d.core->runUntil([&] { return d.core->registeredSocketCount() == d.base_sockets; },
                          10000)) {
      exchange_wrong("an exchange outlived its deadline");
    }
  }
  close(fd);
  if (d.core->registeredSocketCount() != d.base_sockets)
    exchange_wrong("a registration was left behind");
  return 0;
}
