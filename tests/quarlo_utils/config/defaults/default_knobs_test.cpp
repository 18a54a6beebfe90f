/*
 * Pins down the compiled-in default settings, the template rows grouped by category, and the index
 * that maps setting names to rows. Table tests come first and check order and counts; lookup tests
 * then go from a name, plain or dotted, to a row and compare row addresses as well as texts.
 * Reader tests turn a row's value record into numbers and ranges, partly over a small hand-built
 * table that holds values too large for an int. Expected counts, texts and limits are written as
 * literals, so a change to the default settings can need a matching change here.
 */
#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/defaults/setting_index.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quarlo_utils/strings/ascii_compare.h"

namespace {

using namespace quarlo;

// Dereferences the value record, so a row whose value is null must be skipped before this is
// called. The mask drops the other flag bits, such as the ranged one, and leaves the bare type
// code.
int type_of(const DefaultKnobRow& row) { return row.value->flags & DEFAULT_KNOB_TYPE_MASK; }

// Strict order also rules out duplicates: the comparison folds case, so two names that differ only
// in case compare equal and fail. A table of zero or one row passes without a comparison.
void expect_strictly_increasing(const DefaultKnobRow* rows, int count, const std::string& what) {
  for (int i = 1; i < count; ++i) {
    EXPECT_LT(stricmp_ascii(rows[i - 1].name, rows[i].name), 0)
        << what << ": " << rows[i - 1].name << " before " << rows[i].name;
  }
}

TEST(DefaultKnobTables, EveryTableIsSortedAndCounted) {
  int count = 0;
  const DefaultKnobRow* rows = default_knob_table(&count);
  // An assertion that aborts the test, because the loops below index rows by this count.
  ASSERT_EQ(count, kDefaultKnobCount);
  expect_strictly_increasing(rows, count, "main table");

  int ranged = 0, doubles = 0, int64s = 0, without_value = 0;
  for (int i = 0; i < count; ++i) {
    // A row may exist without a value record. It is counted and skipped here because the checks
    // below dereference the record.
    if (!rows[i].value) {
      ++without_value;
      continue;
    }
    // The comparison yields 0 or 1, so adding it counts the rows that have the flag; the two lines
    // after it count types the same way.
    ranged += (rows[i].value->flags & DEFAULT_KNOB_RANGED) != 0;
    doubles += type_of(rows[i]) == DEFAULT_KNOB_DOUBLE;
    int64s += type_of(rows[i]) == DEFAULT_KNOB_INT64;
    // No type code is larger than DEFAULT_KNOB_INT64, so a stray bit inside the type mask that
    // made a larger code shows up here.
    EXPECT_LE(type_of(rows[i]), DEFAULT_KNOB_INT64) << rows[i].name;
    EXPECT_NE(rows[i].value->text, nullptr) << rows[i].name;
  }
  // Exact totals over the main table: adding or removing a ranged, double or 64-bit default means
  // changing the matching number here.
  EXPECT_EQ(ranged, 122);
  EXPECT_EQ(doubles, 9);
  EXPECT_EQ(int64s, 7);
  EXPECT_GT(without_value, 0);

  // Letters fold to lower case, so '_' (0x5F) sorts before every letter.
  EXPECT_LT(default_knob_index("ALL_DEBUG", nullptr),
            default_knob_index("ALLOW_ADMIN_COMMANDS", nullptr));

  for (int s = 0; s < kDefaultKnobSetCount; ++s) {
    const DefaultKnobTableSet& set = default_knob_sets[s];
    // The sets themselves are sorted by name without case, and the first one has no predecessor to
    // compare with.
    if (s > 0) {
      EXPECT_LT(stricmp_ascii(default_knob_sets[s - 1].name, set.name), 0) << set.name;
    }
    EXPECT_GT(set.count, 0) << set.name;
    expect_strictly_increasing(set.rows, set.count, set.name);
  }

  expect_strictly_increasing(metaknob_rows, kMetaknobCount, "templates");
  const struct {
    const char* name;
    int count;
  } categories[] = {{"EXPERIMENTAL", 6}, {"FEATURE", 25}, {"POLICY", 13},
                    {"ROLE", 7},         {"SECURITY", 7}, {"UPGRADE", 5}};
  // Aborts on a mismatch because the loop reads categories[c], which has six entries.
  ASSERT_EQ(kMetaknobCategoryCount, 6);
  // Position in the flat template table, carried across categories and never reset. EXPERIMENTAL
  // takes rows 0 to 5, FEATURE 6 to 30, POLICY 31 to 43, and so on.
  int flat = 0;
  for (int c = 0; c < kMetaknobCategoryCount; ++c) {
    const DefaultKnobTableSet& category = metaknob_categories[c];
    EXPECT_STREQ(category.name, categories[c].name);
    EXPECT_EQ(category.count, categories[c].count) << category.name;
    expect_strictly_increasing(category.rows, category.count, category.name);
    for (int r = 0; r < category.count; ++r, ++flat) {
      // The flat rows run through the categories in the same order and
      // share their value records.
      const std::string joined = std::string(category.name) + ":" + category.rows[r].name;
      EXPECT_STREQ(metaknob_rows[flat].name, joined.c_str());
      // Compares addresses, not texts: a copy of the value with equal content would fail.
      EXPECT_EQ(metaknob_rows[flat].value, category.rows[r].value);
      EXPECT_EQ(metaknob_rows[flat].value->flags, 0) << joined;
    }
  }
  // 6 + 25 + 13 + 7 + 7 + 5 = 63, so the categories cover the flat table without a gap or a
  // leftover row.
  EXPECT_EQ(flat, 63);
}

// A subsystem set is consulted before the main table when the subsystem is passed as an argument,
// but a prefix inside the name itself limits the lookup to that set. Thus PID_SNAPSHOT_INTERVAL
// with MASTER gives MASTER's "60", while NOSUCHSET.ABORT_ON_EXCEPTION finds nothing although the
// main table has ABORT_ON_EXCEPTION.
TEST(DefaultKnobLookups, SubsystemSetsDottedNamesAndIndexes) {
  struct RowCase {
    const char* name;
    // NULL asks the main table alone. Text from the first dot on is ignored, so "MASTER.anything"
    // selects the MASTER set.
    const char* subsystem;
    const char* text;  // NULL: no row
  } rows[] = {
      {"IsSchedd", "SCHEDD", "true"},
      {"IsSchedd", "STARTD", "false"},
      {"IsSchedd", nullptr, "false"},
      {"isschedd", "schedd", "true"},
      {"ENABLE_JOVALIN_CACHING", "MASTER", "false"},
      {"ENABLE_JOVALIN_CACHING", "SCHEDD", "true"},
      {"PID_SNAPSHOT_INTERVAL", "MASTER", "60"},
      {"PID_SNAPSHOT_INTERVAL", "MASTER.anything", "60"},
      {"STARTD.IsStartd", nullptr, "true"},
      {"NOSUCHSET.ABORT_ON_EXCEPTION", nullptr, nullptr},
      {"NO_SUCH_KNOB", nullptr, nullptr},
  };
  for (const RowCase& c : rows) {
    SCOPED_TRACE(std::string(c.name) + " / " + (c.subsystem ? c.subsystem : "(none)"));
    const DefaultKnobRow* row = default_knob_row(c.name, c.subsystem);
    // A case that expects no row ends here, since the checks after it need a row to read.
    if (!c.text) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->value->text, c.text);
  }
  // Both routes must return the same row object, not merely equal text.
  EXPECT_EQ(default_knob_row_plain("STARTD.IsStartd"), default_knob_set_row("STARTD", "IsStartd"));
  EXPECT_EQ(default_knob_row_plain("NOSUCHSET.ABORT_ON_EXCEPTION"), nullptr);
  EXPECT_STREQ(default_knob_text_plain("STARTD.IsStartd"), "true");
  // The dotted form does not fall back: STARTD has no such row, and the main table's "false", read
  // on the next line, is not used in its place.
  EXPECT_EQ(default_knob_text_plain("STARTD.ABORT_ON_EXCEPTION"), nullptr);
  EXPECT_STREQ(default_knob_text_plain("ABORT_ON_EXCEPTION"), "false");

  // Every one of the 24 sets is found by its name, in any case.
  const char* const set_names[] = {
      "AP_NORTHEAST_1", "AP_NORTHEAST_2", "AP_SOUTH_1",   "AP_SOUTHEAST_1", "AP_SOUTHEAST_2",
      "CA_CENTRAL_1",   "COLLECTOR",      "EU_CENTRAL_1", "EU_NORTH_1",     "EU_WEST_1",
      "EU_WEST_2",      "EU_WEST_3",      "MASTER",       "NEGOTIATOR",     "SA_EAST_1",
      "SCHEDD",         "SHADOW",         "STARTD",       "STARTER",        "TOOL",
      "US_EAST_1",      "US_EAST_2",      "US_WEST_1",    "US_WEST_2"};
  for (const char* name : set_names) {
    int set_count = 0;
    const DefaultKnobRow* set_rows = default_knob_set_rows(nullptr, name, &set_count);
    ASSERT_NE(set_rows, nullptr) << name;
    EXPECT_GE(set_count, 1) << name;
    // Passing the main table's own rows explicitly has the same effect as passing nullptr.
    EXPECT_EQ(default_knob_set_rows(default_knob_rows, name, &set_count), set_rows);
    // Builds a name such as "master.x", which tests two rules at once: set names match in any
    // case, and the dot ends the set name. The cast to unsigned char is needed because tolower is
    // undefined for negative char values.
    const std::string lower = [&] {
      std::string s = name;
      for (char& ch : s) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      return s + ".x";
    }();
    EXPECT_EQ(default_knob_set_rows(nullptr, lower.c_str(), nullptr), set_rows) << lower;
  }
  // AP_SOUTH_1 and AP_SOUTHEAST_1 share their first eight characters, so a search that compared
  // only a common start could confuse them.
  for (const char* region : {"AP_SOUTH_1", "AP_SOUTHEAST_1", "US_EAST_1"}) {
    EXPECT_NE(default_knob_set_row(region, "BASTEL_DEFAULT_ODI_IMAGE_ID"), nullptr) << region;
    EXPECT_NE(
        default_knob_row_plain((std::string(region) + ".BASTEL_DEFAULT_ODI_IMAGE_ID").c_str()),
        nullptr);
  }
  // Starts at a nonzero value so that the reset to 0 can be seen. Sets belong to the compiled-in
  // main table; a lookup through any other row array finds none.
  int other_count = 7;
  const DefaultKnobRow other_view[] = {{"X", nullptr}};
  EXPECT_EQ(default_knob_set_rows(other_view, "MASTER", &other_count), nullptr);
  EXPECT_EQ(other_count, 0);
  EXPECT_EQ(default_knob_set_rows(nullptr, "NOSUCHSET", nullptr), nullptr);

  // Stays null if no set has exactly this name; the text check below would then fail, since a null
  // set finds nothing.
  const DefaultKnobTableSet* master = nullptr;
  for (const DefaultKnobTableSet& set : default_knob_sets) {
    if (strcmp(set.name, "MASTER") == 0) master = &set;
  }
  // Searches one set only. IsSchedd has a row in the main table, yet the MASTER set answers null
  // for it.
  EXPECT_STREQ(default_set_find_text(master, "pid_snapshot_interval"), "60");
  EXPECT_EQ(default_set_find_text(master, "IsSchedd"), nullptr);
  EXPECT_EQ(default_set_find_row(nullptr, "IsMaster"), nullptr);

  // A marker value: a name without a dot must overwrite it with null rather than leave it alone.
  const char* after_dot = "unchanged";
  const int spool = default_knob_index("SPOOL", &after_dot);
  ASSERT_GE(spool, 0);
  EXPECT_EQ(after_dot, nullptr);
  // Held in a variable because the result is compared as a pointer into this same string: "FOO."
  // is four characters, so the name starts at dotted + 4. FOO is no known set, but an index lookup
  // drops the prefix and searches the main table regardless.
  const char* dotted = "FOO.SPOOL";
  EXPECT_EQ(default_knob_index(dotted, &after_dot), spool);
  EXPECT_EQ(after_dot, dotted + 4);
  EXPECT_EQ(default_knob_index("FOO.NO_SUCH_KNOB", &after_dot), -1);
  EXPECT_STREQ(default_knob_name_at(spool), "SPOOL");
  // The stored text comes back as written, with the $(LOCAL_DIR) reference unexpanded.
  EXPECT_STREQ(default_knob_text_at(spool), "$(LOCAL_DIR)/spool");
  EXPECT_TRUE(default_knob_is_path_at(spool));
  EXPECT_EQ(default_knob_type_at(spool), DEFAULT_KNOB_STRING);
  // Positions outside 0 to kDefaultKnobCount - 1 are answered, not rejected: null for name and
  // text, false for the path flag and 0 for the type.
  EXPECT_EQ(default_knob_name_at(-1), nullptr);
  EXPECT_EQ(default_knob_name_at(kDefaultKnobCount), nullptr);
  EXPECT_STREQ(default_knob_name_at(0), "ABORT_ON_EXCEPTION");
  EXPECT_STREQ(default_knob_name_at(kDefaultKnobCount - 1), "XEN_SCRIPT");
  EXPECT_EQ(default_knob_text_at(kDefaultKnobCount), nullptr);
  EXPECT_FALSE(default_knob_is_path_at(kDefaultKnobCount));
  EXPECT_EQ(default_knob_type_at(-5), 0);
}

// Round trip over every row: its name, in upper and in lower case, must lead back to the address
// of that same row, which catches a search that misses an end of the table or lands on a
// neighbour.
TEST(DefaultKnobLookups, EveryCompiledRowAndSetIsFoundInEitherCase) {
  const DefaultKnobTables& tables = compiled_default_knobs();
  for (int i = 0; i < tables.count; ++i) {
    std::string upper = tables.rows[i].name;
    std::string lower = upper;
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(default_knob_main_row(tables, upper.c_str()), &tables.rows[i]) << upper;
    ASSERT_EQ(default_knob_main_row(tables, lower.c_str()), &tables.rows[i]) << lower;
  }
  for (int s = 0; s < tables.set_count; ++s) {
    const DefaultKnobTableSet& set = tables.sets[s];
    for (int r = 0; r < set.count; ++r) {
      const std::string dotted = std::string(set.name) + "." + set.rows[r].name;
      // The same row is reached by set plus name and by the joined dotted name, for example SCHEDD
      // with IsSchedd and SCHEDD.IsSchedd.
      EXPECT_EQ(default_knob_set_row(tables, set.name, set.rows[r].name), &set.rows[r]) << dotted;
      EXPECT_EQ(default_knob_row_plain(tables, dotted.c_str()), &set.rows[r]) << dotted;
    }
  }
  // Near misses: a longer or shorter name, a set name running into another.
  for (const char* name : {"NETWORK_INTERFACEX", "NETWORK_INTERFAC", "", "_", "SCHEDDX.IsSchedd"}) {
    EXPECT_EQ(default_knob_main_row(tables, name), nullptr) << name;
  }
  // A set name must match up to its end or a dot, so SCHEDDX does not select SCHEDD.
  EXPECT_EQ(default_knob_set_row(tables, "SCHEDDX", "IsSchedd"), nullptr);
  // The set argument is cut at the dot; the IsStartd part has no influence on which row is found.
  EXPECT_EQ(default_knob_set_row(tables, "SCHEDD.IsStartd", "IsSchedd"),
            default_knob_set_row(tables, "schedd", "ISSCHEDD"));
}

// A known name with no value record: the index finds it, but the readers treat it as having
// nothing to read.
TEST(DefaultKnobLookups, RowWithoutValue) {
  const int index = default_knob_index("LOCAL_CONFIG_FILE", nullptr);
  ASSERT_GE(index, 0);
  // By name the missing value gives -1, while by position, three lines below, the type is 0. The
  // -1 is also the answer for an unknown name, so only the index tells the two situations apart.
  EXPECT_EQ(default_knob_type("LOCAL_CONFIG_FILE", nullptr), -1);
  EXPECT_EQ(default_knob_text("LOCAL_CONFIG_FILE", nullptr), nullptr);
  EXPECT_EQ(default_knob_text_at(index), nullptr);
  EXPECT_EQ(default_knob_type_at(index), 0);
  EXPECT_FALSE(default_knob_is_path_at(index));
  // Starts true so that the reader must clear it; the returned 0 alone could be a real setting.
  bool found = true;
  EXPECT_EQ(default_knob_int("LOCAL_CONFIG_FILE", nullptr, &found, nullptr, nullptr), 0);
  EXPECT_FALSE(found);
  int min = 1, max = 2;
  EXPECT_EQ(default_knob_int_range("LOCAL_CONFIG_FILE", &min, &max), -1);
  EXPECT_EQ(default_knob_type("NO_SUCH_KNOB", nullptr), -1);
}

// A table of the tests' own, for values the compiled-in table does not have.
constexpr DefaultKnobInt64Value big = {{"3000000000", DEFAULT_KNOB_INT64}, INT64_C(3000000000)};
constexpr DefaultKnobInt64Value low = {{"-3000000000", DEFAULT_KNOB_INT64}, INT64_C(-3000000000)};
// The lower limit lies below INT_MIN and the upper limit fits an int, so narrowing this range has
// to change one end and keep the other.
constexpr DefaultKnobRangedInt64Value wide = {
    {"5", DEFAULT_KNOB_INT64 | DEFAULT_KNOB_RANGED}, 5, {INT64_C(-5000000000), INT64_C(10)}};
constexpr DefaultKnobInt64Value small = {{"7", DEFAULT_KNOB_INT64}, 7};
constexpr DefaultKnobDoubleValue plain_double = {{"2.5", DEFAULT_KNOB_DOUBLE}, 2.5};
// Has a value record but a null text, unlike a row whose value pointer itself is null.
constexpr DefaultKnobValue no_text = {nullptr, DEFAULT_KNOB_STRING};
constexpr DefaultKnobBoolValue yes = {{"true", DEFAULT_KNOB_BOOL}, true};
// Sorted by name, as the searches need, and some checks below use positions: BIG is 0, SMALL is 4
// and WIDE is 5. Each pointer goes to the head of a larger record, so the flags in the head must
// agree with the record type around it.
constexpr DefaultKnobRow own_rows[] = {
    {"BIG", &big.head},    {"DOUBLE", &plain_double.head}, {"LOW", &low.head},
    {"NO_TEXT", &no_text}, {"SMALL", &small.head},         {"WIDE", &wide.head},
};
// Reuses the name SMALL with another type, so a result shows whether the set or the main table
// answered.
constexpr DefaultKnobRow own_set_rows[] = {{"SMALL", &yes.head}};
constexpr DefaultKnobTableSet own_sets[] = {{"MINE", own_set_rows, 1}};
// The counts 6 and 1 are written by hand and must follow the lengths of the two arrays.
constexpr DefaultKnobTables own_tables = {own_rows, 6, own_sets, 1};

TEST(DefaultKnobReaders, Int64ClampAndLowBitsOverATableArgument) {
  // Two ways to fit a 64-bit value into an int. For 3000000000, clamping gives INT_MAX, while
  // keeping the low 32 bits gives 3000000000 - 4294967296 = -1294967296; for -3000000000 they give
  // INT_MIN and 1294967296.
  struct Case {
    const char* name;
    int clamped;
    bool truncated;
    int raw;
  } cases[] = {
      {"BIG", INT_MAX, true, static_cast<int>(static_cast<uint32_t>(INT64_C(3000000000)))},
      {"LOW", INT_MIN, true, static_cast<int>(static_cast<uint32_t>(INT64_C(-3000000000)))},
      {"SMALL", 7, false, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each flag starts opposite to an answer it must receive: truncated is true, so SMALL passes
    // only if the reader writes false.
    bool found = false, is_int64 = false, truncated = true;
    EXPECT_EQ(default_knob_int(own_tables, c.name, nullptr, &found, &is_int64, &truncated),
              c.clamped);
    EXPECT_TRUE(found);
    EXPECT_TRUE(is_int64);
    EXPECT_EQ(truncated, c.truncated);
    EXPECT_EQ(default_knob_int_raw(own_tables, c.name, nullptr, &found), c.raw);
    EXPECT_TRUE(found);
  }
  bool found = false;
  // Exact comparison works because a double holds every integer of this size without rounding.
  EXPECT_EQ(default_knob_double(own_tables, "BIG", nullptr, &found), 3000000000.0);
  EXPECT_TRUE(found);
  // The set's boolean wins over the main table's 7 and reads as the integer 1. The two optional
  // output pointers may be null.
  EXPECT_EQ(default_knob_int(own_tables, "SMALL", "MINE", &found, nullptr, nullptr), 1);
  // A null text still counts as a value, so the result is 0 and not the -1 of a row without a
  // value record.
  EXPECT_EQ(default_knob_type(own_tables, "NO_TEXT", nullptr), 0);
  EXPECT_EQ(default_knob_type(own_tables, "SMALL", "MINE"), DEFAULT_KNOB_BOOL);

  int min = 0, max = 0;
  // The range readers return 0 on success and -1 on failure. Here -5000000000 is clamped to
  // INT_MIN and 10 is kept.
  ASSERT_EQ(default_knob_int_range(own_tables, "WIDE", &min, &max), 0);
  EXPECT_EQ(min, INT_MIN);
  EXPECT_EQ(max, 10);
  int64_t min64 = 0, max64 = 0;
  ASSERT_EQ(default_knob_int64_range(own_tables, "WIDE", &min64, &max64), 0);
  EXPECT_EQ(min64, INT64_C(-5000000000));
  EXPECT_EQ(max64, 10);
  // With no stored range, the limits are those of the type asked for: the full int64_t here and
  // the full int in the next call.
  ASSERT_EQ(default_knob_int64_range(own_tables, "BIG", &min64, &max64), 0);
  EXPECT_EQ(min64, INT64_MIN);
  EXPECT_EQ(max64, INT64_MAX);
  ASSERT_EQ(default_knob_int_range(own_tables, "BIG", &min, &max), 0);
  EXPECT_EQ(min, INT_MIN);
  EXPECT_EQ(max, INT_MAX);

  double dmin = 0, dmax = 0;
  ASSERT_EQ(default_knob_double_range(own_tables, "DOUBLE", &dmin, &dmax), 0);
  // DBL_MIN is the smallest positive normal double, not the most negative one, so the lower limit
  // is above zero.
  EXPECT_EQ(dmin, DBL_MIN);
  EXPECT_EQ(dmax, DBL_MAX);
  EXPECT_LT(0.0, dmin) << "0.0 lies outside the unranged double range";

  const DefaultKnobIntRange* ir = nullptr;
  const DefaultKnobDoubleRange* dr = nullptr;
  const DefaultKnobInt64Range* lr = nullptr;
  // Position 5 is WIDE. The return value names the type of the range, and only the pointer for
  // that type is set; an unranged row returns 0 and clears the pointer left by the previous call.
  EXPECT_EQ(default_knob_range_at(own_tables, 5, &ir, &dr, &lr), DEFAULT_KNOB_INT64);
  ASSERT_NE(lr, nullptr);
  EXPECT_EQ(lr->min, INT64_C(-5000000000));
  EXPECT_EQ(ir, nullptr);
  EXPECT_EQ(default_knob_range_at(own_tables, 0, &ir, &dr, &lr), 0);
  EXPECT_EQ(lr, nullptr);
  EXPECT_EQ(default_knob_index(own_tables, "x.SMALL", nullptr), 4);
}

// Covers ranges taken from stored limits, ranges filled in from the type, and the -1 for a reader
// that does not suit the setting.
TEST(DefaultKnobReaders, RangesOfTheCompiledTable) {
  int min = 0, max = 0;
  ASSERT_EQ(default_knob_int_range("COLLECTOR_PORT", &min, &max), 0);
  EXPECT_EQ(min, 0);
  EXPECT_EQ(max, 65535);
  ASSERT_EQ(default_knob_int_range("PID_SNAPSHOT_INTERVAL", &min, &max), 0);
  EXPECT_EQ(min, INT_MIN);
  EXPECT_EQ(max, INT_MAX);
  EXPECT_EQ(default_knob_int_range("SPOOL", &min, &max), -1);
  EXPECT_EQ(default_knob_int_range("RLB_POLLING_TIMESLICE", &min, &max), -1);

  int64_t min64 = 0, max64 = 0;
  ASSERT_EQ(default_knob_int64_range("EVENT_LOG_MAX_SIZE", &min64, &max64), 0);
  EXPECT_EQ(min64, INT64_MIN);
  EXPECT_EQ(max64, INT64_MAX);
  ASSERT_EQ(default_knob_int64_range("TCP_KEEPALIVE_INTERVAL", &min64, &max64), 0);
  EXPECT_EQ(min64, -1);
  EXPECT_EQ(max64, INT_MAX);

  double dmin = 0, dmax = 0;
  ASSERT_EQ(default_knob_double_range("MASTER_BACKOFF_FACTOR", &dmin, &dmax), 0);
  EXPECT_EQ(dmin, DBL_MIN);
  EXPECT_EQ(dmax, DBL_MAX);
  ASSERT_EQ(default_knob_double_range("PRIORITY_HALFLIFE", &dmin, &dmax), 0);
  EXPECT_EQ(dmin, 1e-05);
  EXPECT_EQ(dmax, DBL_MAX);
  EXPECT_EQ(default_knob_double_range("COLLECTOR_PORT", &dmin, &dmax), -1);

  const DefaultKnobIntRange* ir = nullptr;
  const DefaultKnobDoubleRange* dr = nullptr;
  const DefaultKnobInt64Range* lr = nullptr;
  EXPECT_EQ(default_knob_range_at(default_knob_index("COLLECTOR_PORT", nullptr), &ir, &dr, &lr),
            DEFAULT_KNOB_INT);
  ASSERT_NE(ir, nullptr);
  EXPECT_EQ(ir->max, 65535);
  EXPECT_EQ(default_knob_range_at(default_knob_index("GROUP_QUOTA_ROUND_ROBIN_RATE", nullptr), &ir,
                                  &dr, &lr),
            DEFAULT_KNOB_DOUBLE);
  // ir still held the COLLECTOR_PORT range before this call, so null here proves that the outputs
  // for other types are cleared.
  EXPECT_EQ(ir, nullptr);
  ASSERT_NE(dr, nullptr);
  EXPECT_EQ(dr->min, 1.0);
  EXPECT_EQ(dr->max, 1e100);
  EXPECT_EQ(
      default_knob_range_at(default_knob_index("PID_SNAPSHOT_INTERVAL", nullptr), &ir, &dr, &lr),
      0);
  EXPECT_EQ(dr, nullptr);

  bool ranged = false;
  EXPECT_EQ(default_knob_type_ranged("COLLECTOR_PORT", nullptr, &ranged), DEFAULT_KNOB_INT);
  EXPECT_TRUE(ranged);
  EXPECT_EQ(default_knob_type_ranged("PID_SNAPSHOT_INTERVAL", "MASTER", &ranged), DEFAULT_KNOB_INT);
  // The flag was true after the call before, so the reader must write false and not merely leave
  // it unset.
  EXPECT_FALSE(ranged);
}

TEST(DefaultKnobReaders, ForEachWalksInOrderAndStops) {
  // Carries the state of the walk through the void pointer, since the callback captures nothing.
  struct Walk {
    int seen = 0;
    int with_value = 0;
    std::string last;
  } walk;
  const int result = for_each_default_knob(
      [](const DefaultKnobInfo& info, void* user) {
        auto* w = static_cast<Walk*>(user);
        ++w->seen;
        if (info.has_value) ++w->with_value;
        // A row without a value must report null text and type 0. Otherwise the -1 stops the walk
        // and becomes its result, which fails the check for 0 below.
        if (!info.has_value && (info.text || info.type != 0)) return -1;
        w->last = info.name;
        return 0;
      },
      &walk);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(walk.seen, kDefaultKnobCount);
  EXPECT_EQ(walk.last, "XEN_SCRIPT");
  // Any nonzero return ends the walk and is handed back unchanged, so 42 shows that ARCH was
  // reached.
  EXPECT_EQ(for_each_default_knob([](const DefaultKnobInfo& info,
                                     void*) { return strcmp(info.name, "ARCH") == 0 ? 42 : 0; },
                                  nullptr),
            42);
}

// Template names have the form CATEGORY:Name. A category lookup reads only the part before the
// colon, while an index lookup takes the two parts separately.
TEST(Metaknobs, CategoriesAndIndexes) {
  const DefaultKnobTableSet* security = metaknob_category("security:strong");
  ASSERT_NE(security, nullptr);
  EXPECT_STREQ(security->name, "SECURITY");
  EXPECT_EQ(metaknob_category("Feature"), metaknob_category("FEATURE:GPUs"));
  EXPECT_EQ(metaknob_category("NOSUCH:x"), nullptr);
  EXPECT_STREQ(default_set_find_text(security, "strong"),
               "SEC_DEFAULT_ENCRYPTION=required\nSEC_DEFAULT_INTEGRITY=required\n"
               "SEC_DEFAULT_AUTHENTICATION=required");

  const int personal = metaknob_index("role", "personal");
  ASSERT_GE(personal, 0);
  EXPECT_STREQ(metaknob_at(personal)->name, "ROLE:Personal");
  EXPECT_EQ(metaknob_index("ROLE", "NoSuchRole"), -1);
  // Gluing the parts together would spell ROLE:Personal, so the category has to end exactly at the
  // colon. The next check rejects a name that is only the beginning of another.
  EXPECT_EQ(metaknob_index("ROL", "E:Personal"), -1);
  EXPECT_EQ(metaknob_index("ROLE", "Person"), -1);
  // With 63 rows the last valid position is 62.
  EXPECT_EQ(metaknob_at(63), nullptr);
  EXPECT_EQ(metaknob_at(-1), nullptr);
  // Splits each flat name at its first colon and expects the two parts to lead back to the same
  // position.
  for (int i = 0; i < kMetaknobCount; ++i) {
    const std::string name = metaknob_at(i)->name;
    const size_t colon = name.find(':');
    EXPECT_EQ(metaknob_index(name.substr(0, colon).c_str(), name.substr(colon + 1).c_str()), i);
  }
}

// The setting index answers a name with its own row, else the row of the
// pattern that stands for it over the word lists (the most fixed text where
// two do), without case; no pattern stands for a name outside its list, so
// a name nobody reads finds nothing.
TEST(SettingIndex, ANameFindsItsRowAndNothingElseDoes) {
  const struct {
    const char* name;
    const char* row;  // nullptr: none
  } cases[] = {
      {"MAX_JOBS_RUNNING", "MAX_JOBS_RUNNING"},
      {"max_jobs_running", "MAX_JOBS_RUNNING"},
      {"MAX_TESTD_LOG", "MAX_<LOG>_LOG"},
      {"max_testd_log", "MAX_<LOG>_LOG"},
      {"MAX_SCHEDD_AUDIT_LOG", "MAX_<LOG>_LOG"},
      {"MAX_NUM_TESTD_LOG", "MAX_NUM_<LOG>_LOG"},
      {"TESTD_DEBUG_WAIT", "<SUBSYS>_DEBUG_WAIT"},
      {"TESTD_DEBUG", "<SUBSYS>_DEBUG"},
      {"SEC_READ_SESSION_DURATION", "SEC_<LEVEL>_SESSION_DURATION"},
      {"LOCAL.MAX_TESTD_LOG", "MAX_<LOG>_LOG"},
      {"JOVALIN_USER_MAPFILE_Mine", "JOVALIN_USER_MAPFILE_<NAME>"},
      {"TESTD", "<SUBSYS>"},
      // Names the old patterns took for any word.
      {"MAX__LOG", nullptr},
      {"NO_SUCH_KNOB_ANYWHERE", nullptr},
      {"PELLIMAR_CA_FILE", nullptr},
      {"SEC_NOSUCHLEVEL_SESSION_DURATION", nullptr},
      {"MAX_A.B_LOG", nullptr},
      {"JOVALIN_USER_MAPFILE_", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop, so every lookup starts with a zeroed entry and nothing is carried
    // over from the case before.
    SettingIndexEntry scratch{};
    const SettingIndexEntry* entry = setting_index_find(c.name, &scratch);
    if (!c.row) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->row->name, c.row);
  }
  // A null name is answered with null, even with no scratch entry to write to.
  EXPECT_EQ(setting_index_find(nullptr, nullptr), nullptr);
  SettingIndexEntry scratch{};
  const SettingIndexEntry* timeout = setting_index_find("TESTD_NOT_RESPONDING_TIMEOUT", &scratch);
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->row->value->flags & DEFAULT_KNOB_TYPE_MASK, DEFAULT_KNOB_INT);
  // The cast holds only for a record that has an int range behind its head; the type code checked
  // above tells int from the other types, not whether a range is present.
  EXPECT_EQ(reinterpret_cast<const DefaultKnobRangedIntValue*>(timeout->row->value)->range.min, 1);
}

// The index is laid out by the generator with its own copy of the name
// hash: every main row is found at its own position, so the two hashes
// agree.
TEST(SettingIndex, EveryMainRowIsFoundWhereItStands) {
  for (int i = 0; i < kDefaultKnobCount; ++i) {
    SettingIndexEntry scratch{};
    const SettingIndexEntry* entry = setting_index_find(default_knob_rows[i].name, &scratch);
    ASSERT_NE(entry, nullptr) << default_knob_rows[i].name;
    // The entry refers to the row in the main table itself, and main_index must give that row's
    // position.
    EXPECT_EQ(entry->row, &default_knob_rows[i]);
    EXPECT_EQ(entry->main_index, i);
  }
}

}  // namespace
