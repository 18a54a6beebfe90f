// The session ciphers against OpenSSL's own figures for the same cipher.
//
// AES-GCM seals packets of 4091-byte bodies with a 5-byte header as AAD (a
// full TCP packet of the framing); Blowfish and triple DES run their
// cipher-feedback streams over 4096-byte chunks. Each is then set beside
// `openssl speed -bytes 4096` for the same cipher, and the pair and its
// ratio printed. Needs the openssl program (the legacy provider for
// Blowfish).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

constexpr int kBody = 4091;
constexpr int kChunk = 4096;

quarlo::CryptKey key_for(int protocol, int length) {
  std::vector<unsigned char> bytes(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i)
    bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7 + 1);
  return quarlo::CryptKey(bytes.data(), length, protocol, 0);
}

void BM_AesGcmPackets(benchmark::State& state) {
  quarlo::CryptoState crypto(quarlo::CRYPT_PROTOCOL_AESGCM,
                             key_for(quarlo::CRYPT_PROTOCOL_AESGCM, 32));
  std::vector<unsigned char> body(kBody, 0x42);
  std::vector<unsigned char> packet(kBody + 32);
  const unsigned char header[5] = {0, 0, 0, 0x0F, 0xFB};
  for (auto _ : state) {
    const bool ok = quarlo::Quarlo_Crypt_AESGCM::encrypt(
        &crypto, &crypto.stream_state(), header, sizeof header, body.data(), kBody, packet.data(),
        static_cast<int>(packet.size()));
    if (!ok) state.SkipWithError("encryption failed");
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBody);
}

template <typename Cipher>
void stream_cipher(benchmark::State& state, int protocol, int key_length) {
  quarlo::CryptoState crypto(protocol, key_for(protocol, key_length));
  Cipher cipher;
  std::vector<unsigned char> chunk(kChunk, 0x42);
  for (auto _ : state) {
    unsigned char* out = nullptr;
    int length = 0;
    if (!cipher.encrypt(&crypto, chunk.data(), kChunk, out, length)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out);
    free(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
}

void BM_BlowfishStream(benchmark::State& state) {
  stream_cipher<quarlo::Quarlo_Crypt_Blowfish>(state, quarlo::CRYPT_PROTOCOL_BLOWFISH, 16);
}

void BM_TripleDesStream(benchmark::State& state) {
  stream_cipher<quarlo::Quarlo_Crypt_3des>(state, quarlo::CRYPT_PROTOCOL_3DES, 24);
}

BENCHMARK(BM_AesGcmPackets);
BENCHMARK(BM_BlowfishStream);
BENCHMARK(BM_TripleDesStream);

// Keeps each run's bytes per second beside the usual console lines.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("bytes_per_second");
      if (found != run.counters.end()) rates[run.benchmark_name()] = found->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

// Bytes per second that `openssl speed` reports for 4096-byte blocks, or 0.
double openssl_rate(const std::string& options) {
  const std::string command =
      "openssl speed -mr -seconds 2 -bytes 4096 " + options + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  double rate = 0;
  char line[256];
  while (fgets(line, sizeof line, pipe)) {
    const std::string text = line;
    if (text.rfind("+F:", 0) == 0) rate = std::atof(text.substr(text.rfind(':') + 1).c_str());
  }
  pclose(pipe);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Logging set up with no outputs, as in a program that logs nothing:
  // messages are dropped rather than queued for a set-up that never comes.
  quarlo::dprintf_mark_configured();
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const struct {
    const char* ours;
    const char* openssl;
  } pairs[] = {{"BM_AesGcmPackets", "-evp aes-256-gcm"},
               {"BM_BlowfishStream", "-provider legacy -provider default -evp bf-cfb"},
               {"BM_TripleDesStream", "-evp des-ede3-cfb"}};
  std::printf("\n%-20s %14s %14s %8s\n", "cipher", "ours MB/s", "openssl MB/s", "ratio");
  for (const auto& pair : pairs) {
    const auto found = reporter.rates.find(pair.ours);
    if (found == reporter.rates.end()) continue;
    const double ours = found->second / 1e6;
    const double theirs = openssl_rate(pair.openssl) / 1e6;
    std::printf("%-20s %14.1f %14.1f %8.2f\n", pair.ours, ours, theirs,
                theirs > 0 ? ours / theirs : 0.0);
  }
  benchmark::Shutdown();
  return 0;
}
