// UDP commands per second between two SafeSocks in one process, as on an
// established session: every command is a new client socket (bound,
// connected, the session's Blowfish key installed) that sends one datagram
// (a command number, a request text and a payload) and is closed; the
// server's socket, with a time-out as a daemon's has, reads each command
// whole and ends it. The client keeps at most a window of commands ahead of
// the server, so no datagram is lost to a full receive buffer; every
// command's fields are checked. Repetitions show whether the rate is
// steady: median, smallest and largest.
//
//   bench_safe_sock_commands [commands] [repetitions]   (default 20000, 7)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace {

constexpr int kWindow = 32;
constexpr int kCommand = 60010;
const std::string kRequest(180, 'r');

quarlo::CryptKey blowfish_key() {
  unsigned char bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(i * 11 + 3);
  return quarlo::CryptKey(bytes, 16, quarlo::CRYPT_PROTOCOL_BLOWFISH, 0);
}

std::string payload_of(int n) {
  std::string payload = "x";
  payload += std::to_string(n);
  return payload;
}

bool send_command(int port, const quarlo::CryptKey& key, int n) {
  quarlo::SafeSock client;
  client.set_timeout_raw(10);
  if (client.connect("127.0.0.1", port, false, nullptr) != 1) return false;
  if (!client.configure_crypto(true, &key, "session")) return false;
  int command = kCommand;
  std::string request = kRequest;
  std::string payload = payload_of(n);
  client.encode();
  return client.code(command) && client.code(request) && client.code(payload) &&
         client.end_of_message();
}

double commands_per_second(int commands) {
  const quarlo::CryptKey key = blowfish_key();
  quarlo::SafeSock server;
  server.set_timeout_raw(10);
  if (server.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true) != 1 ||
      !server.configure_crypto(true, &key, "session")) {
    fprintf(stderr, "server socket failed\n");
    exit(1);
  }
  const int port = server.local_port();
  std::atomic<int> received{0};
  const auto start = std::chrono::steady_clock::now();
  std::thread client_side([&] {
    for (int n = 0; n < commands; ++n) {
      while (n - received.load(std::memory_order_acquire) >= kWindow) std::this_thread::yield();
      if (!send_command(port, key, n)) {
        fprintf(stderr, "command %d not sent\n", n);
        exit(1);
      }
    }
  });
  for (int n = 0; n < commands; ++n) {
    int command = 0;
    std::string request, payload;
    server.decode();
    if (!server.code(command) || !server.code(request) || !server.code(payload) ||
        !server.end_of_message() || command != kCommand || request != kRequest ||
        payload != payload_of(n)) {
      fprintf(stderr, "command %d arrived wrong or not at all\n", n);
      exit(1);
    }
    received.store(n + 1, std::memory_order_release);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  client_side.join();
  return commands / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  quarlo::dprintf_install_outputs(nullptr, 0);
  quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
  quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
  quarlo::insert_config_knob("NETWORK_HOSTNAME", "localhost");
  const int commands = argc > 1 ? atoi(argv[1]) : 20000;
  const int repetitions = argc > 2 ? atoi(argv[2]) : 7;
  commands_per_second(200);  // warm-up
  std::vector<double> rates;
  for (int r = 0; r < repetitions; ++r) rates.push_back(commands_per_second(commands));
  std::sort(rates.begin(), rates.end());
  printf("%d UDP commands, %d repetitions: median %.0f/s, min %.0f/s, max %.0f/s (max/min %.2f)\n",
         commands, repetitions, bench_support::median(rates), rates.front(), rates.back(),
         rates.back() / rates.front());
  return 0;
}
