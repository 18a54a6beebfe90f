// Whole files over loopback TCP through put_file and get_file.
//
// One file (1 GiB by default) goes from a writer thread to a reader thread
// that writes it to a file beside it: through the host's file sending (no
// cipher), under Blowfish, and under AES-GCM. The baseline is a plain
// sendfile of the same file into a socket whose reader writes every byte to
// a file beside it, on the same file system as the project's reader. The
// files written are compared with the source. Every repetition runs the
// baseline and each row in turn, the order reversed every other time, and
// each row's ratio is paired with the baseline of its own repetition; the
// file system's dirty pages are written out before each run, so that no run
// pays for the one before it. Prints the medians of MB/s and of the ratios,
// with the smallest and largest ratio.
//
//   bench_file_transfer [MiB] [directory] [repetitions] [rows]
//       (default 1024, /tmp, 5, all; rows: words of the row names separated
//       by commas, for example "plain")
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/loopback_pair.h"
#include "bench/median.h"
#include "bench/row_words.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

using bench_support::loopback_pair;
using bench_support::median;
using bench_support::row_chosen;
using bench_support::seconds_of;

// Writes the file system's dirty pages out, so that the next run starts
// with none of the last run's writing still to do.
void settle(const std::string& directory) {
  const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    syncfs(fd);
    close(fd);
  }
}

void make_file(const std::string& path, int64_t bytes) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    perror(path.c_str());
    exit(1);
  }
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 + 3);
  for (int64_t left = bytes; left > 0; left -= static_cast<int64_t>(block.size())) {
    fwrite(block.data(), 1, std::min<int64_t>(left, static_cast<int64_t>(block.size())), file);
  }
  fclose(file);
}

// Whether the two files hold the same bytes.
bool same_files(const std::string& one, const std::string& other) {
  FILE* a = fopen(one.c_str(), "rb");
  FILE* b = fopen(other.c_str(), "rb");
  bool same = a && b;
  std::vector<char> x(1 << 20), y(1 << 20);
  while (same) {
    const size_t n = fread(x.data(), 1, x.size(), a);
    const size_t m = fread(y.data(), 1, y.size(), b);
    same = n == m && std::equal(x.begin(), x.begin() + static_cast<long>(n), y.begin());
    if (n == 0) break;
  }
  if (a) fclose(a);
  if (b) fclose(b);
  return same;
}

double sendfile_seconds(const std::string& source, const std::string& target, int64_t bytes) {
  int a, b;
  loopback_pair(a, b);
  const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || out < 0) {
    perror("baseline files");
    exit(1);
  }
  std::vector<char> in(1 << 20);
  const double seconds = seconds_of(
      [&] {
        for (int64_t sent = 0; sent < bytes;) {
          const ssize_t n = sendfile(a, fd, nullptr, static_cast<size_t>(bytes - sent));
          if (n <= 0) exit(1);
          sent += n;
        }
      },
      [&] {
        for (int64_t got = 0; got < bytes;) {
          const ssize_t n = recv(b, in.data(), in.size(), 0);
          if (n <= 0) exit(1);
          for (ssize_t put = 0; put < n;) {
            const ssize_t w = write(out, in.data() + put, static_cast<size_t>(n - put));
            if (w <= 0) exit(1);
            put += w;
          }
          got += n;
        }
      });
  close(fd);
  if (close(out) != 0) exit(1);
  close(a);
  close(b);
  if (!same_files(source, target)) {
    fprintf(stderr, "the baseline's file differs from the source\n");
    exit(1);
  }
  unlink(target.c_str());
  return seconds;
}

double put_get_seconds(int protocol, int key_length, const std::string& source,
                       const std::string& target) {
  int a_fd, b_fd;
  loopback_pair(a_fd, b_fd);
  quarlo::ReliSock a, b;
  a.set_timeout_raw(120);
  b.set_timeout_raw(120);
  a.assign(quarlo::ADDRESS_PROTOCOL_IPV4, a_fd);
  b.assign(quarlo::ADDRESS_PROTOCOL_IPV4, b_fd);
  if (protocol != 0) {
    std::vector<unsigned char> bytes(static_cast<size_t>(key_length));
    for (int i = 0; i < key_length; ++i)
      bytes[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 13 + 5);
    const quarlo::CryptKey key(bytes.data(), key_length, protocol, 0);
    a.configure_crypto(true, &key, nullptr);
    b.configure_crypto(true, &key, nullptr);
  }
  const double seconds = seconds_of(
      [&] {
        int64_t size = 0;
        if (a.put_file(size, source.c_str()) != 0) exit(1);
        a.end_of_message();
      },
      [&] {
        int64_t size = 0;
        if (b.get_file(size, target.c_str(), false) != 0) exit(1);
        b.end_of_message();
      });
  if (!same_files(source, target)) {
    fprintf(stderr, "the received file differs from the source\n");
    exit(1);
  }
  unlink(target.c_str());
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
  const int64_t mebibytes = argc > 1 ? atoll(argv[1]) : 1024;
  const std::string directory = argc > 2 ? argv[2] : "/tmp";
  const int repetitions = argc > 3 ? atoi(argv[3]) : 5;
  const std::string wanted = argc > 4 ? argv[4] : "";
  const int64_t bytes = mebibytes << 20;
  const std::string source = directory + "/bench_file_transfer.source";
  const std::string target = directory + "/bench_file_transfer.target";
  make_file(source, bytes);

  const struct {
    const char* name;
    int protocol;
    int key_length;
  } rows[] = {{"put_file/get_file plain", 0, 0},
              {"put_file/get_file Blowfish", quarlo::CRYPT_PROTOCOL_BLOWFISH, 16},
              {"put_file/get_file AES-GCM", quarlo::CRYPT_PROTOCOL_AESGCM, 32}};
  constexpr size_t kRows = sizeof rows / sizeof rows[0];
  auto chosen = [&](size_t i) { return row_chosen(wanted, rows[i].name); };
  const double megabytes = static_cast<double>(bytes) / 1e6;
  std::vector<double> baselines, rates[kRows], ratios[kRows];
  for (int r = 0; r < repetitions; ++r) {
    bench_support::sides_swapped = r % 2 == 1;
    double baseline = 0;
    double rate[kRows] = {};
    auto run_baseline = [&] {
      settle(directory);
      baseline = megabytes / sendfile_seconds(source, target, bytes);
    };
    auto run_rows = [&] {
      for (size_t i = 0; i < kRows; ++i) {
        if (!chosen(i)) continue;
        settle(directory);
        rate[i] = megabytes / put_get_seconds(rows[i].protocol, rows[i].key_length, source, target);
      }
    };
    if (r % 2 == 0) {
      run_baseline();
      run_rows();
    } else {
      run_rows();
      run_baseline();
    }
    baselines.push_back(baseline);
    for (size_t i = 0; i < kRows; ++i) {
      if (!chosen(i)) continue;
      rates[i].push_back(rate[i]);
      ratios[i].push_back(rate[i] / baseline);
    }
  }
  printf("%lld MiB in %s, %d paired repetitions (medians; ratio min-max)\n",
         static_cast<long long>(mebibytes), directory.c_str(), repetitions);
  printf("%-28s %10s %8s %15s\n", "transfer", "MB/s", "ratio", "spread");
  const auto [base_low, base_high] = std::minmax_element(baselines.begin(), baselines.end());
  printf("%-28s %10.1f %8s %7.1f-%-7.1f MB/s\n", "sendfile into a file writer", median(baselines),
         "", *base_low, *base_high);
  for (size_t i = 0; i < kRows; ++i) {
    if (ratios[i].empty()) continue;
    const auto [low, high] = std::minmax_element(ratios[i].begin(), ratios[i].end());
    printf("%-28s %10.1f %8.3f %7.3f-%-7.3f\n", rows[i].name, median(rates[i]), median(ratios[i]),
           *low, *high);
  }
  unlink(source.c_str());
  return 0;
}
