// Map text: parsed as a canonicalisation map with assume-hash on and off
// (includes refused, so nothing outside the input is read) and as a user
// map; then lookups of words taken from the input and of fixed names, the
// usage report and a dump to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/quiet_logging.h"
#include "quarlo_utils/files/opening/line_source.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/maps/MapFile.h"

namespace {

void exercise_map(const quarlo::MapFile& map, const std::string& text, FILE* sink) {
  const char* const fixed[] = {"", "M", "GSI", "alice", "a-b", "*"};
  quarlo::MyString out;
  for (const char* method : fixed) {
    for (const char* principal : fixed) map.mapPrincipal(method, principal, out);
  }
  // Every blank-separated word of the input as method and as principal.
  size_t start = 0;
  std::string previous;
  while (start < text.size()) {
    size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    map.mapPrincipal(previous.c_str(), word.c_str(), out);
    map.mapUser(word.c_str(), out);
    previous = word;
    start = end + 1;
  }
  quarlo::MapUsage usage{};
  map.usage(&usage);
  if (sink) map.dump(sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  static FILE* sink = fopen("/dev/null", "w");
  fuzz_support::quiet_logging();
  for (int mode = 0; mode < 3; ++mode) {
    std::string copy = text;  // the line source reads up to the first NUL
    quarlo::MyStringCharSource source(copy.data(), false);
    quarlo::MapFile map;
    if (mode < 2) {
      map.parseCanonicalMap(source, "fuzz.map", mode == 0, false);
    } else {
      map.parseUserMap(source, "fuzz.map", true);
    }
    exercise_map(map, text, sink);
    map.reset();
  }
  return 0;
}
