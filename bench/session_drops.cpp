// Dropping the sessions of one host or of one exited process from a cache
// of 100 to 10,000 sessions: through the cache's index, and by a scan of
// every session's policy for comparison. The index's cost stays flat as
// the cache grows; the scan's grows with it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

constexpr const char kHost[] = "<10.255.0.1:9618>";
constexpr const char kParent[] = "bench:1:1";
constexpr int kPid = 999999;

quarlo::KeyCacheEntry session(const std::string& id, const std::string& command_sock, int pid) {
  jovalin::Jovalin policy;
  policy.InsertString("ServerCommandSock", command_sock);
  policy.InsertString("ParentUniqueID", kParent);
  policy.InsertInt("ServerPid", pid);
  policy.InsertString("CryptoMethods", "AES");
  return quarlo::KeyCacheEntry(id.c_str(), nullptr, static_cast<const quarlo::CryptKey*>(nullptr),
                               &policy, 0, 0);
}

// The current cache with `count` sessions of other hosts and processes,
// plus two of the host and process that the benchmark drops.
void fill_cache(int count) {
  quarlo::dprintf_install_outputs(nullptr, 0);
  quarlo::SecMan::resetSessionsForTests();
  quarlo::KeyCache* cache = quarlo::SecMan::sessionCache();
  for (int i = 0; i < count; ++i) {
    char sock[64];
    snprintf(sock, sizeof sock, "<10.%d.%d.%d:9618>", i / 65536, (i / 256) % 256, i % 256);
    char id[32];
    snprintf(id, sizeof id, "s%d", i);
    cache->addSession(session(id, sock, 1000 + i));
  }
}

const quarlo::KeyCacheEntry& target(int n) {
  static const quarlo::KeyCacheEntry entries[2] = {session("t0", kHost, kPid),
                                                   session("t1", kHost, kPid)};
  return entries[n];
}

void add_targets() {
  quarlo::SecMan::sessionCache()->addSession(target(0));
  quarlo::SecMan::sessionCache()->addSession(target(1));
}

void BM_DropSessionsOfHost(benchmark::State& state) {
  fill_cache(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    add_targets();
    quarlo::SecMan::dropSessionsOfHost(kHost);
  }
  state.counters["sessions"] = quarlo::SecMan::sessionCache()->sessionCount();
}

void BM_DropSessionsOfProcess(benchmark::State& state) {
  fill_cache(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    add_targets();
    quarlo::SecMan::dropSessionsOfProcess(kParent, kPid);
  }
  state.counters["sessions"] = quarlo::SecMan::sessionCache()->sessionCount();
}

// What the drop would cost without the index: every session's policy read
// to find those of the host.
void BM_FullScanForHost(benchmark::State& state) {
  fill_cache(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    add_targets();
    std::vector<std::string> ids;
    quarlo::SecMan::sessionCache()->forEachSession([&](const quarlo::KeyCacheEntry& entry) {
      std::string sock;
      if (entry.policyAd()->ComputeAttrString("ServerCommandSock", sock) && sock == kHost) {
        ids.emplace_back(entry.sessionId());
      }
    });
    for (const std::string& id : ids) quarlo::SecMan::invalidateSession(id.c_str());
  }
  state.counters["sessions"] = quarlo::SecMan::sessionCache()->sessionCount();
}

BENCHMARK(BM_DropSessionsOfHost)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_DropSessionsOfProcess)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_FullScanForHost)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
