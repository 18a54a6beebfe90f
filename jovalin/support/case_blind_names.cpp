/*
 * Orders names byte by byte after folding; when one is a prefix of the other, the shorter sorts
 * first: "ab" before "ABC".
 */
#include "jovalin/support/case_blind_names.h"

namespace jovalin {

int CompareNoCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    // Compared unsigned, so bytes above 0x7F sort after ASCII on every platform.
    const unsigned char x = static_cast<unsigned char>(FoldAsciiCase(a[i]));
    const unsigned char y = static_cast<unsigned char>(FoldAsciiCase(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace jovalin
