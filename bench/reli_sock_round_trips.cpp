// Round trips of one message each way over loopback TCP, as a client makes
// them: the client's socket is the connecting end and has no time-out of
// its own, so only its default bounds each wait; a server thread answers
// every message with one of the same size. Every answer is compared with
// what was sent. What a client's receive costs shows in the instructions of
// client_round_trips alone:
//   valgrind --tool=callgrind --toggle-collect='*client_round_trips*' \
//       bench_reli_sock_round_trips 1024 2000
// and the instructions callgrind counts, divided by the round trips.
//
//   bench_reli_sock_round_trips [bytes] [round trips] [aes]   (default 1024, 2000)
//
// "aes" puts both ends under one AES-GCM key.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/loopback_pair.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"

namespace {

quarlo::CryptKey aes_key() {
  std::vector<unsigned char> bytes(32);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 13 + 5);
  return quarlo::CryptKey(bytes.data(), 32, quarlo::CRYPT_PROTOCOL_AESGCM, 0);
}

void serve(quarlo::ReliSock& server, int bytes, int round_trips) {
  std::vector<char> message(static_cast<size_t>(bytes));
  for (int trip = 0; trip < round_trips; ++trip) {
    server.decode();
    if (server.code_block_ok(message.data(), bytes) != 1 || server.end_of_message() != 1) exit(1);
    server.encode();
    if (server.code_block_ok(message.data(), bytes) != 1 || server.end_of_message() != 1) exit(1);
  }
}

// The client's side, which callgrind counts alone.
__attribute__((noinline)) bool client_round_trips(quarlo::ReliSock& client, int bytes,
                                                  int round_trips) {
  std::vector<char> out(static_cast<size_t>(bytes));
  std::vector<char> in(static_cast<size_t>(bytes));
  for (int trip = 0; trip < round_trips; ++trip) {
    memset(out.data(), 'a' + trip % 26, out.size());
    client.encode();
    if (client.code_block_ok(out.data(), bytes) != 1 || client.end_of_message() != 1) return false;
    client.decode();
    if (client.code_block_ok(in.data(), bytes) != 1 || client.end_of_message() != 1) return false;
    if (in != out) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int bytes = argc > 1 ? atoi(argv[1]) : 1024;
  const int round_trips = argc > 2 ? atoi(argv[2]) : 2000;
  const bool aes = argc > 3 && strcmp(argv[3], "aes") == 0;
  if (bytes < 1 || round_trips < 1) {
    fprintf(stderr, "usage: %s [bytes] [round trips] [aes]\n", argv[0]);
    return 2;
  }
  int client_fd = -1;
  int server_fd = -1;
  bench_support::loopback_pair(client_fd, server_fd);
  quarlo::ReliSock client;
  quarlo::ReliSock server;
  client.assign(quarlo::ADDRESS_PROTOCOL_IPV4, client_fd);
  server.assign(quarlo::ADDRESS_PROTOCOL_IPV4, server_fd);
  // The connecting end, with no time-out of its own.
  client.mark_client_side();
  server.set_timeout_raw(60);
  if (aes) {
    const quarlo::CryptKey key = aes_key();
    client.configure_crypto(true, &key, nullptr);
    server.configure_crypto(true, &key, nullptr);
  }
  std::thread answering([&] { serve(server, bytes, round_trips); });
  const bool right = client_round_trips(client, bytes, round_trips);
  answering.join();
  if (!right) {
    fprintf(stderr, "an answer differed from what was sent\n");
    return 1;
  }
  printf("%d round trips of %d bytes%s\n", round_trips, bytes, aes ? " under AES-GCM" : "");
  return 0;
}
