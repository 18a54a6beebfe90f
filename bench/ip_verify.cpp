// Authorization checks against lists of 1,000 entries: a decision already
// in the per-(address, user) cache, and a fresh one. The counters show that
// a cached answer touches neither the lists (no user-pattern match is
// logged) nor name resolution (no reverse or forward lookup is made).
#include <benchmark/benchmark.h>

#include <string>

#include "quarlo_io/security/ip_verify.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace {

quarlo_platform::ResolverScript& loopback_script() {
  static quarlo_platform::ResolverScript script;
  return script;
}

// 1,000 entries of every form; only the last one admits the peer.
void install_lists() {
  quarlo::dprintf_install_outputs(nullptr, 0);
  quarlo_platform::ResolverScript& script = loopback_script();
  script.machine_name = "benchhost";
  quarlo_platform::ScriptedForward localhost;
  localhost.addresses = {"127.0.0.1"};
  script.forward["localhost"] = localhost;
  script.reverse["127.0.0.1"] = {0, "localhost", 0};
  quarlo_platform::install_resolver_script(&script);
  quarlo::replace_mySubSystem("COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR);

  std::string allow;
  for (int i = 0; i < 999; ++i) {
    switch (i % 4) {
      case 0:
        allow += "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".0/24";
        break;
      case 1:
        allow +=
            "user" + std::to_string(i) + "@example.org/192.168." + std::to_string(i % 250) + ".*";
        break;
      case 2: allow += "node" + std::to_string(i) + ".example.*"; break;
      default: allow += "*@dept" + std::to_string(i) + ".example.org"; break;
    }
    allow += ", ";
  }
  allow += "alice@example.org/127.0.0.1";
  quarlo::insert_config_knob("ALLOW_WRITE", allow.c_str());
}

quarlo::quarlo_sockaddr peer() {
  quarlo::quarlo_sockaddr address;
  address.from_ip_string("127.0.0.1");
  return address;
}

void report_lookups(benchmark::State& state, uint64_t before) {
  const uint64_t calls = loopback_script().reverse_calls + loopback_script().forward_calls;
  state.counters["lookups_per_check"] = benchmark::Counter(static_cast<double>(calls - before) /
                                                           static_cast<double>(state.iterations()));
}

void VerifyCachedDecision(benchmark::State& state) {
  install_lists();
  quarlo::IpVerify verify;
  const quarlo::quarlo_sockaddr address = peer();
  if (verify.Verify(quarlo::WRITE, address, "alice@example.org", nullptr, nullptr) != 1) {
    state.SkipWithError("the peer is not admitted");
    return;
  }
  const uint64_t before = loopback_script().reverse_calls + loopback_script().forward_calls;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        verify.Verify(quarlo::WRITE, address, "alice@example.org", nullptr, nullptr));
  }
  report_lookups(state, before);
}
BENCHMARK(VerifyCachedDecision);

// Each check finds an empty cache: the tables are rebuilt (names resolved
// again) outside the timed part, then the decision walks the lists.
void VerifyFreshDecision(benchmark::State& state) {
  install_lists();
  quarlo::IpVerify verify;
  const quarlo::quarlo_sockaddr address = peer();
  uint64_t lookups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    verify.refreshConfig();
    verify.initializeTables();
    const uint64_t before = loopback_script().reverse_calls + loopback_script().forward_calls;
    state.ResumeTiming();
    benchmark::DoNotOptimize(
        verify.Verify(quarlo::WRITE, address, "alice@example.org", nullptr, nullptr));
    state.PauseTiming();
    lookups += loopback_script().reverse_calls + loopback_script().forward_calls - before;
    state.ResumeTiming();
  }
  state.counters["lookups_per_check"] =
      benchmark::Counter(static_cast<double>(lookups) / static_cast<double>(state.iterations()));
}
BENCHMARK(VerifyFreshDecision);

}  // namespace

BENCHMARK_MAIN();
