// Framed message throughput over loopback TCP.
//
// A writer thread and a reader thread move 1 MiB messages through a pair
// of ReliSocks: plain, with MAC, with Blowfish, with triple DES and with
// AES-GCM, and as bulk blocks through put_bytes_nobuffer and
// get_bytes_nobuffer. Every message received is compared with the one
// sent. Each row is set beside what bounds it: the plain and bulk rows
// beside raw loopback TCP with send and recv in the same thread layout and
// the same buffers; the MAC and cipher rows beside that digest's or
// cipher's own single-core speed over the same bytes in the same packet or
// chunk sizes (the sending side's work and the receiving side's at once,
// each in its own thread, as the connection's two ends run). The rows run
// in turn, once per repetition, each ratio paired with the baseline
// measured in the same repetition; the table shows medians and the
// smallest and largest ratio, of elapsed time and of processor time (the
// busier side's against its baseline's). The writer runs on the first of
// the two processors and the reader on the second, swapped every other
// repetition: a row and its baseline put each side on the same core.
//
// One more AES-GCM row frames the same packets by hand, with no socket
// class: the writer seals 16 packets at a time into one buffer and sends
// it, the reader, knowing every packet's size, receives each such batch
// whole and opens its packets into the message. Run with the plain row, the
// program also prints the AES-GCM rows' bound: the writer must seal and
// send each byte, the reader receive and open it.
//
//   bench_reli_sock_throughput [messages] [repetitions] [rows]   (default 64, 5, all)
//
// rows: words of the row names to run, separated by commas (for example
// "plain,AES" runs the plain and the AES-GCM rows), so that one row can be
// profiled alone.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/loopback_pair.h"
#include "bench/median.h"
#include "bench/row_words.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_io/stream/big_endian.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

constexpr int kMessage = 1 << 20;
// The body of a full packet: 4096 less the 5-byte header (21 with a MAC).
constexpr int kBody = 4091;
constexpr int kMacBody = 4075;

using bench_support::loopback_pair;
using bench_support::row_chosen;
using bench_support::seconds_of;

// Message m's bytes: different in every message, so that a lost or
// repeated packet shows.
void fill_message(std::vector<char>& out, int m) {
  for (int i = 0; i < kMessage; i += 64)
    out[static_cast<size_t>(i)] = static_cast<char>(m + i / 64);
}

void check_message(const std::vector<char>& in, std::vector<char>& expected, int m) {
  fill_message(expected, m);
  if (memcmp(in.data(), expected.data(), kMessage) != 0) {
    fprintf(stderr, "message %d arrived changed\n", m);
    exit(1);
  }
}

using bench_support::SideTimes;

// Every byte through a plain socket; the program ends on a failure.
void send_all(int fd, const void* data, size_t n) {
  for (size_t at = 0; at < n;) {
    const ssize_t sent = send(fd, static_cast<const char*>(data) + at, n - at, MSG_NOSIGNAL);
    if (sent <= 0) exit(1);
    at += static_cast<size_t>(sent);
  }
}

void receive_all(int fd, void* data, size_t n) {
  for (size_t at = 0; at < n;) {
    const ssize_t got = recv(fd, static_cast<char*>(data) + at, n - at, 0);
    if (got <= 0) exit(1);
    at += static_cast<size_t>(got);
  }
}

double raw_seconds(int messages, SideTimes* cpu) {
  int a, b;
  loopback_pair(a, b);
  std::vector<char> out(kMessage, 'x'), in(kMessage), expected(kMessage, 'x');
  const double seconds = seconds_of(
      [&] {
        for (int m = 0; m < messages; ++m) {
          fill_message(out, m);
          send_all(a, out.data(), kMessage);
        }
      },
      [&] {
        for (int m = 0; m < messages; ++m) {
          receive_all(b, in.data(), kMessage);
          check_message(in, expected, m);
        }
      },
      cpu);
  close(a);
  close(b);
  return seconds;
}

enum class Mode { plain, mac, blowfish, triple_des, aes, aes_by_hand, bulk };

quarlo::CryptKey key_for(int protocol, int length) {
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 13 + 5);
  return quarlo::CryptKey(bytes.data(), length, protocol, 0);
}

quarlo::CryptKey key_of(Mode mode) {
  switch (mode) {
    case Mode::mac: return key_for(quarlo::CRYPT_PROTOCOL_NONE, 16);
    case Mode::blowfish: return key_for(quarlo::CRYPT_PROTOCOL_BLOWFISH, 16);
    case Mode::triple_des: return key_for(quarlo::CRYPT_PROTOCOL_3DES, 24);
    case Mode::aes:
    case Mode::aes_by_hand: return key_for(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
    default: return quarlo::CryptKey();
  }
}

// AES-GCM packets of the framing's sizes and headers, sealed and sent in
// batches of 16 and received and opened batch by batch, by hand.
double by_hand_aes_seconds(int messages, SideTimes* cpu) {
  constexpr int kBatch = 16;
  constexpr int kPackets = (kMessage + kBody - 1) / kBody;
  int a, b;
  loopback_pair(a, b);
  const quarlo::CryptKey key = key_of(Mode::aes);
  quarlo::CryptoState sealer(quarlo::CRYPT_PROTOCOL_AESGCM, key);
  quarlo::CryptoState opener(quarlo::CRYPT_PROTOCOL_AESGCM, key);
  // The sealed size of a packet of n bytes that is the connection's
  // packet number `count` (only the first carries the IV).
  auto sealed_size = [](int n, uint32_t count) {
    quarlo::StreamCryptoState numbered = {};
    numbered.encrypt_count = count;
    return quarlo::Quarlo_Crypt_AESGCM().ciphertext_size(n, &numbered);
  };
  auto body_of = [](int p) { return std::min(kBody, kMessage - p * kBody); };
  std::vector<char> out(kMessage, 'x'), in(kMessage), expected(kMessage, 'x');
  std::vector<unsigned char> sending(kBatch * (5 + kBody + 32)), receiving(sending.size());
  const double seconds = seconds_of(
      [&] {
        for (int m = 0; m < messages; ++m) {
          fill_message(out, m);
          size_t used = 0;
          for (int p = 0; p < kPackets; ++p) {
            const int n = body_of(p);
            const int length = sealed_size(n, sealer.stream_state().encrypt_count);
            unsigned char* header = sending.data() + used;
            header[0] = p == kPackets - 1 ? 1 : 0;
            quarlo::put_be32(header + 1, static_cast<uint32_t>(length));
            if (!quarlo::Quarlo_Crypt_AESGCM::encrypt(
                    &sealer, &sealer.stream_state(), header, 5,
                    reinterpret_cast<const unsigned char*>(out.data()) + p * kBody, n, header + 5,
                    length)) {
              exit(1);
            }
            used += 5 + static_cast<size_t>(length);
            if ((p + 1) % kBatch != 0 && p != kPackets - 1) continue;
            send_all(a, sending.data(), used);
            used = 0;
          }
        }
      },
      [&] {
        for (int m = 0; m < messages; ++m) {
          for (int first = 0; first < kPackets; first += kBatch) {
            const int last = std::min(first + kBatch, kPackets);
            uint32_t count = opener.stream_state().decrypt_count;
            size_t batch = 0;
            for (int p = first; p < last; ++p) batch += 5 + sealed_size(body_of(p), count++);
            receive_all(b, receiving.data(), batch);
            const unsigned char* packet = receiving.data();
            for (int p = first; p < last; ++p) {
              const int length = static_cast<int>(quarlo::get_be32(packet + 1));
              int opened = length;
              if (packet[0] != (p == kPackets - 1 ? 1 : 0) ||
                  !quarlo::Quarlo_Crypt_AESGCM::decrypt(
                      &opener, &opener.stream_state(), packet, 5, packet + 5, length,
                      reinterpret_cast<unsigned char*>(in.data()) + p * kBody, opened) ||
                  opened != body_of(p)) {
                exit(1);
              }
              packet += 5 + length;
            }
          }
          check_message(in, expected, m);
        }
      },
      cpu);
  close(a);
  close(b);
  return seconds;
}

double framed_seconds(Mode mode, int messages, SideTimes* cpu) {
  if (mode == Mode::aes_by_hand) return by_hand_aes_seconds(messages, cpu);
  int a_fd, b_fd;
  loopback_pair(a_fd, b_fd);
  quarlo::ReliSock a, b;
  a.set_timeout_raw(60);
  b.set_timeout_raw(60);
  a.assign(quarlo::ADDRESS_PROTOCOL_IPV4, a_fd);
  b.assign(quarlo::ADDRESS_PROTOCOL_IPV4, b_fd);
  const quarlo::CryptKey key = key_of(mode);
  if (mode == Mode::mac) {
    a.configure_mac(true, &key, nullptr);
    b.configure_mac(true, &key, nullptr);
  } else if (key.key_length() > 0) {
    a.configure_crypto(true, &key, nullptr);
    b.configure_crypto(true, &key, nullptr);
  }
  std::vector<char> out(kMessage, 'x'), in(kMessage), expected(kMessage, 'x');
  const double seconds = seconds_of(
      [&] {
        for (int m = 0; m < messages; ++m) {
          fill_message(out, m);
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
          } else {
            b.decode();
            if (b.code_block_ok(in.data(), kMessage) != 1 || b.end_of_message() != 1) exit(1);
          }
          check_message(in, expected, m);
        }
      },
      cpu);
  return seconds;
}

// Seconds the mode's digest or cipher takes over the bytes of `messages`
// messages, cut as the framing cuts them, in the framed rows' layout: the
// sending side's work (codes made, packets sealed, bytes enciphered) in a
// writer thread and the receiving side's (codes checked, packets opened,
// bytes deciphered) on the calling thread, at the same time, each on its
// own core. Run so, the baseline meets the same share of a loaded machine
// as the connection it is set beside; a single thread would get a whole
// process's share to itself.
double own_work_seconds(Mode mode, int messages, SideTimes* cpu) {
  const quarlo::CryptKey key = key_of(mode);
  const int body = mode == Mode::mac ? kMacBody : kBody;
  std::vector<unsigned char> data(kMessage, 0x42), back(kMessage);
  std::vector<unsigned char> sealed(kBody + 32);
  auto each_packet = [&](auto&& work) {
    for (int at = 0; at < kMessage; at += body) work(at, std::min(body, kMessage - at));
  };
  if (mode == Mode::mac) {
    quarlo::DigestMac maker(key), checker(key);
    unsigned char code[quarlo::kMacLength] = {};
    return seconds_of(
        [&] {
          unsigned char made[quarlo::kMacLength];
          for (int m = 0; m < messages; ++m) {
            each_packet([&](int at, int n) {
              maker.add(data.data() + at, static_cast<size_t>(n));
              maker.result_into(made);
            });
          }
        },
        [&] {
          for (int m = 0; m < messages; ++m) {
            each_packet([&](int at, int n) {
              checker.add(data.data() + at, static_cast<size_t>(n));
              (void)checker.verify(code);
            });
          }
        },
        cpu);
  }
  if (mode == Mode::aes || mode == Mode::aes_by_hand) {
    const unsigned char header[5] = {0, 0, 0, 0x10, 0x0B};
    // One message sealed ahead for the opener, which starts its packet
    // count afresh for every message.
    quarlo::CryptoState sealer(quarlo::CRYPT_PROTOCOL_AESGCM, key);
    quarlo::CryptoState ahead(quarlo::CRYPT_PROTOCOL_AESGCM, key);
    quarlo::CryptoState opener(quarlo::CRYPT_PROTOCOL_AESGCM, key);
    std::vector<std::vector<unsigned char>> wire;
    each_packet([&](int at, int n) {
      std::vector<unsigned char> packet(static_cast<size_t>(n) + 32);
      const int size = quarlo::Quarlo_Crypt_AESGCM().ciphertext_size(n, &ahead.stream_state());
      if (!quarlo::Quarlo_Crypt_AESGCM::encrypt(&ahead, &ahead.stream_state(), header, 5,
                                                data.data() + at, n, packet.data(),
                                                static_cast<int>(packet.size()))) {
        exit(1);
      }
      packet.resize(static_cast<size_t>(size));
      wire.push_back(std::move(packet));
    });
    return seconds_of(
        [&] {
          for (int m = 0; m < messages; ++m) {
            each_packet([&](int at, int n) {
              if (!quarlo::Quarlo_Crypt_AESGCM::encrypt(&sealer, &sealer.stream_state(), header, 5,
                                                        data.data() + at, n, sealed.data(),
                                                        static_cast<int>(sealed.size()))) {
                exit(1);
              }
            });
          }
        },
        [&] {
          for (int m = 0; m < messages; ++m) {
            opener.stream_state().decrypt_count = 0;
            size_t p = 0;
            each_packet([&](int at, int) {
              const std::vector<unsigned char>& packet = wire[p++];
              int length = static_cast<int>(packet.size());
              if (!quarlo::Quarlo_Crypt_AESGCM::decrypt(&opener, &opener.stream_state(), header, 5,
                                                        packet.data(), length, back.data() + at,
                                                        length)) {
                exit(1);
              }
            });
          }
        },
        cpu);
  }
  const int protocol = key.protocol();
  quarlo::CryptoState encipher(protocol, key), decipher(protocol, key);
  quarlo::Quarlo_Crypt_Blowfish blowfish;
  quarlo::Quarlo_Crypt_3des triple_des;
  quarlo::Quarlo_Crypt_Cfb64& cipher = protocol == quarlo::CRYPT_PROTOCOL_BLOWFISH
                                           ? static_cast<quarlo::Quarlo_Crypt_Cfb64&>(blowfish)
                                           : triple_des;
  std::vector<unsigned char> out(kMessage);
  auto run = [&](quarlo::CryptoState& state, std::vector<unsigned char>& into, bool encrypting) {
    for (int m = 0; m < messages; ++m) {
      state.rewind_stream_state();
      each_packet([&](int at, int n) {
        if (!cipher.transform(&state, data.data() + at, n, into.data() + at, encrypting)) exit(1);
      });
    }
  };
  return seconds_of([&] { run(encipher, out, true); }, [&] { run(decipher, back, false); }, cpu);
}

using bench_support::median;

}  // namespace

int main(int argc, char** argv) {
  quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
  const int messages = argc > 1 ? atoi(argv[1]) : 64;
  const int repetitions = argc > 2 ? atoi(argv[2]) : 5;
  const double megabytes = static_cast<double>(messages) * kMessage / 1e6;
  const struct {
    const char* name;
    const char* against;
    Mode mode;
  } rows[] = {{"ReliSock plain", "raw send/recv", Mode::plain},
              {"ReliSock MAC", "MD5 MAC", Mode::mac},
              {"ReliSock Blowfish", "Blowfish CFB", Mode::blowfish},
              {"ReliSock 3DES", "3DES CFB", Mode::triple_des},
              {"ReliSock AES-GCM", "AES-GCM seal|open", Mode::aes},
              {"AES-GCM framed by hand", "AES-GCM seal|open", Mode::aes_by_hand},
              {"ReliSock bulk nobuffer", "raw send/recv", Mode::bulk}};
  constexpr size_t kRows = sizeof rows / sizeof rows[0];
  const std::string wanted = argc > 3 ? argv[3] : "";
  auto chosen = [&](size_t i) { return row_chosen(wanted, rows[i].name); };
  std::vector<double> rates[kRows], baselines[kRows], ratios[kRows];
  // The busier side's processor time against its baseline's: what the
  // ratio would be with each side alone on its core, whatever else runs.
  std::vector<double> cpu_ratios[kRows];
  // Processor milliseconds per MiB of each side, and of raw TCP's sides.
  std::vector<double> writer_ms[kRows], reader_ms[kRows], raw_writer_ms, raw_reader_ms;
  std::vector<double> own_writer_ms[kRows], own_reader_ms[kRows];
  const double per_mib = 1000.0 / messages;
  for (int r = 0; r < repetitions; ++r) {
    bench_support::sides_swapped = r % 2 == 1;
    SideTimes raw_cpu;
    const double raw = megabytes / raw_seconds(messages, &raw_cpu);
    raw_writer_ms.push_back(raw_cpu.writer * per_mib);
    raw_reader_ms.push_back(raw_cpu.reader * per_mib);
    for (size_t i = 0; i < kRows; ++i) {
      if (!chosen(i)) continue;
      SideTimes cpu;
      const double rate = megabytes / framed_seconds(rows[i].mode, messages, &cpu);
      writer_ms[i].push_back(cpu.writer * per_mib);
      reader_ms[i].push_back(cpu.reader * per_mib);
      const bool own = rows[i].mode != Mode::plain && rows[i].mode != Mode::bulk;
      SideTimes own_cpu = raw_cpu;
      const double baseline =
          own ? megabytes / own_work_seconds(rows[i].mode, messages, &own_cpu) : raw;
      if (own) {
        own_writer_ms[i].push_back(own_cpu.writer * per_mib);
        own_reader_ms[i].push_back(own_cpu.reader * per_mib);
      }
      rates[i].push_back(rate);
      baselines[i].push_back(baseline);
      ratios[i].push_back(rate / baseline);
      cpu_ratios[i].push_back(std::max(own_cpu.writer, own_cpu.reader) /
                              std::max(cpu.writer, cpu.reader));
    }
  }
  printf("%d messages of 1 MiB, %d paired repetitions (medians; ratio min-max)\n", messages,
         repetitions);
  printf("%-24s %10s   %-16s %10s %8s %15s %10s %15s\n", "transfer", "MB/s", "against", "MB/s",
         "ratio", "spread", "cpu ratio", "spread");
  for (size_t i = 0; i < kRows; ++i) {
    if (ratios[i].empty()) continue;
    const auto [low, high] = std::minmax_element(ratios[i].begin(), ratios[i].end());
    const auto [cpu_low, cpu_high] =
        std::minmax_element(cpu_ratios[i].begin(), cpu_ratios[i].end());
    printf("%-24s %10.1f   %-16s %10.1f %8.3f %7.3f-%-7.3f %10.3f %7.3f-%-7.3f\n", rows[i].name,
           median(rates[i]), rows[i].against, median(baselines[i]), median(ratios[i]), *low, *high,
           median(cpu_ratios[i]), *cpu_low, *cpu_high);
  }
  printf("\nprocessor ms per MiB (medians): writer, reader\n");
  printf("%-24s %8.3f %8.3f\n", "raw send/recv", median(raw_writer_ms), median(raw_reader_ms));
  for (size_t i = 0; i < kRows; ++i) {
    if (ratios[i].empty()) continue;
    printf("%-24s %8.3f %8.3f\n", rows[i].name, median(writer_ms[i]), median(reader_ms[i]));
    if (!own_writer_ms[i].empty()) {
      printf("  %-22s %8.3f %8.3f\n", rows[i].against, median(own_writer_ms[i]),
             median(own_reader_ms[i]));
    }
  }
  // With sending and receiving as cheap as the plain row's, no framing of
  // these packets gets past the cipher's speed (the slower of sealing and
  // opening) over the busier side's sum.
  size_t plain = kRows, aes = kRows;
  for (size_t i = 0; i < kRows; ++i) {
    if (rows[i].mode == Mode::plain) plain = i;
    if (rows[i].mode == Mode::aes) aes = i;
  }
  if (plain < kRows && aes < kRows && !ratios[plain].empty() && !ratios[aes].empty()) {
    const double seal = median(own_writer_ms[aes]), open = median(own_reader_ms[aes]);
    const double send = median(writer_ms[plain]), receive = median(reader_ms[plain]);
    printf(
        "\nAES-GCM bound, ms per MiB: seal %.3f, open %.3f, plain send %.3f, plain receive "
        "%.3f;\nratio at most max(seal, open) / max(seal + send, receive + open) = %.3f\n",
        seal, open, send, receive, std::max(seal, open) / std::max(seal + send, receive + open));
  }
  return 0;
}
