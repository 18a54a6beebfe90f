// Category lists: the text form of the three logging masks.

#include <cctype>
#include <cstring>
#include <string>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

// Bit n in either category mask stands for category_names[n]. The verbose mask is kept apart from
// the basic one, so that a category can be on without its verbose lines.
std::atomic<uint32_t> dprintf_header_flags{0};
std::atomic<uint32_t> dprintf_basic_categories{0};
std::atomic<uint32_t> dprintf_verbose_categories{0};

namespace {

// A name's position is its bit number: "D_JOB" is entry 4, so it sets 1u << 4. Reordering the
// table changes what a configured name turns on. Entry 10 only holds its place, since the parser
// handles D_FULLDEBUG before it gets here and debug_categories_text skips it.
const char* const category_names[32] = {
    "D_ALWAYS",      "D_ERROR",      "D_STATUS",   "D_GENERAL",    "D_JOB",        "D_MACHINE",
    "D_CONFIG",      "D_PROTOCOL",   "D_PRIV",     "D_DAEMONCORE", "D_FULLDEBUG",  "D_SECURITY",
    "D_COMMAND",     "D_MATCH",      "D_NETWORK",  "D_KEYBOARD",   "D_PROCFAMILY", "D_IDLE",
    "D_THREADS",     "D_ACCOUNTANT", "D_SYSCALLS", "D_CKPT",       "D_HOSTNAME",   "D_PERF_TRACE",
    "D_LOAD",        "D_PROC",       "D_NFS",      "D_AUDIT",      "D_TEST",       "D_STATS",
    "D_MATERIALIZE", "D_31"};

// Names tried before the category table: header options and the names
// whose meaning is not "one category".
struct SpecialName {
  const char* name;
  uint32_t header;
  uint32_t categories;
};
// D_FAILURE touches both kinds of mask: it sets a header bit and turns on the D_ERROR category.
// D_ALL and D_ANY select the same categories and differ only in the header bits.
const SpecialName special_names[] = {
    {"D_ALL", D_PID | D_FDS | D_CAT, 0xFFFFFFFF},
    {"D_ANY", 0, 0xFFFFFFFF},
    {"D_PID", D_PID, 0},
    {"D_FDS", D_FDS, 0},
    {"D_IDENT", D_IDENT, 0},
    {"D_EXPR", D_EXPR, 0},
    {"D_LEVEL", D_CAT, 0},
    {"D_CATEGORY", D_CAT, 0},
    {"D_CAT", D_CAT, 0},
    {"D_SUB_SECOND", D_SUB_SECOND, 0},
    {"D_TIMESTAMP", D_TIMESTAMP, 0},
    {"D_BACKTRACE", D_BACKTRACE, 0},
    {"D_FAILURE", D_FAILURE, 1u << D_ERROR},
};

}  // namespace

const char* debug_category_name(int n) { return (n < 0 || n > 31) ? nullptr : category_names[n]; }

// Adds to the masks the caller has already filled; it does not reset them. Tokens apply from left
// to right, so a later one can undo the header and verbose bits of an earlier one.
void parse_debug_flags(const char* text, uint32_t flags, uint32_t* header, uint32_t* basic,
                       uint32_t* verbose) {
  *header |= flags & 0xFFFFF800;
  bool all_verbose = (flags & D_VERBOSE) != 0;
  bool level_seen = false;

  if (text) {
    // A copy is needed because strtok_r and the cut at the colon both write into the text.
    std::string copy(text);
    char* save = nullptr;
    for (char* token = strtok_r(copy.data(), "|, ", &save); token;
         token = strtok_r(nullptr, "|, ", &save)) {
      // The level asked for: 0 is off, 1 basic, 2 or more basic and verbose.
      int d = 1;
      if (*token == '-') {
        d = 0;
        ++token;
      } else if (*token == '+') {
        ++token;
      }
      // A digit after the colon replaces what the sign chose, so "D_JOB:0" acts like "-D_JOB".
      // Only one digit is read. A colon without a digit keeps the level but still counts as
      // level_seen.
      if (char* colon = strchr(token, ':')) {
        *colon = '\0';
        level_seen = true;
        if (isdigit(static_cast<unsigned char>(colon[1]))) d = colon[1] - '0';
      }

      uint32_t e = 0;
      uint32_t m = 0;
      // Stands for D_ALWAYS at a doubled level: plain "D_FULLDEBUG" gives 2 and so sets its
      // verbose bit, while "-D_FULLDEBUG" stays 0 and clears it.
      if (stricmp_ascii(token, "D_FULLDEBUG") == 0) {
        m = 1u << D_ALWAYS;
        all_verbose = d != 0;
        d *= 2;
      } else {
        bool found = false;
        for (const SpecialName& s : special_names) {
          if (stricmp_ascii(token, s.name) == 0) {
            e = s.header;
            m = s.categories;
            found = true;
            break;
          }
        }
        // A name found in neither table leaves e and m at zero, so the token changes nothing and
        // is not reported.
        for (int n = 0; !found && n < 32; ++n) {
          if (stricmp_ascii(token, category_names[n]) == 0) {
            m = 1u << n;
            found = true;
          }
        }
      }

      if (d != 0) {
        *header |= e;
        *basic |= m;
        if (d > 1) *verbose |= m;
      } else {
        // A '-' never takes a category out of the basic mask.
        *header &= ~e;
        *verbose &= ~m;
      }
    }
  }

  // One colon anywhere in the text turns off the spreading below: "D_FULLDEBUG D_JOB" makes every
  // basic category verbose, "D_FULLDEBUG D_JOB:1" only D_ALWAYS.
  if (level_seen) {
    if (*verbose & (1u << D_ALWAYS)) *basic |= 1u << 10;
    return;
  }
  // Done after the loop so that categories named after D_FULLDEBUG are covered too.
  if (all_verbose) *verbose |= *basic;
}

void merge_debug_flags(const char* text, uint32_t flags, uint32_t* header, uint32_t* basic,
                       uint32_t* verbose) {
  *basic |= 1u << (flags & D_CATEGORY_MASK);
  // Runs before the text is parsed, so it covers the categories set so far and a '-' in the text
  // can still take their verbose bits away.
  if (flags & D_VERBOSE_MASK) *verbose |= *basic;
  parse_debug_flags(text, flags & ~0xFFu, header, basic, verbose);
}

// Starts afresh from three categories that no text can remove, as '-' spares the basic mask. The
// masks are built in locals, so that other threads do not see them half parsed.
void dprintf_set_flags(const char* text, uint32_t flags) {
  uint32_t header = 0;
  uint32_t basic = (1u << D_ALWAYS) | (1u << D_ERROR) | (1u << D_STATUS);
  uint32_t verbose = 0;
  merge_debug_flags(text, flags, &header, &basic, &verbose);
  dprintf_header_flags = header;
  dprintf_basic_categories = basic;
  dprintf_verbose_categories = verbose;
}

void set_debug_flags(const char* text, uint32_t flags) { dprintf_set_flags(text, flags); }

std::string debug_categories_text(uint32_t c, uint32_t h, bool accepts_all) {
  uint32_t v = accepts_all ? dprintf_verbose_categories.load() : 0u;
  std::string out;
  // When the verbose set equals the basic one, a single word replaces the ":2" on each name: with
  // bits 0 and 1 in both, the text is "D_FULLDEBUG D_ALWAYS D_ERROR".
  if (c != 0 && c == v) {
    out = "D_FULLDEBUG";
    v = 0;
  }
  if (c == 0xFFFFFFFF) {
    if (!out.empty()) out += ' ';
    out += (h & (D_PID | D_FDS | D_CAT)) == (D_PID | D_FDS | D_CAT) ? "D_ALL" : "D_ANY";
    // Clearing c keeps the loop from listing all the names again, yet verbose ones still appear,
    // as in "D_ANY D_JOB:2".
    c = 0;
  }
  for (int n = 0; n < 32; ++n) {
    if (n == 10) continue;
    const uint32_t bit = 1u << n;
    if (!((c | v) & bit)) continue;
    if (!out.empty()) out += ' ';
    out += category_names[n];
    if (v & bit) out += ":2";
  }
  return out;
}

}  // namespace quarlo
