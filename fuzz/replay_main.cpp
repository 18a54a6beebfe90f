// Replays every file of a corpus directory through one fuzz target, so the
// corpus runs as an ordinary regression test without libFuzzer. A large
// corpus replays in shards (SHARD of COUNT: every COUNT-th input in name
// order, starting at the SHARD-th), each a test of its own, so that no one
// test holds minutes of sanitizer work against its time limit.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/replay_targets.h"

namespace {

// A positive decimal number no larger than 1,000,000, or 0.
size_t shard_number(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || text[0] == '-' || value > 1000000) return 0;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR [SHARD COUNT]\n", argv[0]);
    return 2;
  }
  size_t shard = 1, shards = 1;
  if (argc == 5) {
    shard = shard_number(argv[3]);
    shards = shard_number(argv[4]);
    if (shard == 0 || shards == 0 || shard > shards) {
      std::fprintf(stderr, "%s: shard %s of %s is not one of 1 to COUNT\n", argv[0], argv[3],
                   argv[4]);
      return 2;
    }
  }
  const ReplayTarget* target = nullptr;
  for (size_t i = 0; i < kReplayTargetCount; ++i) {
    if (std::strcmp(kReplayTargets[i].name, argv[1]) == 0) target = &kReplayTargets[i];
  }
  if (target == nullptr) {
    std::fprintf(stderr, "%s: no fuzz target named %s\n", argv[0], argv[1]);
    return 2;
  }
  // Name order, so that the shards of one corpus always part it the same way.
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[2])) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  size_t count = 0;
  for (size_t i = shard - 1; i < inputs.size(); i += shards) {
    std::ifstream in(inputs[i], std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    target->entry(bytes.data(), bytes.size());
    ++count;
  }
  std::printf("replayed %zu of %zu inputs\n", count, inputs.size());
  return count > 0 ? 0 : 1;
}
