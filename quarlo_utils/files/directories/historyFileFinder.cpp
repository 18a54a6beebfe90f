/*
 * Finds the rotated history files beside a configured base file and returns them oldest first,
 * with the base file itself last. list_history_files stores the configured path in base_path,
 * which is_history_file reads to recognise names, so its answers depend on the most recent
 * listing.
 */
#include "quarlo_utils/files/directories/historyFileFinder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/time/iso8601.h"

namespace quarlo {

namespace {

std::string& base_path() {
  static auto* path = new std::string;
  return *path;
}

}  // namespace

bool is_history_file(const char* name, int64_t* time) {
  if (time) *time = -1;
  const char* base = path_basename(base_path().c_str());
  const char* file = path_basename(name);
  const size_t n = strlen(base);
  // The matching prefix guarantees that file has at least n characters, so file[n] can be read.
  // For base "history", "history.20240131T120000" passes on to the time parser and "history2" does
  // not.
  if (strncmp(file, base, n) != 0 || file[n] != '.') return false;
  struct tm tm {};
  bool utc = false;
  iso8601_parse(file + n + 1, &tm, nullptr, &utc);
  // UTC stamps are refused because mktime below reads the fields as local time.
  if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mday < 0 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0 || utc) {
    return false;
  }
  // Lets mktime work out whether daylight saving time applied.
  tm.tm_isdst = -1;
  if (time) *time = static_cast<int64_t>(mktime(&tm));
  return true;
}

char** list_history_files(const char* knob_name, int* count) {
  // setting: read by list_history_files
  char* value = config_string(knob_name);
  if (!value) return nullptr;
  base_path() = value;
  free(value);

  const std::string& base = base_path();
  const char* base_name = path_basename(base.c_str());

  struct History {
    std::string suffix;
    int64_t time;
  };
  std::vector<History> found;
  bool current = false;
  char* dir_name = path_dirname(base.c_str());
  Directory dir(dir_name);
  free(dir_name);
  while (const char* name = dir.Next()) {
    if (stricmp_ascii(name, base_name) == 0) {
      current = true;
      continue;
    }
    int64_t t = -1;
    if (is_history_file(name, &t)) found.push_back({name + strlen(base_name), t});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const History& a, const History& b) { return a.time < b.time; });

  const int n = static_cast<int>(found.size()) + (current ? 1 : 0);
  // One block holds n + 1 pointers followed by the path texts, so a single free releases
  // everything. Two rotated files plus the current one need four pointers, the last being null.
  size_t size = sizeof(char*) * static_cast<size_t>(n + 1);
  for (const History& h : found) size += base.size() + h.suffix.size() + 1;
  if (current) size += base.size() + 1;
  char** list = static_cast<char**>(malloc(size));
  if (!list) return nullptr;
  char* text = reinterpret_cast<char*>(list + n + 1);
  int i = 0;
  for (const History& h : found) {
    list[i++] = text;
    const std::string full = base + h.suffix;
    memcpy(text, full.c_str(), full.size() + 1);
    text += full.size() + 1;
  }
  if (current) {
    list[i++] = text;
    memcpy(text, base.c_str(), base.size() + 1);
  }
  list[i] = nullptr;
  *count = n;
  return list;
}

void release_history_file_list(char** list) { free(list); }

}  // namespace quarlo
