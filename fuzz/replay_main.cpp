// Replays every file of a corpus directory through one fuzz target, so the
// corpus runs as an ordinary regression test without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/replay_targets.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s TARGET CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const ReplayTarget* target = nullptr;
  for (size_t i = 0; i < kReplayTargetCount; ++i) {
    if (std::strcmp(kReplayTargets[i].name, argv[1]) == 0) target = &kReplayTargets[i];
  }
  if (target == nullptr) {
    std::fprintf(stderr, "%s: no fuzz target named %s\n", argv[0], argv[1]);
    return 2;
  }
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[2])) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    target->entry(bytes.data(), bytes.size());
    ++count;
  }
  std::printf("replayed %zu inputs\n", count);
  return count > 0 ? 0 : 1;
}
