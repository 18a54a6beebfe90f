// SSL authentications per second between two in-process ends of the method
// over a loopback connection (client certificate, verification both ways,
// the host check), the server end driven non-blocking as a daemon drives
// it: (a) with the TLS contexts built for every authentication, as before
// they were kept (the cache emptied before each), and (b) with the contexts
// kept. The rows run in turn, once per repetition; the table shows medians
// and the smallest and largest ratio of (b) to (a).
//
// Glibc's heap trimming is compared by running this program twice, with
// and without GLIBC_TUNABLES=glibc.malloc.trim_threshold=<large>.
//
//   bench_ssl_authentication [authentications] [repetitions]   (default 200, 5)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/median.h"
#include "quarlo_io/auth/ssl/tls_context_cache.h"
#include "quarlo_utils/logging/dprintf.h"
#include "tests/quarlo_io/auth/ssl/ssl_test_support.h"

namespace {

double authentications_per_second(int count, bool keep_contexts) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (!keep_contexts) quarlo::TlsContextCache::clear();
    quarlo_test::SslRun run("alias=host.b.example");
    if (run.results.client != 1 || run.results.server != 1) {
      fprintf(stderr, "authentication %d failed (client %d, server %d)\n", i, run.results.client,
              run.results.server);
      exit(1);
    }
  }
  return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using bench_support::median;

}  // namespace

int main(int argc, char** argv) {
  quarlo::dprintf_install_outputs(nullptr, 0);
  const int count = argc > 1 ? atoi(argv[1]) : 200;
  const int repetitions = argc > 2 ? atoi(argv[2]) : 5;
  quarlo_test::SslWorld world;
  authentications_per_second(5, true);  // warm-up: library tables, first contexts
  std::vector<double> built, kept, ratios;
  for (int r = 0; r < repetitions; ++r) {
    built.push_back(authentications_per_second(count, false));
    kept.push_back(authentications_per_second(count, true));
    ratios.push_back(kept.back() / built.back());
  }
  quarlo::TlsContextCache::clear();
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  printf("%d SSL authentications, %d paired repetitions (medians; ratio min-max)\n", count,
         repetitions);
  printf("contexts built each time  %8.1f /s\n", median(built));
  printf("contexts kept             %8.1f /s   ratio %.3f  %.3f-%.3f\n", median(kept),
         median(ratios), *low, *high);
  return 0;
}
