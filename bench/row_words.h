// Which rows of a benchmark to run: a list of words separated by commas
// (for example "plain,AES"), each matched anywhere in a row's name, so that
// one row can be profiled alone. An empty list runs every row.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

namespace bench_support {

inline bool row_chosen(const std::string& words, const char* row_name) {
  if (words.empty()) return true;
  for (size_t at = 0; at <= words.size();) {
    const size_t comma = std::min(words.find(',', at), words.size());
    const std::string word = words.substr(at, comma - at);
    if (!word.empty() && strstr(row_name, word.c_str())) return true;
    at = comma + 1;
  }
  return false;
}

}  // namespace bench_support
