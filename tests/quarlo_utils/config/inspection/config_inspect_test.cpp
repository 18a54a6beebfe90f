// Looking at a loaded configuration: definition lookup and origins, walks
// and name collections, the dump that reads back into the same table,
// statistics, the raw swap and the attributes a daemon publishes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/inspection/config_inspect.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/lookup/setting_gate.h"
#include "quarlo_utils/config/table/config_knob_table.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/Regex.h"
#include "tests/support/config_load_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/record_text.h"

namespace quarlo {
namespace config_inspect_test {
namespace {

// The names these tests read have no row in the table: rows without a type
// or default for them, as the readers' own tests need.
[[maybe_unused]] const bool test_rows_added =
    (quarlo::add_untyped_setting_rows_for_tests({"ZQ_A", "ZQ_B", "ZQ_DOC", "ZQ_MISSING", "ZQ_SET"}),
     true);

using quarlo_test::ConfigLoadWorld;
using quarlo_test::read_file;
using quarlo_test::write_file;

// Takes a copy of the names and their stored texts, so that the table before a reload can be
// compared with the one after it. Being a map, it ignores the order of the entries.
std::map<std::string, std::string> table_contents() {
  std::map<std::string, std::string> out;
  const KnobTable& table = config_knob_table();
  for (int i = 0; i < table.count; ++i) out[table.items[i].name] = table.items[i].text;
  return out;
}

// A pattern that does not compile is reported as a failure along with its text, but the test
// carries on with what was built.
Regex caseless(const char* text) {
  Regex pattern;
  const char* error = nullptr;
  int offset = 0;
  EXPECT_TRUE(pattern.compilePattern(MyString(text), &error, &offset, PCRE_CASELESS)) << text;
  return pattern;
}

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  // Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool logged(const quarlo_test::LogCapture& log, const std::string& text) {
  for (const std::string& line : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// In a child: the file may not grow past 1 KiB, far less than the dump.
// Exits 0 when the dump failed and removed what it had written.
[[noreturn]] void dump_under_size_limit(const std::string& dump) {
  // Without this, going past the limit would kill the child with a signal. Ignored, the write
  // fails with an error that the dump can handle.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 1024;
  setrlimit(RLIMIT_FSIZE, &limit);
  const int result = write_knob_table_file(dump.c_str(), KNOB_DUMP_EVERYTHING);
  // Leaves at once, without running the exit handlers inherited from the test process. Both
  // conditions are needed: the dump reported failure, and no partial file is left.
  _exit(result == -1 && access(dump.c_str(), F_OK) != 0 ? 0 : 1);
}

class ConfigInspect : public ::testing::Test {
 protected:
  // The record is process-wide and some tests turn it into a STARTD, so it goes back to TOOL after
  // every test.
  ~ConfigInspect() override { replace_mySubSystem("TOOL", SUBSYSTEM_TYPE_TOOL); }
  // Loads text as the global file, keeping metadata.
  std::string load(const std::string& text, unsigned options = CONFIG_KEEP_META) {
    const std::string path = world.use_global(text);
    EXPECT_TRUE(load_config(options));
    return path;
  }
  ConfigLoadWorld world;
};

// ---- Definition lookup

TEST_F(ConfigInspect, FindsDefinitionsInItsOwnOrder) {
  // MAX_JOBS_RUNNING is defined both with and without the SCHEDD prefix, so the cases can show
  // that the prefixed one wins when that subsystem is asked for, and that the plain one is used
  // otherwise.
  load("SCHEDD.MAX_JOBS_RUNNING = 7\nMAX_JOBS_RUNNING = 8\nMASTER.PLAIN = 1\nLOCAL.X = 2\n");
  struct Case {
    const char* name;
    const char* local_name;
    const char* subsystem;
    bool found;
    const char* name_used;
    const char* value;
  };
  const Case cases[] = {
      {"MAX_JOBS_RUNNING", "", "SCHEDD", true, "SCHEDD.MAX_JOBS_RUNNING", "7"},
      {"MAX_JOBS_RUNNING", nullptr, nullptr, true, "MAX_JOBS_RUNNING", "8"},
      {"X", "LOCAL", "SCHEDD", true, "LOCAL.X", "2"},
      {"IsSchedd", nullptr, "schedd", true, "SCHEDD.IsSchedd", "true"},
      // A dotted name through its set, and a plain compiled-in default.
      {"master.IsMaster", nullptr, nullptr, true, "MASTER.IsMaster", "true"},
      {"PID_SNAPSHOT_INTERVAL", nullptr, nullptr, true, "PID_SNAPSHOT_INTERVAL", "15"},
      // Unlike a lookup, the local name's compiled-in set is not consulted.
      {"IsSchedd", "SCHEDD", nullptr, true, "IsSchedd", "false"},
      {"NO_SUCH_KNOB_ANYWHERE", "LOCAL", "SCHEDD", false, "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + (c.subsystem ? c.subsystem : "-"));
    // Starts with junk so that a failed search must be seen to empty it.
    MyString used("stale");
    KnobIterator walk(config_knob_table(), 0);
    ASSERT_EQ(find_knob_definition(c.name, c.local_name, c.subsystem, used, walk), c.found);
    EXPECT_STREQ(used.c_str(), c.name_used);
    if (c.value) {
      EXPECT_STREQ(walk.value(), c.value);
    } else {
      // Not found: the walk is at its start.
      KnobIterator fresh(config_knob_table(), 0);
      EXPECT_STREQ(walk.key(), fresh.key());
    }
  }
}

TEST_F(ConfigInspect, DefinitionWalkGoesOnFromTheDefinition) {
  load("ZZ_FIRST = 1\nZZ_SECOND = 2\n");
  MyString used;
  // Restricted to the table, so the next entry is the other knob loaded here and not a compiled-in
  // default that sorts between them.
  KnobIterator walk(config_knob_table(), KNOB_WALK_TABLE_ONLY);
  ASSERT_TRUE(find_knob_definition("zz_first", nullptr, nullptr, used, walk));
  ASSERT_TRUE(walk.next());
  EXPECT_STREQ(walk.key(), "ZZ_SECOND");
}

// ---- Origins

TEST_F(ConfigInspect, OriginNamesFileLineAndTemplateUse) {
  // The world's first line plus ten: the use line is line 12.
  std::string text;
  // Each filler is named after the line it lands on, from 2 to 11.
  for (int i = 2; i <= 11; ++i) text += "FILLER_" + std::to_string(i) + " = x\n";
  const std::string path = load(text + "use ROLE:Execute\nPLAIN_KNOB = 1\n");

  MyString used;
  // Preset so that a lookup which forgot to set it would show.
  const char* default_text = "stale";
  const KnobMeta* meta = nullptr;
  const char* raw =
      lookup_knob_with_origin("DAEMON_LIST", nullptr, nullptr, used, &default_text, &meta);
  ASSERT_NE(raw, nullptr);
  // The knob's value comes from the template, while default_text reports the compiled-in value,
  // whatever the configuration says.
  EXPECT_NE(std::string(raw).find("STARTD"), std::string::npos);
  EXPECT_STREQ(default_text, default_knob_text_plain("DAEMON_LIST"));
  ASSERT_NE(meta, nullptr);
  MyString origin;
  EXPECT_STREQ(describe_knob_origin(*meta, origin),
               (path + ", line 12, use ROLE:Execute+0").c_str());

  // Passing null for the default text is allowed. The knob stands on the line after the template
  // use, and its origin no longer mentions the template.
  ASSERT_NE(lookup_knob_with_origin("PLAIN_KNOB", nullptr, nullptr, used, nullptr, &meta), nullptr);
  EXPECT_STREQ(describe_knob_origin(*meta, origin), (path + ", line 13").c_str());

  // A compiled-in default: its made-up record has no line and no template.
  ASSERT_NE(
      lookup_knob_with_origin("MAX_JOBS_RUNNING", nullptr, nullptr, used, &default_text, &meta),
      nullptr);
  EXPECT_STREQ(default_text, "10000");
  ASSERT_NE(meta, nullptr);
  EXPECT_STREQ(describe_knob_origin(*meta, origin), "<Default>");

  // default_text and meta still hold results from the lookup before, so the nulls below prove that
  // a failed lookup clears them.
  EXPECT_EQ(lookup_knob_with_origin("NO_SUCH_KNOB_ANYWHERE", nullptr, nullptr, used, &default_text,
                                    &meta),
            nullptr);
  EXPECT_STREQ(used.c_str(), "");
  EXPECT_EQ(default_text, nullptr);
  EXPECT_EQ(meta, nullptr);
}

TEST_F(ConfigInspect, SourceNamesAndSourceInfo) {
  const std::string path = load("A_KNOB = 1\n");
  EXPECT_STREQ(knob_source_name(KNOB_SOURCE_DEFAULT), "<Default>");
  EXPECT_EQ(knob_source_name(-1), nullptr);
  EXPECT_EQ(knob_source_name(100000), nullptr);

  MyString used;
  KnobIterator walk(config_knob_table(), 0);
  ASSERT_TRUE(find_knob_definition("A_KNOB", nullptr, nullptr, used, walk));
  // The nines make it visible whether each output is written.
  int uses = 9;
  int references = 9;
  int line = 9;
  MyString source;
  EXPECT_STREQ(knob_source_info(walk, &uses, &references, source, &line), "1");
  EXPECT_STREQ(source.c_str(), path.c_str());
  EXPECT_EQ(line, 2);
  // Finding a knob by walking to it does not count as using it.
  EXPECT_EQ(uses, 0);

  testing::internal::CaptureStdout();
  print_config_sources(stdout, "|");
  const std::string printed = testing::internal::GetCapturedStdout();
  // rfind with position 0 tests for a prefix: the four built-in sources are printed first, and
  // files that were loaded come after them.
  EXPECT_EQ(printed.rfind("<Detected>|<Default>|<Environment>|<Over>|", 0), 0u) << printed;
  EXPECT_NE(printed.find(path + "|"), std::string::npos) << printed;
}

TEST_F(ConfigInspect, SourceInfoWithoutMetadata) {
  // Loaded without the flag that keeps metadata, so the value is still found but the counts are
  // -1, the line is -2 and the source name is emptied.
  load("A_KNOB = 1\n", 0);
  MyString used;
  KnobIterator walk(config_knob_table(), 0);
  ASSERT_TRUE(find_knob_definition("A_KNOB", nullptr, nullptr, used, walk));
  int uses = 0, references = 0, line = 0;
  MyString source("stale");
  EXPECT_STREQ(knob_source_info(walk, &uses, &references, source, &line), "1");
  EXPECT_EQ(uses, -1);
  EXPECT_EQ(references, -1);
  EXPECT_EQ(line, -2);
  EXPECT_STREQ(source.c_str(), "");
}

// ---- Walks and collections

TEST_F(ConfigInspect, CollectsMatchingNamesOverTableAndDefaults) {
  load("ZQ_ONE = 1\nzq_two = 2\nMAX_JOBS_RUNNING = 5\n");
  std::vector<std::string> names{"kept"};
  // Names are added after those already in the list, and the result counts only the new ones. Each
  // keeps the spelling used in the file, although matching ignores case.
  EXPECT_EQ(collect_knob_names_matching(caseless("^zq_"), names), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "ZQ_ONE", "zq_two"}));

  // A name both set and compiled in is collected once.
  std::vector<std::string> jobs;
  collect_knob_names_matching(caseless("^MAX_JOBS_RUNNING$"), jobs);
  EXPECT_EQ(jobs, std::vector<std::string>{"MAX_JOBS_RUNNING"});

  ExtArray<const char*> pointers;
  EXPECT_EQ(collect_knob_names_matching_into(caseless("^(zq_one|IsSchedd)$"), pointers), 2);
  // getlast gives the index of the last element, so 1 means two names. Compiled-in and loaded
  // names come merged in one alphabetical order.
  ASSERT_EQ(pointers.getlast(), 1);
  EXPECT_STREQ(pointers[0], "IsSchedd");  // a compiled-in row
  EXPECT_STREQ(pointers[1], "ZQ_ONE");
  EXPECT_EQ(collect_knob_names_matching(caseless("^no_such_prefix_"), names), 0);
}

TEST_F(ConfigInspect, WalksStopWhenTheVisitorSaysSo) {
  load("ZQ_ONE = 1\nZQ_TWO = 2\nZQ_THREE = 3\n");
  struct Seen {
    std::vector<std::string> names;
    size_t stop_after;
  };
  // Captures nothing, so it can be passed as a plain function, with its state travelling through
  // the user pointer. It records the name first and then decides, so a limit of 2 stops the walk
  // on the second entry.
  auto visit = [](void* user, KnobIterator& walk) {
    auto* seen = static_cast<Seen*>(user);
    seen->names.push_back(walk.key());
    return seen->names.size() < seen->stop_after;
  };
  Seen all{{}, 1000000};
  EXPECT_TRUE(for_each_knob_matching(caseless("^ZQ_"), KNOB_WALK_TABLE_ONLY, visit, &all));
  // Walks go in name order and not in file order, which puts ZQ_THREE before ZQ_TWO.
  EXPECT_EQ(all.names, (std::vector<std::string>{"ZQ_ONE", "ZQ_THREE", "ZQ_TWO"}));

  Seen two{{}, 2};
  // False tells the caller that the visitor ended the walk early; a walk that runs to its end
  // returns true.
  EXPECT_FALSE(for_each_knob(0, visit, &two));
  EXPECT_EQ(two.names.size(), 2u);

  Seen table_only{{}, 1000000};
  EXPECT_TRUE(for_each_knob(KNOB_WALK_TABLE_ONLY, visit, &table_only));
  // With defaults left out, every table entry is visited exactly once.
  EXPECT_EQ(static_cast<int>(table_only.names.size()), config_knob_table().count);
}

// ---- The dump

TEST_F(ConfigInspect, DumpReadsBackIntoTheSameTable) {
  // Covers the two things hardest to write back: a reference that must stay unexpanded, and a
  // value of several lines that contains the word END on a line of its own.
  load(
      "ZQ_PLAIN = a $(ZQ_OTHER) b\nZQ_OTHER = 1\n"
      "ZQ_DOC @=EOT\nfirst line\nEND inside\nEND\n@EOT\n");
  ASSERT_EQ(config_lookup_raw("ZQ_DOC"), std::string("first line\nEND inside\nEND"));
  // Must be taken before the reload below, which fills the same table again.
  const std::map<std::string, std::string> before = table_contents();

  const std::string dump = world.dir / "dump.conf";
  ASSERT_EQ(write_knob_table_file(dump.c_str(), KNOB_DUMP_EVERYTHING), 0);
  const std::string text = read_file(dump);
  // The dump picks END1 as the tag, which differs from the END line inside the value.
  EXPECT_NE(text.find("ZQ_DOC @=END1\n"), std::string::npos) << text;

  // Makes the dump itself the configuration, so equal contents show that nothing was lost,
  // expanded or added.
  setenv("QUARLO_CONFIG", dump.c_str(), 1);
  ASSERT_TRUE(load_config(CONFIG_KEEP_META));
  EXPECT_EQ(table_contents(), before);
}

TEST_F(ConfigInspect, DumpLeavesOutDefaultsUnlessAskedForEverything) {
  // MAX_JOBS_RUNNING is set to the very value it has by default, so the short dump leaves it out
  // even though the file names it.
  load("MAX_JOBS_RUNNING = 10000\nZQ_SET = 1\n");
  const std::string dump = world.dir / "dump.conf";

  ASSERT_EQ(write_knob_table_file(dump.c_str(), 0), 0);
  std::string text = read_file(dump);
  // The leading line break ties the match to the start of a line, so a longer name that ends the
  // same way is not counted.
  EXPECT_EQ(occurrences(text, "\nMAX_JOBS_RUNNING = "), 0) << text;
  EXPECT_EQ(occurrences(text, "\nIsSchedd = "), 0);
  EXPECT_EQ(occurrences(text, "ZQ_SET = 1\n"), 1);

  ASSERT_EQ(write_knob_table_file(dump.c_str(), KNOB_DUMP_EVERYTHING), 0);
  text = read_file(dump);
  EXPECT_EQ(occurrences(text, "\nMAX_JOBS_RUNNING = 10000\n"), 1) << text;
  EXPECT_EQ(occurrences(text, "\nIsSchedd = false\n"), 1);
}

TEST_F(ConfigInspect, DumpCommentsSayWhereEachKnobCameFrom) {
  const std::string path = load("ZQ_SET = 1\n");
  // Set by code and not by a file, so its source is the built-in <Over>.
  insert_config_knob("ZQ_OVER", "2");
  const std::string dump = world.dir / "dump.conf";
  ASSERT_EQ(write_knob_table_file(dump.c_str(), KNOB_DUMP_EVERYTHING | KNOB_DUMP_ORIGINS), 0);
  const std::string text = read_file(dump);
  EXPECT_NE(text.find("ZQ_SET = 1\n # at: " + path + ", line 2\n"), std::string::npos) << text;
  // A default has no line, so its comment gives the row in the compiled-in table instead.
  const std::string row = std::to_string(default_knob_index("MAX_JOBS_RUNNING", nullptr));
  EXPECT_NE(text.find("MAX_JOBS_RUNNING = 10000\n # at: <Default>, item " + row + "\n"),
            std::string::npos);
  const KnobMeta* meta = nullptr;
  MyString used;
  ASSERT_NE(lookup_knob_with_origin("ZQ_OVER", nullptr, nullptr, used, nullptr, &meta), nullptr);
  // Takes the line from the metadata itself, so the test does not depend on which line an inserted
  // knob is given.
  const std::string over = meta->line >= 0 ? ", line " + std::to_string(meta->line) : "";
  EXPECT_NE(text.find("ZQ_OVER = 2\n # at: <Over>" + over + "\n"), std::string::npos);
  // An entry with neither a line nor a default row names its source alone.
  KnobTable& table = config_knob_table();
  // Edits the live metadata to force the case with no line. The second dump asks for origins only,
  // and the knob is still written because it is not a default.
  knob_meta_of(table, find_knob_item("ZQ_OVER", nullptr, table))->line = -1;
  ASSERT_EQ(write_knob_table_file(dump.c_str(), KNOB_DUMP_ORIGINS), 0);
  EXPECT_NE(read_file(dump).find("ZQ_OVER = 2\n # at: <Over>\n"), std::string::npos);
}

TEST_F(ConfigInspect, DumpThatCannotBeWrittenFails) {
  load("ZQ_SET = 1\n");
  // Must exist before the failing calls so that their messages are captured.
  quarlo_test::LogCapture log;
  // This device opens normally but refuses data with a "no space" error. The text is buffered, so
  // the failure comes out when the file is closed.
  EXPECT_EQ(write_knob_table_file("/dev/full", KNOB_DUMP_EVERYTHING), -1);
  EXPECT_TRUE(logged(log, "Error closing new configuration file /dev/full."));
  EXPECT_EQ(access("/dev/full", F_OK), 0);  // a device is never removed

  // Fails one step earlier than the device does: the directory is missing, so the file cannot even
  // be created, and the message is a different one.
  const std::string missing = world.dir / "no/such/dir.conf";
  EXPECT_EQ(write_knob_table_file(missing.c_str(), 0), -1);
  EXPECT_TRUE(logged(log, "Failed to create configuration file " + missing + "."));
}

TEST_F(ConfigInspect, DumpCutShortByTheFileSizeLimitLeavesNoFile) {
  load("ZQ_SET = 1\n");
  const std::string dump = world.dir / "dump.conf";
  // The size limit stays in the child process and cannot affect later tests.
  EXPECT_EXIT(dump_under_size_limit(dump), ::testing::ExitedWithCode(0), "");
}

// ---- Statistics

TEST_F(ConfigInspect, StatisticsWithMetadata) {
  load("ZQ_A = 1\nZQ_B = $(ZQ_A)\n");
  // Reading ZQ_B counts as a use of it, and expanding its value counts as a reference to ZQ_A. The
  // second read touches a knob that exists only as a default.
  OwnedCString b(config_string("ZQ_B"));
  OwnedCString limit(config_string("MAX_JOBS_RUNNING"));
  KnobTableStats stats{};
  const int uses = knob_table_stats(stats);
  const KnobTable& table = config_knob_table();
  EXPECT_EQ(stats.knobs, table.count);
  EXPECT_EQ(stats.sorted, table.sorted_count);
  EXPECT_EQ(stats.sources, static_cast<int>(table.source_names.size()));
  // With metadata an entry counts as 36 bytes, against 16 without it, and each source adds 8. Ten
  // knobs from five sources would give 360 + 40 = 400.
  EXPECT_EQ(stats.table_bytes, table.count * 36 + 8 * stats.sources);
  int free_bytes = 0;
  EXPECT_EQ(stats.string_bytes, table.strings.usage(nullptr, &free_bytes));
  EXPECT_GT(stats.string_bytes, 0);
  // Spare space is what the string pool has left plus the table slots allocated but not filled, at
  // the same 36 bytes each.
  EXPECT_EQ(stats.spare_bytes, free_bytes + (table.capacity - table.count) * 36);
  // Only lower bounds are checked, so other lookups made along the way do not break the test.
  EXPECT_GE(uses, 2);
  EXPECT_GE(stats.used_knobs, 2);        // ZQ_B and the compiled-in MAX_JOBS_RUNNING
  EXPECT_GE(stats.referenced_knobs, 3);  // and ZQ_A, referenced by ZQ_B
}

TEST_F(ConfigInspect, StatisticsWithoutMetadata) {
  load("ZQ_A = 1\n", 0);
  // A knob is read here too, yet without metadata there is nowhere to count it, so the counters
  // report -1 and not 0.
  OwnedCString a(config_string("ZQ_A"));
  KnobTableStats stats{};
  EXPECT_EQ(knob_table_stats(stats), -1);
  EXPECT_EQ(stats.used_knobs, -1);
  EXPECT_EQ(stats.referenced_knobs, -1);
  EXPECT_EQ(stats.table_bytes, config_knob_table().count * 16 + 8 * stats.sources);
}

// ---- The raw swap

TEST_F(ConfigInspect, SwapOverridesAndPutsBack) {
  load("ZQ_SET = old\n");
  // Static because the table keeps the pointer it is given and does not copy the text; the string
  // has to outlive its time in the table.
  static const char kNew[] = "new";
  const char* previous = config_swap_raw_value("zq_set", kNew);
  EXPECT_STREQ(previous, "old");
  // Compares addresses, which shows that the table now points at kNew itself.
  EXPECT_EQ(config_lookup_raw("ZQ_SET"), kNew);
  // Putting the old pointer back works because the swap did not release the text it replaced. The
  // caller gets its own pointer returned.
  EXPECT_EQ(config_swap_raw_value("ZQ_SET", previous), kNew);
  EXPECT_STREQ(config_lookup_raw("ZQ_SET"), "old");

  // Missing without a value: nothing is created.
  EXPECT_EQ(config_swap_raw_value("ZQ_MISSING", nullptr), nullptr);
  EXPECT_FALSE(config_is_set_raw("ZQ_MISSING"));

  // Missing with a value: created empty, then overridden; swapping the empty
  // text back leaves an empty item, which reads as not set.
  const char* empty = config_swap_raw_value("ZQ_MISSING", kNew);
  // Non-null tells this case from the one above: an item was created, and its empty text is the
  // previous value to swap back later.
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  OwnedCString now(config_string("ZQ_MISSING"));
  EXPECT_STREQ(now.get(), "new");
  EXPECT_EQ(config_swap_raw_value("ZQ_MISSING", empty), kNew);
  // The raw test sees that the item exists, while config_string treats its empty value as unset
  // and returns null.
  EXPECT_TRUE(config_is_set_raw("ZQ_MISSING"));
  EXPECT_EQ(OwnedCString(config_string("ZQ_MISSING")).get(), nullptr);
}

// ---- Publishing

TEST_F(ConfigInspect, PublishesConfiguredAttributes) {
  // The lists are looked up under the subsystem's name, so the record must be a STARTD for the
  // STARTD_ lists to be read.
  replace_mySubSystem("STARTD", SUBSYSTEM_TYPE_STARTD);
  // One knob for each outcome: Word is an unquoted word, Broken does not parse, Number is fine and
  // comes from the EXPRS list, and Unset is listed but never defined.
  load(
      "STARTD_ATTRS = Word, Broken\nSTARTD_EXPRS = Number\nSYSTEM_STARTD_ATTRS = Unset\n"
      "Word = Elsewhere\nBroken = 1 +\nNumber = 4\n");
  quarlo_test::LogCapture log;
  jovalin::Jovalin record;
  publish_config_attrs(&record, nullptr);

  const jovalin::ExprTree* word = record.LookupOwnExpr("Word");
  ASSERT_NE(word, nullptr);
  // Without quotes the value parses as a reference to another attribute and not as a string, and
  // it is published like that.
  EXPECT_EQ(word->NodeKind(), jovalin::ExprTree::AttrRefNode);
  EXPECT_EQ(recordtest::text_of(word), "Elsewhere");
  EXPECT_EQ(recordtest::text_of(record.LookupOwnExpr("Number")), "4");
  // A value that does not parse is logged and left out, and the rest are still published. A listed
  // name with no value is left out too.
  EXPECT_EQ(record.LookupOwnExpr("Broken"), nullptr);
  EXPECT_EQ(record.LookupOwnExpr("Unset"), nullptr);
  EXPECT_TRUE(logged(log,
                     "CONFIGURATION PROBLEM: Failed to insert Jovalin attribute Broken = 1 +.  "
                     "The most common reason for this is that you forgot to quote a string "
                     "value in the list of attributes being added to the STARTD ad."));
  // These two are added although no list names them.
  EXPECT_NE(record.LookupOwnExpr("QuarloVersion"), nullptr);
  EXPECT_NE(record.LookupOwnExpr("QuarloPlatform"), nullptr);
}

TEST_F(ConfigInspect, PublishesPrefixedAndLocalNameForms) {
  replace_mySubSystem("STARTD", SUBSYSTEM_TYPE_STARTD);
  // Shared has both a plain and a prefixed value, Own only a plain one and Expr only a prefixed
  // one, so each way of finding a value is covered.
  load(
      "STARTD_ATTRS = Shared\nP_STARTD_ATTRS = Own\nP_STARTD_EXPRS = Expr\n"
      "Shared = 1\nP_Shared = 2\nOwn = 3\nP_Expr = 5\n"
      "L_STARTD_ATTRS = Local\nL_Local = 6\n");
  jovalin::Jovalin record;
  publish_config_attrs(&record, "P");
  EXPECT_EQ(recordtest::text_of(record.LookupOwnExpr("Shared")), "2");  // P_Shared wins
  // Own is listed under P but has no P_Own, so the plain value is used.
  EXPECT_EQ(recordtest::text_of(record.LookupOwnExpr("Own")), "3");
  EXPECT_EQ(recordtest::text_of(record.LookupOwnExpr("Expr")), "5");
  // No local name is set yet, so the lists that start with L are not read.
  EXPECT_EQ(record.LookupOwnExpr("Local"), nullptr);

  // Without a prefix, the local name stands in.
  get_mySubSystem()->assignLocalName("L");
  jovalin::Jovalin local;
  publish_config_attrs(&local, nullptr);
  EXPECT_EQ(recordtest::text_of(local.LookupOwnExpr("Local")), "6");
  // There is no L_Shared, so this falls back to the plain 1, where the prefix P gave 2.
  EXPECT_EQ(recordtest::text_of(local.LookupOwnExpr("Shared")), "1");

  publish_config_attrs(nullptr, "P");  // no record: nothing happens
}

}  // namespace
}  // namespace config_inspect_test
}  // namespace quarlo
