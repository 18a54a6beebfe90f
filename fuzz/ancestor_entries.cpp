// Environment lists as a child finds them: the ancestor entries taken into
// a PidEnvID, each parsed, the list sorted ancestor entries first, and an
// entry made for a child of every parsed one. Lines of the input are the
// NAME=value entries.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/pid_env_id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    quarlo::dprintf_install_outputs(nullptr, 0);
    return true;
  }();
  (void)ready;
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (c != '\0') {
      line += c;
    }
  }
  lines.push_back(line);
  std::vector<char*> list;
  for (std::string& text : lines) list.push_back(text.data());
  list.push_back(nullptr);

  quarlo::PidEnvID table;
  table.fromEnvironment(list.data());
  for (const quarlo::PidEnvIDEntry& entry : table.ancestors) {
    if (memchr(entry.envid, '\0', sizeof entry.envid) == nullptr) abort();
  }
  quarlo::PidEnvID copy;
  copy.copyFrom(table);
  if (memcmp(&copy, &table, sizeof table) != 0) abort();
  table.matchAll(copy);

  for (const std::string& text : lines) {
    int forker = 0;
    int forked = 0;
    uint32_t time = 0;
    uint32_t stamp = 0;
    if (quarlo::PidEnvID::parseEntry(text.c_str(), &forker, &forked, &time, &stamp) != 0) continue;
    char entry[quarlo::PIDENVID_ENVID_SIZE];
    if (quarlo::PidEnvID::formatEntry(entry, sizeof entry, forker, forked, time, stamp) != 0)
      abort();
    int forker2 = 0;
    int forked2 = 0;
    uint32_t time2 = 0;
    uint32_t stamp2 = 0;
    if (quarlo::PidEnvID::parseEntry(entry, &forker2, &forked2, &time2, &stamp2) != 0 ||
        forker2 != forker || forked2 != forked || time2 != time || stamp2 != stamp) {
      abort();
    }
    table.appendChild(forker, forked, time, stamp);
  }

  // Sorting only reorders: the same pointers, ancestor entries first.
  std::vector<char*> before(list.begin(), list.end() - 1);
  quarlo::PidEnvID::sortEnvironment(list.data());
  bool in_ancestors = true;
  for (size_t i = 0; i + 1 < list.size(); ++i) {
    const bool ancestor =
        strncmp(list[i], quarlo::PIDENVID_PREFIX, quarlo::PIDENVID_PREFIX_LEN) == 0;
    if (ancestor && !in_ancestors) abort();
    in_ancestors = ancestor;
  }
  std::vector<char*> after(list.begin(), list.end() - 1);
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  if (before != after) abort();
  return 0;
}
