/*
 * Tests the knob table underneath the setting readers: storing, looking up, sorting, walking and
 * counting. Items and their metadata sit in parallel arrays, with a sorted part in front and an
 * unsorted tail of recent inserts behind it; lookups must be right in both parts and metadata must
 * move with its item. Compiled-in defaults are attached separately and answer behind the items.
 * Tests that index items or metas directly rely on new items being appended in insertion order
 * until a sort or merge moves them.
 */
#include "quarlo_utils/config/table/knob_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/config/table/knob_iterator.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {
namespace knob_table_test {
namespace {

// Gives each test a fresh table with metadata, plus one source and one context that put and get
// share. Changing a context field therefore affects the inserts and lookups that follow. TearDown
// resets the process table as well, since one test writes to it.
class KnobTableTest : public ::testing::Test {
 protected:
  void SetUp() override { init_knob_table(table, KNOB_TABLE_KEEP_META); }
  void TearDown() override { reset_config_knob_table(); }

  // The line goes into the shared source first, because the insert copies its position from there
  // into the item's metadata.
  void put(const char* name, const char* value, int line = 0) {
    source.line = line;
    insert_knob(name, value, table, source, context, false);
  }
  const char* get(const char* name) { return lookup_knob(name, table, context); }

  KnobTable table;
  KnobSource source;
  KnobLookupContext context;
};

TEST_F(KnobTableTest, LookupOrderLocalNameThenSubsystemThenPlain) {
  context.local_name = "L";
  context.subsystem = "S";
  put("A", "plain");
  EXPECT_STREQ(get("a"), "plain");
  put("s.a", "subsystem");
  EXPECT_STREQ(get("A"), "subsystem");
  put("L.A", "local");
  EXPECT_STREQ(get("A"), "local");
  // Taking the names away one by one uncovers the next item in the order; the stored items
  // themselves do not change.
  context.local_name = nullptr;
  EXPECT_STREQ(get("A"), "subsystem");
  context.subsystem = nullptr;
  EXPECT_STREQ(get("A"), "plain");
  EXPECT_EQ(get("B"), nullptr);
}

TEST_F(KnobTableTest, CompiledInDefaultsAnswerBehindTheItems) {
  attach_default_knobs(table, false);
  // 'X.Y' missing from the table is row Y of default set X.
  EXPECT_STREQ(get("SCHEDD.IsSchedd"), "true");
  // The plain row says false and the row in the SCHEDD set says true, so the prefix decides which
  // is read.
  EXPECT_STREQ(get("IsSchedd"), "false");
  // A per-subsystem default beats a plain item.
  put("ENABLE_JOVALIN_CACHING", "maybe");
  context.subsystem = "MASTER";
  EXPECT_STREQ(get("ENABLE_JOVALIN_CACHING"), "false");
  context.subsystem = "STARTD";
  // STARTD has no row of its own for this knob, so the plain item answers again.
  EXPECT_STREQ(get("ENABLE_JOVALIN_CACHING"), "maybe");
  // A row without a value answers nothing; no_defaults switches them off.
  EXPECT_EQ(get("ACCOUNTANT_HOST"), nullptr);
  context.no_defaults = true;
  EXPECT_EQ(get("IsSchedd"), nullptr);
}

TEST_F(KnobTableTest, RecordModeReadsPrefixedAttributes) {
  jovalin::Jovalin record;
  ASSERT_TRUE(record.InsertExprCString("Word", "\"bar\""));
  ASSERT_TRUE(record.InsertExprCString("Sum", "1 + 2"));
  context.record_mode = true;
  context.record = &record;
  context.attribute_prefix = "MY.";
  // A string attribute comes back without its quotes, while another expression comes back as its
  // text, unevaluated: "1 + 2", not 3.
  EXPECT_STREQ(get("my.Word"), "bar");
  EXPECT_STREQ(get("MY.Sum"), "1 + 2");
  EXPECT_EQ(get("Word"), nullptr);
  EXPECT_EQ(get("MY.Missing"), nullptr);
  // The record and prefix stay in the context, but they are ignored once the mode is off.
  context.record_mode = false;
  EXPECT_EQ(get("MY.Word"), nullptr);
}

TEST_F(KnobTableTest, FallsBackToTheProcessTable) {
  KnobSource over;
  // Items of the process table are stored under its own lookup context, not the fixture's.
  KnobLookupContext process_context = config_default_lookup_context();
  insert_knob("GLOBAL_ONLY", "from process", config_knob_table(), over, process_context, false);
  insert_knob("GLOBAL_EMPTY", "", config_knob_table(), over, process_context, false);
  EXPECT_EQ(get("GLOBAL_ONLY"), nullptr);
  context.fall_back_to_config = true;
  EXPECT_STREQ(get("GLOBAL_ONLY"), "from process");
  // An empty value in the process table reads as null, just like a missing name.
  EXPECT_EQ(get("GLOBAL_EMPTY"), nullptr);
  // The process table carries the compiled-in defaults.
  EXPECT_STREQ(get("COLLECTOR_PORT"), "9618");
}

TEST_F(KnobTableTest, StoringTheDefaultAddsNothingButIsRememberedOtherwise) {
  attach_default_knobs(table, false);
  put("COLLECTOR_PORT", "9618");
  // The value equals the compiled-in default, so no item is needed for the lookup to give 9618.
  EXPECT_EQ(table.count, 0);
  EXPECT_STREQ(get("COLLECTOR_PORT"), "9618");

  // A prefixed name stands for the default only through its tail: stored,
  // marked, and sharing the compiled-in text.
  put("SCHEDD.COLLECTOR_PORT", "9618");
  ASSERT_EQ(table.count, 1);
  EXPECT_TRUE(table.metas[0].bits & KNOB_EQUALS_DEFAULT);
  // Compares addresses, not characters: the item points at the compiled-in text instead of a copy.
  EXPECT_EQ(table.items[0].text, default_knob_text_plain("COLLECTOR_PORT"));

  // Stored on request, under the compiled-in name when it is spelled alike.
  table.option_bits |= KNOB_TABLE_STORE_DEFAULTS;
  put("COLLECTOR_PORT", "9618");
  ASSERT_EQ(table.count, 2);
  EXPECT_EQ(table.items[1].name, default_knob_rows[table.metas[1].default_index].name);
  EXPECT_TRUE(table.metas[1].bits & KNOB_EQUALS_DEFAULT);

  // A path knob equal but for separators and case.
  put("BIN", "$(release_DIR)\\BIN");
  // The three items are still in insertion order, so BIN is at index 2.
  ASSERT_EQ(table.count, 3);
  EXPECT_TRUE(table.metas[2].bits & KNOB_EQUALS_DEFAULT);
  put("BIN", "$(RELEASE_DIR)/bin2");
  // Replacing the value must also clear the mark, or the item would still pass for the default.
  EXPECT_FALSE(table.metas[2].bits & KNOB_EQUALS_DEFAULT);
}

TEST(KnobDefaultEquality, ComparesLikeTheDefaultsDo) {
  const struct {
    const char* default_text;
    const char* value;
    bool is_path;
    bool equal;
  } cases[] = {
      {nullptr, nullptr, false, true},    {nullptr, "x", false, false},
      {"x", nullptr, false, false},       {"abc", "abc", false, true},
      {"abc", "ABC", false, false},       {"abc", "ABC", true, true},
      {"True", "TRUE", false, true},      {"false", "False", false, true},
      {"C:/a/B", "c:\\A\\b", true, true}, {"C:/a/B", "c:\\A\\b", false, false},
      {"/a/b", "/a/b/", true, false},     {"/a/b", "/a/c", true, false},
  };
  // True and false match in any letter case, other text must match exactly unless it is a path.
  // Paths ignore case and treat both slashes alike, but a trailing slash still makes a difference.
  for (const auto& c : cases) {
    EXPECT_EQ(value_equals_default(c.default_text, c.value, c.is_path), c.equal)
        << (c.default_text ? c.default_text : "(null)") << " / " << (c.value ? c.value : "(null)");
  }
}

TEST_F(KnobTableTest, ReplacingKeepsOneItemAndUnchangedTextKeepsItsStorage) {
  put("A", "1", 3);
  const char* first = table.items[0].text;
  put("a", "1", 7);
  ASSERT_EQ(table.count, 1);
  // Storing the same text again keeps the old pointer valid and updates just the metadata, here
  // the line from 3 to 7.
  EXPECT_EQ(table.items[0].text, first);
  EXPECT_EQ(table.metas[0].line, 7);
  // The reference to A is replaced by its previous value 1 before the store, so the item does not
  // refer to itself.
  put("A", "$(A) 2\nthree");
  EXPECT_STREQ(get("A"), "1 2\nthree");
  EXPECT_TRUE(table.metas[0].bits & KNOB_MULTILINE);
}

TEST_F(KnobTableTest, SourcesStartAfterTheFourFixedNames) {
  KnobSource added;
  added.line = 99;
  // The fixed names hold indexes 0 to 3, so the first added source gets 4. Adding also resets the
  // position fields, which is why line starts at 99 here and must end as 0.
  EXPECT_EQ(add_knob_source("/etc/quarlo.conf", table, added), 4);
  EXPECT_EQ(added.source, 4);
  EXPECT_EQ(added.line, 0);
  EXPECT_EQ(added.template_index, -1);
  EXPECT_EQ(added.template_line, -2);
  EXPECT_FALSE(added.internal || added.command);
  ASSERT_EQ(table.source_names.size(), 5u);
  const std::vector<std::string> names(table.source_names.begin(), table.source_names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"<Detected>", "<Default>", "<Environment>", "<Over>",
                                             "/etc/quarlo.conf"}));
  EXPECT_EQ(add_knob_source("second", table, added), 5);
}

// Walks the whole table and returns how often the name came up, with the number of entries visited
// in total. The key must match the name in its exact spelling.
int times_visited(KnobTable& table, int walk_bits, const char* name, int* total) {
  KnobIterator walk(table, walk_bits);
  int seen = 0;
  *total = 0;
  for (; !walk.at_end(); walk.next()) {
    ++*total;
    if (std::string(walk.key()) == name) ++seen;
  }
  return seen;
}

TEST_F(KnobTableTest, WalkMergesTableAndDefaultsInOrder) {
  attach_default_knobs(table, true);
  put("COLLECTOR_PORT", "1234");
  put("ZZ_NOT_A_DEFAULT", "z");
  // The order check below needs the two items sorted, since they are merged with the ordered
  // defaults.
  sort_knob_table(table);
  int total = 0;
  EXPECT_EQ(times_visited(table, 0, "COLLECTOR_PORT", &total), 1);
  // COLLECTOR_PORT stands in both places but is visited once, so just ZZ_NOT_A_DEFAULT adds to the
  // defaults. Keeping duplicates adds one more, and walking the table alone leaves the two stored
  // items.
  EXPECT_EQ(total, kDefaultKnobCount + 1);
  EXPECT_EQ(times_visited(table, KNOB_WALK_KEEP_DUPLICATES, "COLLECTOR_PORT", &total), 2);
  EXPECT_EQ(total, kDefaultKnobCount + 2);
  EXPECT_EQ(times_visited(table, KNOB_WALK_TABLE_ONLY, "COLLECTOR_PORT", &total), 1);
  EXPECT_EQ(total, 2);

  KnobIterator walk(table, 0);
  std::string previous;
  for (; !walk.at_end(); walk.next()) {
    if (std::string(walk.key()) == "COLLECTOR_PORT") {
      EXPECT_STREQ(walk.value(), "1234");
      // The stored item must win over the default of the same name, with its own metadata.
      EXPECT_FALSE(walk.metadata()->bits & KNOB_FROM_DEFAULTS);
    }
    if (std::string(walk.key()) == "ABORT_ON_EXCEPTION") {
      const KnobMeta* meta = walk.metadata();
      // An entry from the defaults has no stored metadata of its own in the table, yet the walk
      // reports bits, source and line for it.
      EXPECT_EQ(meta->bits, KNOB_INTERNAL | KNOB_FROM_DEFAULTS);
      EXPECT_EQ(meta->source, KNOB_SOURCE_DEFAULT);
      EXPECT_EQ(meta->line, -2);
      EXPECT_STREQ(walk.value(), "false");
    }
    if (!previous.empty()) {
      // Strictly ascending without regard to case, which also rules out a name visited twice.
      EXPECT_LT(stricmp_ascii(previous.c_str(), walk.key()), 0) << walk.key();
    }
    previous = walk.key();
  }
}

TEST_F(KnobTableTest, CountersFollowCountBitsAndSaturate) {
  attach_default_knobs(table, true);
  put("A", "1");
  context.count_bits = KNOB_COUNT_USE;
  get("A");
  context.count_bits = KNOB_COUNT_REFERENCE;
  get("A");
  context.count_bits = KNOB_COUNT_USE | KNOB_COUNT_REFERENCE;
  get("A");
  // Three lookups counted use, reference, then both, so each counter stands at 2.
  EXPECT_EQ(knob_use_count("A", table), 2);
  EXPECT_EQ(knob_reference_count("a", table), 2);
  EXPECT_EQ(increment_knob_use_count("A", table), 3);
  EXPECT_EQ(reset_knob_counters("A", table), 0);
  EXPECT_EQ(knob_use_count("A", table), 0);

  // Three more lookups from one below the maximum must stop at the maximum instead of wrapping
  // round.
  table.metas[0].uses = KNOB_COUNTER_MAX - 1;
  for (int i = 0; i < 3; ++i) get("A");
  EXPECT_EQ(knob_use_count("A", table), KNOB_COUNTER_MAX);
  EXPECT_EQ(increment_knob_use_count("A", table), KNOB_COUNTER_MAX);

  // Defaults count on the main row, a per-subsystem one included.
  context.subsystem = "SCHEDD";
  get("IsSchedd");
  get("COLLECTOR_PORT");
  const auto counters_of = [this](const char* name) {
    const DefaultKnobRow* row = default_knob_main_row(name);
    // The counters run parallel to the default rows, so the row's offset from the first row is its
    // index.
    return table.default_view->counters[row - default_knob_rows];
  };
  EXPECT_EQ(counters_of("IsSchedd").uses, 1);
  EXPECT_EQ(counters_of("IsSchedd").references, 1);
  EXPECT_EQ(counters_of("COLLECTOR_PORT").uses, 1);

  // -1 means there is no counter to read, which is different from a count of 0.
  EXPECT_EQ(knob_use_count("MISSING", table), -1);
  // This table never went through init_knob_table, so it stores items but keeps no metadata.
  KnobTable bare;
  insert_knob("A", "1", bare, source, context, false);
  EXPECT_EQ(bare.metas, nullptr);
  EXPECT_EQ(knob_use_count("A", bare), -1);
  EXPECT_EQ(increment_knob_use_count("A", bare), -1);
}

TEST_F(KnobTableTest, FortyThousandKnobsKeepTheirMetadataThroughSorting) {
  constexpr int kKnobs = 40000;
  std::vector<int> order(kKnobs);
  for (int i = 0; i < kKnobs; ++i) order[i] = i;
  // A fixed seed gives the same order on each run, so a failure can be repeated.
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  // Sorted now and then, as loads do, so the unsorted tail stays short.
  for (size_t n = 0; n < order.size(); ++n) {
    const int i = order[n];
    const std::string name = "K" + std::to_string(i);
    // Lines start at 70000, beyond what 16 bits can hold, so a narrower field would show up as a
    // wrong line.
    put(name.c_str(), std::to_string(i * 3).c_str(), 70000 + i);
    if (n % 1000 == 999) sort_knob_table(table);
  }
  ASSERT_EQ(table.count, kKnobs);
  sort_knob_table(table);
  EXPECT_EQ(table.sorted_count, kKnobs);
  for (int i = 0; i < kKnobs; ++i) {
    // After a sort, position must equal the index at which the metadata now sits.
    ASSERT_EQ(table.metas[i].position, i);
    const int n = std::stoi(table.items[i].name + 1);
    ASSERT_EQ(table.metas[i].line, 70000 + n) << table.items[i].name;
    if (i > 0) {
      ASSERT_LT(std::string(table.items[i - 1].name), std::string(table.items[i].name));
    }
  }
  // Lookups stay right with an unsorted tail after the sort.
  put("K123", "changed");
  put("NEW_ONE", "n");
  put("AAA", "first");
  // K123 was replaced in place, so just the two new names add to the count. They stay in the tail,
  // and sorted_count does not move.
  EXPECT_EQ(table.count, kKnobs + 2);
  EXPECT_EQ(table.sorted_count, kKnobs);
  for (int i = 0; i < kKnobs; i += 997) {
    const std::string name = "k" + std::to_string(i);
    EXPECT_STREQ(get(name.c_str()), i == 123 ? "changed" : std::to_string(i * 3).c_str());
  }
  EXPECT_STREQ(get("K123"), "changed");
  EXPECT_STREQ(get("new_one"), "n");
  EXPECT_STREQ(get("AAA"), "first");
  // The highest stored number is 39999.
  EXPECT_EQ(get("K40000"), nullptr);
}

TEST_F(KnobTableTest, InsertsKeepTheUnsortedTailShort) {
  // One large source with no sort between its lines: the tail is merged in
  // as it grows, with every item's metadata kept beside it.
  constexpr int kKnobs = 20000;
  std::vector<int> order(kKnobs);
  for (int i = 0; i < kKnobs; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(11));
  int longest_tail = 0;
  for (const int i : order) {
    put(("T" + std::to_string(i)).c_str(), std::to_string(i).c_str(), i);
    // Measured after each insert, so a tail that grew long and was merged later still counts.
    longest_tail = std::max(longest_tail, table.count - table.sorted_count);
  }
  EXPECT_LE(longest_tail, 150);  // about the square root of 20000
  EXPECT_GT(table.sorted_count, kKnobs - 150);
  // Stops at sorted_count, because the tail behind it is in insertion order.
  for (int i = 0; i < table.sorted_count; ++i) {
    ASSERT_EQ(table.metas[i].position, i);
    ASSERT_EQ(std::to_string(table.metas[i].line), table.items[i].name + 1);
    if (i > 0) {
      ASSERT_LT(stricmp_ascii(table.items[i - 1].name, table.items[i].name), 0);
    }
  }
  // Goes through the whole number range, so names in the sorted part and in the tail are both
  // looked up.
  for (int i = 0; i < kKnobs; i += 7) {
    ASSERT_STREQ(get(("t" + std::to_string(i)).c_str()), std::to_string(i).c_str());
  }
}

TEST_F(KnobTableTest, PrefixedKeysAreFoundWhereverMergesMovedThem) {
  // Dotted knobs among many, stored in a shuffled order so that the merges
  // of the unsorted tail move each of them several times.
  constexpr int kKnobs = 6000;
  std::vector<int> order(kKnobs);
  for (int i = 0; i < kKnobs; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(110));
  for (const int i : order) {
    // Each tenth number gets the prefix: 10 is stored as Schedd.P10, 11 as P11.
    const std::string name = (i % 10 == 0 ? "Schedd.P" : "P") + std::to_string(i);
    put(name.c_str(), std::to_string(i).c_str());
  }
  context.subsystem = "SCHEDD";
  for (int i = 0; i < kKnobs; i += 7) {
    // The same short name must find either form: p70 through the subsystem, p77 as a plain item.
    const std::string name = "p" + std::to_string(i);
    ASSERT_STREQ(get(name.c_str()), std::to_string(i).c_str()) << name;
  }
  // A dotted key is only ever the whole 'prefix.name': no part of it alone.
  ASSERT_NE(find_knob_item("p10", "schedd", table), nullptr);
  EXPECT_STREQ(find_knob_item("p10", "schedd", table)->text, "10");
  // Prefix and name are joined by a dot, so this asks for SCHEDD.P.10, which is not stored.
  EXPECT_EQ(find_knob_item("10", "SCHEDD.P", table), nullptr);
  EXPECT_EQ(find_knob_item("P10", "SCHED", table), nullptr);
  EXPECT_EQ(find_knob_item("P10", nullptr, table), nullptr);
  EXPECT_EQ(find_knob_item("SCHEDD.P", nullptr, table), nullptr);
  // Without a subsystem the prefixed item is out of reach, while the plain P11 still answers.
  context.subsystem = nullptr;
  EXPECT_EQ(get("p10"), nullptr);
  EXPECT_STREQ(get("p11"), "11");
}

TEST(KnobKeyComparison, ComparesPrefixedNamesWithoutBuildingThem) {
  // The result has the sign of a comparison between the key and prefix, separator and name taken
  // as one string, ignoring case.
  EXPECT_EQ(compare_knob_key("Schedd.Name", "SCHEDD", "name", '.'), 0);
  EXPECT_LT(compare_knob_key("SCHEDD.A", "SCHEDD", "B", '.'), 0);
  EXPECT_GT(compare_knob_key("SCHEDD.B", "SCHEDD", "A", '.'), 0);
  // The separator must match too: an underscore is not a dot.
  EXPECT_NE(compare_knob_key("SCHEDD_A", "SCHEDD", "A", '.'), 0);
  EXPECT_NE(compare_knob_key("SCHED", "SCHEDD", "A", '.'), 0);
  // A null prefix leaves out the separator as well, so A is compared with b directly.
  EXPECT_LT(compare_knob_key("A", nullptr, "b", '.'), 0);
  // Letters compare as lower case, so '_' sorts before them.
  EXPECT_LT(compare_knob_key("A_", nullptr, "AB", '.'), 0);
}

}  // namespace
}  // namespace knob_table_test
}  // namespace quarlo
