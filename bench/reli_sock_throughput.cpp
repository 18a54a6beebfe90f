// Framed message throughput over loopback TCP.
//
// A writer thread and a reader thread move 1 MiB messages through a pair
// of ReliSocks: plain, with MAC, with Blowfish, with triple DES and with
// AES-GCM, and as bulk blocks through put_bytes_nobuffer and
// get_bytes_nobuffer. The baseline moves the same bytes over raw loopback
// TCP with send and recv in the same thread layout. Prints MB/s for each
// and its ratio to raw.
//
//   bench_reli_sock_throughput [messages]    (default 256)
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/loopback_pair.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

constexpr int kMessage = 1 << 20;

using bench_support::loopback_pair;
using bench_support::seconds_of;

double raw_seconds(int messages) {
  int a, b;
  loopback_pair(a, b);
  std::vector<char> out(kMessage, 'x'), in(kMessage);
  const double seconds = seconds_of(
      [&] {
        for (int m = 0; m < messages; ++m) {
          for (int at = 0; at < kMessage;) {
            const ssize_t n = send(a, out.data() + at, kMessage - at, MSG_NOSIGNAL);
            if (n <= 0) exit(1);
            at += static_cast<int>(n);
          }
        }
      },
      [&] {
        for (int m = 0; m < messages; ++m) {
          for (int at = 0; at < kMessage;) {
            const ssize_t n = recv(b, in.data() + at, kMessage - at, 0);
            if (n <= 0) exit(1);
            at += static_cast<int>(n);
          }
        }
      });
  close(a);
  close(b);
  return seconds;
}

enum class Mode { plain, mac, blowfish, triple_des, aes, bulk };

quarlo::CryptKey key_for(int protocol, int length) {
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 13 + 5);
  return quarlo::CryptKey(bytes.data(), length, protocol, 0);
}

double framed_seconds(Mode mode, int messages) {
  int a_fd, b_fd;
  loopback_pair(a_fd, b_fd);
  quarlo::ReliSock a, b;
  a.set_timeout_raw(60);
  b.set_timeout_raw(60);
  a.assign(quarlo::ADDRESS_PROTOCOL_IPV4, a_fd);
  b.assign(quarlo::ADDRESS_PROTOCOL_IPV4, b_fd);
  quarlo::CryptKey key;
  switch (mode) {
    case Mode::mac: key = key_for(quarlo::CRYPT_PROTOCOL_NONE, 16); break;
    case Mode::blowfish: key = key_for(quarlo::CRYPT_PROTOCOL_BLOWFISH, 16); break;
    case Mode::triple_des: key = key_for(quarlo::CRYPT_PROTOCOL_3DES, 24); break;
    case Mode::aes: key = key_for(quarlo::CRYPT_PROTOCOL_AESGCM, 32); break;
    default: break;
  }
  if (mode == Mode::mac) {
    a.configure_mac(true, &key, nullptr);
    b.configure_mac(true, &key, nullptr);
  } else if (key.key_length() > 0) {
    a.configure_crypto(true, &key, nullptr);
    b.configure_crypto(true, &key, nullptr);
  }
  std::vector<char> out(kMessage, 'x'), in(kMessage);
  const double seconds = seconds_of(
      [&] {
        for (int m = 0; m < messages; ++m) {
          if (mode == Mode::bulk) {
            if (a.put_bytes_nobuffer(out.data(), kMessage, false) != kMessage) exit(1);
            continue;
          }
          a.encode();
          if (a.code_block_ok(out.data(), kMessage) != 1 || a.end_of_message() != 1) exit(1);
        }
      },
      [&] {
        for (int m = 0; m < messages; ++m) {
          if (mode == Mode::bulk) {
            if (b.get_bytes_nobuffer(in.data(), kMessage, false) != kMessage) exit(1);
            continue;
          }
          b.decode();
          if (b.code_block_ok(in.data(), kMessage) != 1 || b.end_of_message() != 1) exit(1);
        }
      });
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
  const int messages = argc > 1 ? atoi(argv[1]) : 256;
  const double megabytes = static_cast<double>(messages) * kMessage / 1e6;
  const double raw = megabytes / raw_seconds(messages);
  printf("%-24s %10s %8s\n", "transfer", "MB/s", "vs raw");
  printf("%-24s %10.1f %8.3f\n", "raw send/recv", raw, 1.0);
  const struct {
    const char* name;
    Mode mode;
  } rows[] = {{"ReliSock plain", Mode::plain},       {"ReliSock MAC", Mode::mac},
              {"ReliSock Blowfish", Mode::blowfish}, {"ReliSock 3DES", Mode::triple_des},
              {"ReliSock AES-GCM", Mode::aes},       {"ReliSock bulk nobuffer", Mode::bulk}};
  for (const auto& row : rows) {
    const double rate = megabytes / framed_seconds(row.mode, messages);
    printf("%-24s %10.1f %8.3f\n", row.name, rate, rate / raw);
  }
  return 0;
}
