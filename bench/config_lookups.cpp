// Parameter lookups after a configuration load: 10^6 config_string and
// config_int calls of a knob set in the files, of one answered by its
// compiled-in default, and of a name nobody knows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace {

// Loads a configuration of a few thousand knobs once per process.
void load_once() {
  static bool loaded = false;
  if (loaded) return;
  loaded = true;
  char dir[] = "/tmp/quarlo-bench-XXXXXX";
  if (!mkdtemp(dir)) abort();
  const std::string path = std::string(dir) + "/global.conf";
  FILE* out = fopen(path.c_str(), "w");
  if (!out) abort();
  fprintf(out, "NETWORK_HOSTNAME = localhost\nNETWORK_INTERFACE = 127.0.0.1\n");
  for (int i = 0; i < 5000; ++i) fprintf(out, "KNOB_%d = %d\n", i, i);
  fprintf(out, "SET_STRING = $(KNOB_17)/text\nSET_NUMBER = 42\n");
  fclose(out);
  setenv("QUARLO_CONFIG", path.c_str(), 1);
  setenv("QUARLO_STATE_ROOT", dir, 1);
  if (!quarlo::load_config(0)) abort();
}

void string_lookup(benchmark::State& state, const char* name) {
  load_once();
  for (auto _ : state) {
    char* value = quarlo::config_string(name);
    benchmark::DoNotOptimize(value);
    free(value);
  }
}

void int_lookup(benchmark::State& state, const char* name) {
  load_once();
  for (auto _ : state) benchmark::DoNotOptimize(quarlo::config_int(name, 7));
}

}  // namespace

BENCHMARK_CAPTURE(string_lookup, set, "SET_STRING")->Iterations(1000000);
BENCHMARK_CAPTURE(string_lookup, defaulted, "SPOOL")->Iterations(1000000);
BENCHMARK_CAPTURE(string_lookup, missing, "NO_SUCH_KNOB_ANYWHERE")->Iterations(1000000);
BENCHMARK_CAPTURE(int_lookup, set, "SET_NUMBER")->Iterations(1000000);
BENCHMARK_CAPTURE(int_lookup, defaulted, "MAX_JOBS_RUNNING")->Iterations(1000000);
BENCHMARK_CAPTURE(int_lookup, missing, "NO_SUCH_KNOB_ANYWHERE")->Iterations(1000000);

BENCHMARK_MAIN();
