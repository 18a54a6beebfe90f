#include <gtest/gtest.h>

#include "quarlo_utils/logging/dprintf.h"

namespace {

using namespace quarlo;

constexpr uint32_t bit(uint32_t n) { return 1u << n; }

struct ParseCase {
  const char* text;
  uint32_t flags;
  uint32_t header_in, basic_in, verbose_in;
  uint32_t header, basic, verbose;
};

TEST(CategoryList, ParsesIntoTheThreeMasks) {
  const uint32_t all = 0xFFFFFFFF;
  const ParseCase cases[] = {
      // Full debug makes every basic category verbose.
      {"D_FULLDEBUG D_SECURITY", 0, 0, 0, 0, 0, bit(0) | bit(11), bit(0) | bit(11)},
      // A level makes only that category verbose.
      {"D_SECURITY:2 D_ALWAYS", 0, 0, 0, 0, 0, bit(0) | bit(11), bit(11)},
      // D_ALWAYS:2 also adds the full-debug bit to basic.
      {"D_ALWAYS:2", 0, 0, 0, 0, 0, bit(0) | bit(10), bit(0)},
      // Separators "|, " in runs, names without regard to case.
      {"d_command|,D_NETWORK ,, d_pid", 0, 0, 0, 0, D_PID, bit(12) | bit(14), 0},
      {"D_ALL", 0, 0, 0, 0, D_PID | D_FDS | D_CAT, all, 0},
      {"D_ANY D_CATEGORY D_SUB_SECOND", 0, 0, 0, 0, D_CAT | D_SUB_SECOND, all, 0},
      {"D_FAILURE D_BACKTRACE D_IDENT", 0, 0, 0, 0, D_FAILURE | D_BACKTRACE | D_IDENT, bit(1), 0},
      // -D_ALL drops the header bits and every verbose bit, never a basic one.
      {"-D_ALL", 0, D_PID | D_FDS | D_CAT | D_TIMESTAMP, bit(3), all, D_TIMESTAMP, bit(3), 0},
      // -D_FULLDEBUG and D_FULLDEBUG:0 clear D_ALWAYS's verbose bit only.
      {"-D_FULLDEBUG", 0, 0, bit(0), bit(0) | bit(4), 0, bit(0), bit(4)},
      {"D_FULLDEBUG:0", 0, 0, bit(0), bit(0), 0, bit(0), 0},
      // The level wins over a leading '-': the category is set at level 2.
      {"-D_SECURITY:2", 0, 0, 0, 0, 0, bit(11), bit(11)},
      // Unknown names, lone signs and a non-digit level change nothing else.
      {"D_NOSUCH - + D_JOB:x", 0, 0, 0, 0, 0, bit(4), 0},
      // No text: flags' high bits go to the header, bit 10 copies basic.
      {nullptr, D_VERBOSE | D_PID, 0, bit(2) | bit(5), 0, D_PID, bit(2) | bit(5), bit(2) | bit(5)},
      // Index 10 is never selected from the table by its name.
      {"D_31 D_MATERIALIZE", 0, 0, 0, 0, 0, bit(31) | bit(30), 0},
  };
  for (const ParseCase& c : cases) {
    uint32_t header = c.header_in, basic = c.basic_in, verbose = c.verbose_in;
    parse_debug_flags(c.text, c.flags, &header, &basic, &verbose);
    const std::string label = c.text ? c.text : "(null)";
    EXPECT_EQ(header, c.header) << label;
    EXPECT_EQ(basic, c.basic) << label;
    EXPECT_EQ(verbose, c.verbose) << label;
  }
}

TEST(CategoryList, SetFlagsStartsFromAlwaysErrorStatus) {
  dprintf_set_flags(nullptr, 0);
  EXPECT_EQ(dprintf_header_flags, 0u);
  EXPECT_EQ(dprintf_basic_categories, 7u);
  EXPECT_EQ(dprintf_verbose_categories, 0u);

  // The flags' own category joins, made verbose with everything basic.
  set_debug_flags("D_PID", D_SECURITY | D_VERBOSE);
  EXPECT_EQ(dprintf_header_flags, D_PID);
  EXPECT_EQ(dprintf_basic_categories, 7u | bit(11));
  EXPECT_EQ(dprintf_verbose_categories, 7u | bit(11));
}

TEST(CategoryList, TextOfAnOutputIsTheInverse) {
  dprintf_verbose_categories = bit(0) | bit(11);
  EXPECT_EQ(debug_categories_text(bit(0) | bit(11), 0, true), "D_FULLDEBUG D_ALWAYS D_SECURITY");
  EXPECT_EQ(debug_categories_text(bit(0) | bit(11), 0, false), "D_ALWAYS D_SECURITY");
  EXPECT_EQ(debug_categories_text(bit(0) | bit(1) | bit(11), 0, true),
            "D_ALWAYS:2 D_ERROR D_SECURITY:2");
  EXPECT_EQ(debug_categories_text(0xFFFFFFFF, D_PID | D_FDS | D_CAT, false), "D_ALL");
  EXPECT_EQ(debug_categories_text(0xFFFFFFFF, D_PID, false), "D_ANY");
  // Bit 10 is never named on its own.
  EXPECT_EQ(debug_categories_text(bit(10) | bit(12), 0, false), "D_COMMAND");
}

}  // namespace
