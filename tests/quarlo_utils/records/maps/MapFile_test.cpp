#include "quarlo_utils/records/maps/MapFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quarlo_utils/files/opening/line_source.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quarlo {
namespace {

using quarlo_test::LogCapture;
using quarlo_test::TempDir;
using quarlo_test::write_file;

// Keeps whole lines in the order they were logged, so comparing the result with a full vector also
// fails on an extra, missing or reordered error. Lines without the text ERROR are dropped and
// cannot disturb a test.
std::vector<std::string> errors_of(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    if (line.find("ERROR") != std::string::npos) out.push_back(line);
  }
  return out;
}

// Parses with includes allowed. The default path is no real file; it is the name that the expected
// error texts quote.
int parse_text(MapFile& map, const std::string& text, bool assume_hash,
               const char* path = "test.map") {
  // The source takes a mutable pointer, so the const text is copied first. The copy is declared
  // before the source and therefore outlives it.
  std::string copy = text;
  MyStringCharSource source(copy.data(), false);
  return map.parseCanonicalMap(source, path, assume_hash, true);
}

// The answer of a lookup, "<none>" when nothing matched.
std::string lookup(const MapFile& map, const char* method, const char* principal) {
  MyString out;
  // Zero is the answer for a match. The method may be null, which one table case uses to check
  // that it simply finds nothing.
  if (map.mapPrincipal(method, principal, out) != 0) return "<none>";
  return out.c_str();
}

std::string dump_text(const MapFile& map) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  map.dump(out);
  // open_memstream settles the buffer pointer and size on a flush or close, so the stream is
  // closed before either is read.
  fclose(out);
  std::string text(buffer, size);
  // The memory stream's buffer belongs to the caller once the stream is closed and has to be
  // released with free.
  free(buffer);
  return text;
}

struct Lookup {
  const char* method;
  const char* principal;
  const char* expected;
};

// One map text with everything expected of it. The lookups run after the whole text is parsed, and
// errors is the complete list, so an empty one asserts that no error was logged. With assume_hash
// a plain principal is a literal and /.../ marks a regex.
struct MapCase {
  const char* what;
  const char* text;
  bool assume_hash;
  std::vector<Lookup> lookups;
  std::vector<std::string> errors;
};

TEST(MapFileTest, ParsesAndLooksUpAsTheLinesSay) {
  const std::vector<MapCase> cases = {
      {"first match wins; a regex line starts a new literal run",
       "M alice bob\nM /al.*/ carol\nM alice dave\n",
       true,
       {{"M", "alice", "bob"}, {"M", "alfred", "carol"}, {"M", "bert", "<none>"}},
       {}},
      {"the first canonical name of a repeated principal stays",
       "M alice bob\nM alice eve\n",
       true,
       {{"M", "alice", "bob"}},
       {}},
      {"a bad pattern leaves the literal run open",
       "M alice bob\nM /a(/ x\nM carl dan\n",
       true,
       {{"M", "carl", "dan"}, {"M", "alice", "bob"}},
       {"ERROR: Error compiling expression 'a(' -- missing ).  this entry will be ignored."}},
      {"a line without canonical name is reported and skipped",
       "M alice\nM bob carl\n",
       true,
       {{"M", "bob", "carl"}, {"M", "alice", "<none>"}},
       {"ERROR: Error parsing line 1 of test.map.  (Method=M) (Principal=alice) (Canon=) "
        "Skipping to next line."}},
      {"methods ignore case, literals do not",
       "M alice bob\n",
       true,
       {{"m", "alice", "bob"}, {"M", "Alice", "<none>"}, {nullptr, "alice", "<none>"}},
       {}},
      {"groups substitute; a group beyond the last stays",
       "M /^(\\w+)-(\\w+)$/ \\2_\\1\\3\n",
       true,
       {{"M", "a-b", "b_a\\3"}},
       {}},
      {"after a literal match only \\0 is replaced",
       "M alice x\\0y\\1\n",
       true,
       {{"M", "alice", "xalicey\\1"}},
       {}},
      {"a backslash pair is copied whole, so the digit after it is a group",
       "M alice x\\\\\\0\n",
       true,
       {{"M", "alice", "x\\\\alice"}},
       {}},
      {"a literal hit after a regex miss has the principal as its only group",
       "M /^z(.)$/ r\\1\nM alice l\\0\\1\n",
       true,
       {{"M", "alice", "lalice\\1"}, {"M", "zq", "rq"}},
       {}},
      {"without assume-hash every principal is a regex",
       "M alice bob\n",
       false,
       {{"M", "xalicex", "bob"}},
       {}},
      {"quoted principal with a blank; /x/iU caseless",
       "M \"a b\" c\nM /x+y/iU d\n",
       true,
       {{"M", "a b", "c"}, {"M", "XXY", "d"}},
       {}},
      {"a quoted field ending in a backslash at the line's end",
       "M \"abc\\",
       true,
       {},
       {"ERROR: Error parsing line 1 of test.map.  (Method=M) (Principal=abc) (Canon=) "
        "Skipping to next line."}},
      {"an escaped quote is the quote alone", "M \"a\\\"b\" c\n", true, {{"M", "a\"b", "c"}}, {}},
      {"comments: blanks then #; # later is text",
       "   # M a b\nM a#b c#d\n",
       true,
       {{"M", "a#b", "c#d"}, {"#", "M", "<none>"}},
       {}},
      {"an empty @include name",
       "@include\n",
       true,
       {},
       {"ERROR: Empty filename for @include directive in the map test.map (line 1)"}},
      {"a lone trailing backslash in the canonical is copied",
       "M alice bob\\\n",
       true,
       {{"M", "alice", "bob\\"}},
       {}},
      {"control characters are field text", "M a\rb c\x01\n", true, {{"M", "a\rb", "c\x01"}}, {}},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new log and a new map for every case, so neither entries nor errors carry over to the next
    // one.
    LogCapture log;
    MapFile map;
    // The result is 0 even for the cases with bad lines: such a line is logged and skipped, and
    // does not fail the parse.
    EXPECT_EQ(parse_text(map, c.text, c.assume_hash), 0);
    for (const Lookup& l : c.lookups) {
      EXPECT_EQ(lookup(map, l.method, l.principal), l.expected) << l.principal;
    }
    EXPECT_EQ(errors_of(log), c.errors);
  }
}

TEST(MapFileTest, UserMapStopsAtTheLineWithoutUser) {
  LogCapture log;
  MapFile map;
  std::string text = "alice a\n/^b.*/ b\n# comment\ncarol c\ndave\neve e\n";
  MyStringCharSource source(text.data(), false);
  EXPECT_EQ(map.parseUserMap(source, "users.map", true), 5);
  MyString out;
  EXPECT_EQ(map.mapUser("bill", out), 0);
  // The output is not cleared between calls and mapUser appends to it: bill gives b through the
  // regex, then carol adds c, hence "bc" below.
  EXPECT_EQ(map.mapUser("carol", out), 0);
  EXPECT_STREQ(out.c_str(), "bc");
  EXPECT_EQ(map.mapUser("eve", out), -1);
  EXPECT_EQ(errors_of(log), std::vector<std::string>{"ERROR: Error parsing line 5 of users.map."});
}

// A map that is missing, or is no regular file (a device that never ends, a
// FIFO nobody writes to), is refused at once with the reason; an @include
// of one is too, and the lines after it still count.
TEST(MapFileTest, FilesThatCannotBeOpenedSayWhy) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  // A blocking open of a FIFO for reading waits until a writer appears, so without the refusal
  // this test would hang instead of failing a check.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    const char* reason;
  } const cases[] = {
      {dir / "absent.map", "No such file or directory"},
      {"/dev/zero", "Invalid argument"},
      {fifo, "Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture log;
    MapFile map;
    // The failed loads leave the map usable: the same object then takes the parsed text, and its
    // second line is found.
    EXPECT_EQ(map.loadCanonicalMapFile(c.path.c_str(), true, true), -1);
    EXPECT_EQ(map.loadUserMapFile(c.path.c_str(), true), -1);
    parse_text(map, "@include " + c.path + "\nM after found\n", true);
    EXPECT_EQ(lookup(map, "M", "after"), "found");
    const std::string because = "' (" + std::string(c.reason) + ")";
    // The order follows the three attempts above: canonical load, user load, @include. The include
    // reports with the same wording as a direct canonical load.
    EXPECT_EQ(errors_of(log),
              (std::vector<std::string>{
                  "ERROR: Could not open canonicalization file '" + c.path + because,
                  "ERROR: Could not open usermap file '" + c.path + because,
                  "ERROR: Could not open canonicalization file '" + c.path + because}));
  }
}

TEST(MapFileTest, IncludesLoadDirectoriesSortedAndFilesRelativeToTheMap) {
  TempDir dir;
  // Files in an included directory whose name matches this pattern are passed over, so 30.skip
  // adds nothing and c stays unmapped.
  insert_config_knob("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP", "\\.skip$");
  ASSERT_EQ(mkdir((dir / "maps.d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
  // Created out of order; the directory is loaded in name order.
  write_file(dir / "maps.d/20-b", "M shared second\nM b bee\n");
  // Being first in name order makes this file decide the answer for shared. Its third line asks
  // for a further include, which is refused inside a file loaded from a directory; the two entries
  // before it still count.
  write_file(dir / "maps.d/10-a", "M shared first\nM a ay\n@include nested\n");
  write_file(dir / "maps.d/30.skip", "M c sea\n");
  write_file(dir / "other/rel.map", "N x why\n");
  // The first two names are relative and are resolved against the directory of main.map, not the
  // working directory. The third is absolute and names a directory without files, which loads
  // nothing and logs no error.
  write_file(dir / "main.map",
             "@include maps.d\n@include other/rel.map\n@include " + dir.path() + "/empty.d\n");
  ASSERT_EQ(mkdir((dir / "empty.d").c_str(), 0755), 0);
  write_file(dir / "unlisted.map", "@include " + dir.path() + "/nothere.d/\n");

  LogCapture log;
  MapFile map;
  ASSERT_EQ(map.loadCanonicalMapFile((dir / "main.map").c_str(), true, true), 0);
  EXPECT_EQ(lookup(map, "M", "shared"), "first");
  EXPECT_EQ(lookup(map, "M", "a"), "ay");
  EXPECT_EQ(lookup(map, "M", "b"), "bee");
  EXPECT_EQ(lookup(map, "M", "c"), "<none>");
  EXPECT_EQ(lookup(map, "N", "x"), "why");
  EXPECT_EQ(errors_of(log),
            std::vector<std::string>{"ERROR: @include directive not allowed in the map file " +
                                     dir.path() + "/maps.d/10-a (line 3)"});
  // Without includes allowed the line is refused outright.
  log.clear();
  // A second map is needed because the first already holds a, which would hide whether the refused
  // includes loaded anything.
  MapFile refused;
  ASSERT_EQ(refused.loadCanonicalMapFile((dir / "main.map").c_str(), true, false), 0);
  // One error for each of the three @include lines in main.map. The load itself still returns 0.
  EXPECT_EQ(errors_of(log).size(), 3u);
  EXPECT_EQ(lookup(refused, "M", "a"), "<none>");
}

// More groups than a one-digit reference can name. Groups 1 to 9 capture a to i, so the references
// from \9 down to \1 spell ihgfedcba, and \0 after the colon is the whole principal. Groups 10 to
// 12 must match but are not used in the result.
TEST(MapFileTest, PatternWithTwelveGroupsMatches) {
  MapFile map;
  parse_text(map,
             "M /^(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)$/ \\9\\8\\7\\6\\5\\4\\3\\2\\1:\\0\n"
             "M /^(x)(y)?$/ \\1\\2\\3\n",
             true);
  EXPECT_EQ(lookup(map, "M", "abcdefghijkl"), "ihgfedcba:abcdefghijkl");
  // Group 2 takes no part at the end, so only \1 exists; \2 and \3 stay.
  EXPECT_EQ(lookup(map, "M", "x"), "x\\2\\3");
}

// A principal (a peer's certificate subject reaches the map) that makes a
// pattern recurse once per character, or backtrack without end: the entry
// does not match and the lookup goes on to the next one.
TEST(MapFileTest, PatternsThatReachTheirBoundsDoNotMatch) {
  // For M the first two patterns describe the long run of a's but repeat a group once per
  // character, so they hit the bound and the third entry answers. With a c at the end only
  // /^(.)*$/ could fit, and as it hits the bound nothing is found. The short "ab" shows that the
  // first pattern works within the bound. For N, thirty a's can be split among the nested repeats
  // in 2^29 ways before the match fails at b; the lookup has to give up and reach tail.
  MapFile map;
  parse_text(map,
             "M /^(a|b)*$/ alternation\n"
             "M /^(.)*$/ any\n"
             "M /^a+$/ plain\n"
             "N /(a+)+$/ nested\n"
             "N /b$/ tail\n",
             true);
  const std::string long_a(100000, 'a');
  struct Case {
    const char* method;
    std::string principal;
    const char* answer;
  } const cases[] = {
      {"M", long_a, "plain"},
      {"M", long_a + "c", "<none>"},
      {"M", "ab", "alternation"},
      {"N", std::string(30, 'a') + "b", "tail"},
  };
  for (const Case& c : cases) {
    // The trace shows the length, because the principal itself can be 100001 characters long.
    SCOPED_TRACE(c.principal.size());
    EXPECT_EQ(lookup(map, c.method, c.principal.c_str()), c.answer);
  }
}

// The dump walks a literal table bucket by bucket: the order the hash
// h * 33 + byte gives over 8 buckets doubled whenever the count passes them,
// each new principal at the head of its chain and growth moving the chains
// bucket by bucket to the heads of their new chains.
TEST(MapFileTest, DumpListsLiteralsInTheirHashOrder) {
  const auto hash = [](const std::string& text) {
    uint64_t h = 0;
    // The byte has to be unsigned: 0xe9 must add 233, whereas a signed char would add -23 and put
    // the principal elsewhere. For "az" the hash is 97 * 33 + 122 = 3323, which is bucket 3 of 8.
    for (unsigned char c : text) h = h * 33 + c;
    return h;
  };
  std::vector<std::vector<std::string>> buckets(8);
  std::string text;
  for (int i = 0; i < 300; ++i) {
    // Principals of 1 to 11 bytes, bytes above 127 among them.
    const std::string principal =
        std::string(static_cast<size_t>(i % 7), "az\xe9Q"[i % 4]) + std::to_string(i * 7919);
    text += "M " + principal + " c\n";
    auto& chain = buckets[hash(principal) % buckets.size()];
    chain.insert(chain.begin(), principal);
    size_t count = 0;
    for (const auto& b : buckets) count += b.size();
    // The new principal is already counted, so the ninth one grows 8 buckets to 16. By the same
    // rule the 257th gives 512 buckets, which is where 300 principals end up.
    if (count > buckets.size()) {
      std::vector<std::vector<std::string>> grown(2 * buckets.size());
      for (const auto& b : buckets) {
        for (const auto& p : b) {
          auto& to = grown[hash(p) % grown.size()];
          // Taking each chain from its head and inserting at the head reverses principals that
          // meet in the same new bucket: x, y becomes y, x. The expected dump depends on this
          // reversal.
          to.insert(to.begin(), p);
        }
      }
      buckets.swap(grown);
    }
  }
  std::string expected = "\nM = {\n   HASH {\n";
  for (const auto& b : buckets) {
    for (const auto& p : b) expected += "        \"" + p + "\"  c\n";
  }
  expected += "   } # end HASH\n} # end M\n";
  MapFile map;
  parse_text(map, text, true);
  EXPECT_EQ(dump_text(map), expected);
  // Close to a real principal but not one: the prefixes repeat a single character and do not
  // alternate. The entry for i = 1 is "z7919", which is looked up next.
  EXPECT_EQ(lookup(map, "M",
                   "azazaz"
                   "7919"),
            "<none>");
  EXPECT_EQ(lookup(map, "M", "z7919"), "c");
}

TEST(MapFileTest, DumpUsageAndRegexStatistics) {
  MapFile map;
  parse_text(map, "GSI /^cn=(.*)$/i \\1\nGSI alice bob\n", true);
  std::string users = "carl c\n";
  MyStringCharSource source(users.data(), false);
  // Goes into the same map as the GSI lines. Although parsed second, its block comes first in the
  // dump, so the dump does not follow parse order.
  map.parseUserMap(source, "u", true);
  EXPECT_EQ(dump_text(map),
            "\n = {\n   HASH {\n        \"carl\"  c\n   } # end HASH\n} # end \n"
            "\nGSI = {\n   REGEX { /^cn=(.*)$/0 \\1 }\n   HASH {\n        \"alice\"  bob\n"
            "   } # end HASH\n} # end GSI\n");

  // The reset comes after the pattern was compiled, yet the count below is 1: it is the usage call
  // that records the pattern's size. Another usage call before the statistics are read would
  // disturb them.
  reset_map_regex_stats();
  MapUsage u{};
  EXPECT_EQ(map.usage(&u), 3);
  EXPECT_EQ(u.methods, 2);
  EXPECT_EQ(u.regexes, 1);
  EXPECT_EQ(u.literals, 2);
  EXPECT_EQ(u.entries, 3);
  // Methods, entries, the pattern, two per table, one per principal, one hunk.
  EXPECT_EQ(u.allocations, 2 + 3 + 1 + 2 * 2 + 2 + 1);
  // "GSI" "\1" "^cn=(.*)$" "bob" "alice" "c" "carl", each with its NUL.
  EXPECT_EQ(u.pool_bytes, 4 + 3 + 10 + 4 + 6 + 2 + 5);
  EXPECT_EQ(u.pool_free_bytes, 4096 - u.pool_bytes);
  MapRegexStats stats{};
  get_map_regex_stats(stats);
  // Two methods, one pattern plus its size, two one-principal tables.
  EXPECT_EQ(u.structure_bytes, 16 * 2 + 40 + stats.largest + 2 * (24 + 16 * (8 + 2 * 3)));
  EXPECT_EQ(stats.count, 1);
  EXPECT_EQ(stats.zero_size, 0);
  EXPECT_GT(stats.smallest, 0);
  EXPECT_LE(stats.smallest, stats.largest);
  EXPECT_EQ(map.usage(nullptr), 3);
}

TEST(MapFileTest, ResetAndReloadLeaveNothingBehind) {
  MapFile map;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "M p" + std::to_string(i) + " c" + std::to_string(i) + "\n";
  text += "M /^r(.*)$/ \\1\n";
  // Each round reuses the same object, so the parse after a reset has to work as on a new map. The
  // 200 literals make the table grow, so reset also has to clear a grown table.
  for (int round = 0; round < 3; ++round) {
    parse_text(map, text, true);
    EXPECT_EQ(lookup(map, "M", "p199"), "c199");
    EXPECT_EQ(lookup(map, "M", "rx"), "x");
    map.reset();
    EXPECT_EQ(map.usage(nullptr), 0);
    EXPECT_EQ(lookup(map, "M", "p1"), "<none>");
  }
}

}  // namespace
}  // namespace quarlo
