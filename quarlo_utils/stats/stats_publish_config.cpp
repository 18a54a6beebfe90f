/*
 * Turns a text of statistics names with options into one set of publish flags.
 * parse_stats_publish_flags splits the text, keeps the items named like one of the two given
 * names, DEFAULT or ALL, and passes an item with options to flags_of_options. A matching item
 * replaces the result instead of adding to it, so the last match decides, and a list without a
 * match gives 0.
 */
#include "quarlo_utils/stats/stats_publish_config.h"

#include <cctype>
#include <cstring>
#include <string>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

constexpr size_t kLongestName = 63;

bool same_name(const std::string& a, const char* b) {
  return b != nullptr && stricmp_ascii(a.c_str(), b) == 0;
}

// The flags one name:options item gives, logging what it does not know.
int32_t flags_of_options(const std::string& item, size_t options_at, int32_t default_flags) {
  int32_t flags = default_flags;
  bool reversed = false;
  size_t unknown = std::string::npos;
  size_t digits_end = options_at;  // the end of the run of digits at i
  for (size_t i = options_at; i < item.size(); ++i) {
    const char c = item[i];
    if (c >= '0' && c <= '3') {
      // The number read from here on, as atoi would; only its value modulo
      // 4 reaches the level bits, and that is its last two digits modulo 4.
      if (digits_end <= i) {
        // Keeping the end of the run avoids scanning a long number again at each of its digits.
        digits_end = i;
        while (digits_end < item.size() &&
               std::isdigit(static_cast<unsigned char>(item[digits_end]))) {
          ++digits_end;
        }
      }
      // 100 is a multiple of 4, so two digits are enough and a long number cannot overflow. For
      // "123" tens_at is one past i and 23 % 4 = 3, the same as 123 % 4.
      const size_t tens_at = digits_end - i >= 2 ? digits_end - 2 : i;
      int32_t level = 0;
      for (size_t j = tens_at; j < digits_end; ++j) level = level * 10 + (item[j] - '0');
      flags = (flags & ~PUB_LEVEL) | (((level % 4) << 16) & PUB_LEVEL);
      continue;
    }
    int32_t bit = 0;
    bool sets = !reversed;
    switch (c) {
      // The reversal lasts to the end of the item: "RZ!D" sets the recent and nonzero bits and
      // clears the debug bit.
      case '!': reversed = true; continue;
      case 'D':
      case 'd': bit = PUB_DEBUG_ENTRY; break;
      case 'R':
      case 'r': bit = PUB_RECENT_ENTRY; break;
      case 'Z':
      case 'z': bit = PUB_NONZERO; break;
      case 'L':
      case 'l':
        bit = PUB_L_OPTION;
        // L works the other way round: it clears its bit, and sets it after '!'.
        sets = reversed;
        break;
      default:
        // Only the first unknown position is kept, and the message prints the item from there on.
        // Known options after it still take effect.
        if (unknown == std::string::npos) unknown = i;
        continue;
    }
    flags = sets ? (flags | bit) : (flags & ~bit);
  }
  if (unknown != std::string::npos) {
    dprintf(D_ALWAYS,
            "Option '%s' invalid in '%s' when parsing statistics to publish. effect is %08X\n",
            item.c_str() + unknown, item.c_str(), static_cast<unsigned>(flags));
  }
  return flags;
}

}  // namespace

int32_t parse_stats_publish_flags(const char* text, const char* name1, const char* name2,
                                  int32_t default_flags) {
  // Null and empty text differ: null gives the defaults, empty gives 0.
  if (text == nullptr || stricmp_ascii(text, "DEFAULT") == 0) return default_flags;
  if (*text == '\0' || stricmp_ascii(text, "NONE") == 0) return 0;

  int32_t result = 0;
  const char* p = text;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\r' || *p == '\n') ++p;
    if (*p == '\0') break;
    const char* end = p + std::strcspn(p, " \t,\r\n");
    const std::string item(p, end);
    // p moves on before the name tests, whose continue would otherwise meet the same item for
    // ever.
    p = end;

    const size_t colon = item.find(':');
    // Without a colon the position is npos and substr returns the whole item.
    const std::string name = item.substr(0, colon);
    if (colon != std::string::npos && name.size() > kLongestName) continue;
    if (!same_name(name, name1) && !same_name(name, name2) && !same_name(name, "DEFAULT") &&
        !same_name(name, "ALL")) {
      continue;
    }
    if (colon == std::string::npos) {
      result = default_flags;
    } else if (same_name(item.substr(colon + 1), "NONE")) {
      result = 0;
    } else {
      // Options start from default_flags, not from an earlier match. For name1 "Pool", "ALL:Z
      // Pool:2" gives the defaults at level 2, and the Z of the first item has no effect.
      result = flags_of_options(item, colon + 1, default_flags);
    }
    dprintf(D_FULLDEBUG, "'%s' gives flags %08X for %s statistics\n", item.c_str(),
            static_cast<unsigned>(result), name1 ? name1 : "");
  }
  return result;
}

}  // namespace quarlo
