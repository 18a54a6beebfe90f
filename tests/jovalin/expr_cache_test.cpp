// The expression cache: sharing through text inserts, counters, flushing,
// deferred parsing, the dump and the statistics. Every test runs in its own
// process, so each starts without a cache.
#include "jovalin/text_forms/expr_cache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include <unistd.h>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/json_unparse.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/text_forms/xml_unparse.h"
#include "tests/support/temp_dir.h"
#include "tree_builders.h"

namespace jovalin {
namespace expr_cache_test {
namespace {

// The counters keep the parameter order of GetCacheStats and start at zero, because that call
// leaves its outputs untouched when it returns false.
struct Stats {
  uint32_t hits = 0, misses = 0, queries = 0, dropped = 0, flushed = 0, reserved = 0;
};

// Fails the running test when no cache exists, so a test calls it after something has gone through
// the cache, such as an insert or a CheckCache lookup.
Stats CacheStats() {
  Stats s;
  EXPECT_TRUE(CachedExprEnvelope::GetCacheStats(s.hits, s.misses, s.queries, s.dropped, s.flushed,
                                                s.reserved));
  return s;
}

// Gives the tree behind an envelope, or null for a binding that is not one. Two unshared bindings
// would both give null and compare equal, so a sharing check also needs a non-null tree or a
// differing one beside it. The cast is valid because the node kind has been tested first.
const ExprTree* Shared(const ExprTree* bound) {
  EXPECT_NE(bound, nullptr);
  if (!bound || bound->NodeKind() != ExprTree::EnvelopeNode) return nullptr;
  return CachedExprEnvelope::Materialize(static_cast<const CachedExprEnvelope&>(*bound));
}

std::string Printed(void (*print)(FILE*)) {
  FILE* f = std::tmpfile();
  print(f);
  // The stream was just written to, and C requires a repositioning call before the same stream may
  // be read.
  std::rewind(f);
  std::string out;
  // fgets stops at a newline or after 511 characters, so a longer line arrives in pieces that the
  // loop joins again.
  char buf[512];
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  std::fclose(f);
  return out;
}

// What DumpCache writes to a fresh file; nothing when the file cannot be
// made or the dump fails.
std::optional<std::string> Dumped() {
  const quarlo_test::TempDir dir;
  const std::string path = dir / "dump";
  quarlo_test::write_file(path, "");
  const bool dumped = CachedExprEnvelope::DumpCache(path.c_str());
  if (!dumped) return std::nullopt;
  return quarlo_test::read_file(path);
}

// The switch is static and acts on inserts made after it, not on bindings already in a record.
// Some tests below flip it halfway to get cached and plain bindings side by side.
class ExprCache : public ::testing::Test {
 protected:
  void SetUp() override { Jovalin::EnableExprCaching(true); }
  void TearDown() override { Jovalin::EnableExprCaching(false); }
};

TEST_F(ExprCache, TwoRecordsShareOneTreeAndFlushWhenBothGo) {
  // 77 is a marker that a counter would not show here, so finding it again proves that the failed
  // call wrote nothing.
  uint32_t untouched = 77, b = 0, c = 0, d = 0, e = 0, f = 0;
  EXPECT_FALSE(CachedExprEnvelope::GetCacheStats(untouched, b, c, d, e, f));
  EXPECT_EQ(untouched, 77u) << "no cache yet: outputs untouched";

  // Plain pointers let the test choose the moment at which each holder of the shared entry goes
  // away.
  auto* one = new Jovalin;
  auto* two = new Jovalin;
  ASSERT_TRUE(one->InsertExprText("Requirements", "Memory > 1"));
  Stats s = CacheStats();
  EXPECT_EQ(s.queries, 1u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 0u);
  // The name differs in case from the first insert but finds the same entry, so this second query
  // is a hit and the misses stay at 1.
  ASSERT_TRUE(two->InsertExprText("requirements", "Memory > 1"));
  s = CacheStats();
  EXPECT_EQ(s.queries, 2u);
  EXPECT_EQ(s.misses, 1u);
  EXPECT_EQ(s.hits, 1u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.reserved, 0u);

  const ExprTree* tree = Shared(one->LookupOwnExpr("Requirements"));
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree, Shared(two->LookupOwnExpr("Requirements")));

  // The shared tree resolves its references in the record being evaluated.
  one->InsertInt("Memory", 2);
  two->InsertInt("Memory", 1);
  // Both flags start as the opposite of the expected answer, so an output that was never written
  // fails the test. With the values above, 2 > 1 is true for one record and 1 > 1 is false for the
  // other.
  bool yes = false, no = true;
  EXPECT_TRUE(one->ComputeAttrBool("Requirements", yes));
  EXPECT_TRUE(two->ComputeAttrBool("Requirements", no));
  EXPECT_TRUE(yes);
  EXPECT_FALSE(no);

  // A copy of a record shares the entry instead of copying the tree.
  auto* copy = static_cast<Jovalin*>(one->Clone());
  EXPECT_EQ(Shared(copy->LookupOwnExpr("Requirements")), tree);
  EXPECT_TRUE(
      copy->LookupOwnExpr("Requirements")->IsIdentical(*two->LookupOwnExpr("Requirements")));

  // Three records hold the entry at this point. Removing two of them must not flush it; the flush
  // comes with the last one.
  delete one;
  delete copy;
  EXPECT_EQ(CacheStats().flushed, 0u) << "one holder is left";
  delete two;
  s = CacheStats();
  EXPECT_EQ(s.flushed, 1u);
  // The printed count of names falls to 0 as well, so the name does not stay behind once its last
  // text is flushed.
  EXPECT_EQ(Printed(CachedExprEnvelope::PrintCacheStats).substr(0, 10), "Attribs: 0");
}

TEST_F(ExprCache, KeysAreCaseBlindNamesAndExactTexts) {
  // The four inserts make three entries: r2 reuses that of r1, while a capital letter in r3 and
  // missing spaces in r4 each give a different text and so another miss.
  Jovalin r1, r2, r3, r4;
  ASSERT_TRUE(r1.InsertExprText("Foo", "a + 1"));
  ASSERT_TRUE(r2.InsertExprText("FOO", "a + 1"));
  ASSERT_TRUE(r3.InsertExprText("Foo", "A + 1"));
  ASSERT_TRUE(r4.InsertExprText("Foo", "a+1"));
  const ExprTree* shared = Shared(r1.LookupOwnExpr("Foo"));
  EXPECT_EQ(Shared(r2.LookupOwnExpr("Foo")), shared);
  EXPECT_NE(Shared(r3.LookupOwnExpr("Foo")), shared);
  EXPECT_NE(Shared(r4.LookupOwnExpr("Foo")), shared);
  EXPECT_EQ(CacheStats().misses, 3u);
  // Quoted names bypass the cache.
  ASSERT_TRUE(r1.InsertExprText("'Bar", "a + 1"));
  // The binding is the parsed operation itself, with no envelope around it.
  EXPECT_EQ(r1.LookupOwnExpr("'Bar")->NodeKind(), ExprTree::OperationNode);
}

// Cache hands back the very pointer it was given when it declines a tree. The tree then still
// belongs to the caller, which is why the test deletes both at the end.
TEST_F(ExprCache, RecordsAndListsAreNeverCached) {
  using namespace quarlo_test;
  ExprTree* record = Rec({{"a", Int(1)}});
  ExprTree* list = List({Int(1)});
  EXPECT_EQ(CachedExprEnvelope::Cache("x", record, "[a = 1]"), record);
  EXPECT_EQ(CachedExprEnvelope::Cache("x", list, "{1}"), list);
  // These may stay uninitialised, since the call is expected to return false and their values are
  // not read.
  uint32_t a, b, c, d, e, f;
  EXPECT_FALSE(CachedExprEnvelope::GetCacheStats(a, b, c, d, e, f)) << "no cache was made";
  delete record;
  delete list;
}

// Caching never changes a result: a record or list inside an expression
// needs the enclosing record as its scope, so such trees stay unshared.
TEST_F(ExprCache, NestedRecordsAndListsSeeTheEnclosingRecord) {
  struct Case {
    const char* text;
    int64_t expected;
  };
  // With x = 5 in the enclosing record, x + 1 gives 6, element 0 of the list is x itself and gives
  // 5, and the record inside the list passes the same 5 through its attribute a.
  const Case cases[] = {
      {"[a = x + 1].a", 6},
      {"{x, 2}[0]", 5},
      {"{[a = x]}[0].a", 5},
  };
  for (bool deferred : {false, true}) {
    for (const Case& c : cases) {
      // Two records with the same name and text are the situation in which a cached entry would be
      // shared, so the second insert shows that neither binding became an envelope.
      Jovalin first, second;
      first.InsertInt("x", 5);
      second.InsertInt("x", 5);
      ASSERT_TRUE(first.InsertExprText("v", c.text, deferred)) << c.text;
      ASSERT_TRUE(second.InsertExprText("v", c.text, deferred)) << c.text;
      for (Jovalin* r : {&first, &second}) {
        int64_t got = 0;
        EXPECT_TRUE(r->ComputeAttrInt64("v", got)) << c.text << " deferred " << deferred;
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_NE(r->LookupOwnExpr("v")->NodeKind(), ExprTree::EnvelopeNode) << c.text;
      }
    }
  }
}

// A deferred insert stores the text and succeeds even when the text is malformed; the error shows
// up at the first evaluation. The lookup is counted at insertion, so both texts are already misses
// before anything is parsed.
TEST_F(ExprCache, DeferredTextsParseOnFirstUse) {
  Jovalin r;
  r.InsertInt("x", 3);
  ASSERT_TRUE(r.InsertExprText("y", "x * 2", true));
  ASSERT_TRUE(r.InsertExprText("bad", "1 +", true));
  Stats s = CacheStats();
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.queries, 2u);
  int64_t y = 0;
  EXPECT_TRUE(r.ComputeAttrInt64("y", y));
  EXPECT_EQ(y, 6);
  Value v;
  // The second round shows that a failed parse stays a failure when the same binding is used
  // again.
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(r.LookupOwnExpr("bad")->ComputeStandalone(v));
  // The starting text must be gone afterwards: for a binding without a tree the writer replaces
  // the buffer and does not append to it.
  std::string text = "kept";
  JovalinUnParser().Unparse(text, r.LookupOwnExpr("bad"));
  EXPECT_EQ(text, "<error:null expr>");
  // The source text outlives the failed parse and can still be read from the envelope.
  EXPECT_EQ(
      CachedExprEnvelope::GetText(static_cast<const CachedExprEnvelope&>(*r.LookupOwnExpr("bad"))),
      "1 +");
  // An envelope with no entry behind it answers with fixed results, the text "error" and a null
  // tree.
  CachedExprEnvelope empty(nullptr);
  EXPECT_EQ(CachedExprEnvelope::GetText(empty), "error");
  EXPECT_EQ(CachedExprEnvelope::Materialize(empty), nullptr);
}

// The lookup itself brings the cache into being, or CacheStats would fail. It counts as a query
// but as neither hit nor miss, so the queries can exceed the sum of the other two.
TEST_F(ExprCache, CheckCacheOnAnEmptyCacheCountsAQuery) {
  EXPECT_EQ(CachedExprEnvelope::CheckCache("a", "1"), nullptr);
  Stats s = CacheStats();
  EXPECT_EQ(s.queries, 1u);
  EXPECT_EQ(s.misses + s.hits, 0u);
}

TEST_F(ExprCache, RemovalTouchesOnlyTheEntrysOwnText) {
  // A local cache, separate from the process-wide one, so its counters reflect these calls alone.
  JovalinCache cache;
  JovalinCache::EntryRef kept = cache.CacheExpr("n", "t1", quarlo_test::Int(1));
  ASSERT_TRUE(kept);
  // Remove needs the name, the text and the entry's own address to match. Here the text is
  // unknown; in the next call the text is there but the null address is not that of the live
  // entry.
  EXPECT_FALSE(cache.Remove("n", "t2", nullptr));
  EXPECT_FALSE(cache.Remove("n", "t1", nullptr)) << "the live entry there is another one";
  // Getting the same entry back proves that the two refused removals left it in place, and the
  // capital N that names are matched without regard to case here too.
  EXPECT_EQ(cache.CacheText("N", "t1"), kept);
  EXPECT_EQ(cache.flushed, 0u);
  EXPECT_TRUE(cache.Remove("n", "t1", kept.get()));
  EXPECT_EQ(cache.flushed, 1u);
}

TEST_F(ExprCache, DumpListsEntriesAndCounters) {
  // The records must live until the dump is taken, because the use count of 3 comes from their
  // three envelopes.
  std::vector<std::unique_ptr<Jovalin>> records;
  for (int i = 0; i < 3; ++i) {
    records.emplace_back(new Jovalin);
    ASSERT_TRUE(records.back()->InsertExprText("Cmd", "\"/bin/x\"", true));
  }
  const std::optional<std::string> all = Dumped();
  ASSERT_TRUE(all.has_value());
  const std::string dashes(48, '-');
  // The first insert misses and the next two hit, which makes 2 of 3 or 66.666667 percent against
  // 1 of 3 or 33.333333 percent. Brackets, dots and parentheses are escaped because the dump
  // contains them literally.
  const std::regex expected(
      "\\[Cmd = \"/bin/x\"\\] - 3\n" + dashes + "\nJovalinCache data for PID\\(" +
      std::to_string(getpid()) +
      "\\)\nHits \\[2 - 66\\.666667\\] Misses\\[1 - 33\\.333333\\] Querys\\[3\\]\n"
      "Entries\\[1\\] UseCount\\[3\\] FlushedCount\\[0\\]\nPruned\\[0\\] - SHOULD BE 0\n" +
      dashes + "\n");
  EXPECT_TRUE(std::regex_match(*all, expected)) << *all;
  EXPECT_FALSE(CachedExprEnvelope::DumpCache("/nonexistent-dir/dump"));
}

// One query with no hit and no miss leaves a total of 0 to divide by; the percentages must then
// print as zero.
TEST_F(ExprCache, DumpWithNoLookupsShowsZeroPercentages) {
  EXPECT_EQ(CachedExprEnvelope::CheckCache("a", "1"), nullptr);
  const std::optional<std::string> all = Dumped();
  ASSERT_TRUE(all.has_value());
  EXPECT_NE(all->find("Hits [0 - 0.000000] Misses[0 - 0.000000] Querys[1]\n"), std::string::npos)
      << *all;
}

TEST_F(ExprCache, StatisticsCountNamesEntriesAndUses) {
  // One name holds two texts. "1 + 1" is used three times and "2 + 2" once, so the total is 4, the
  // maximum 3 and the single-use values 1. The name does not count as having only singletons,
  // since one of its texts is shared. Two first inserts miss and two repeats hit, hence 50 percent
  // each.
  std::vector<std::unique_ptr<Jovalin>> records;
  for (const char* text : {"1 + 1", "1 + 1", "1 + 1", "2 + 2"}) {
    records.emplace_back(new Jovalin);
    ASSERT_TRUE(records.back()->InsertExprText("Rank", text));
  }
  EXPECT_EQ(Printed(CachedExprEnvelope::PrintCacheStats),
            "Attribs: 1 SingleUseAttribs: 0 AttribsWithOnlySingletons: 0\n"
            "Values: 2 SingleUseValues: 1 UseCountTot:4 UseCountMax: 3\n"
            "Hits:2 (50.00%) Misses: 2 (50.00%) Querys: 4\n");
}

}  // namespace
}  // namespace expr_cache_test
}  // namespace jovalin

namespace jovalin {
namespace expr_cache_test {
namespace {

// Writers see an envelope as the tree it stands for.
TEST_F(ExprCache, WritersSeeTheSharedTree) {
  Jovalin cached;
  ASSERT_TRUE(cached.InsertExprText("r", "a + 1"));
  // Deferred, so the first writer to reach this binding meets a text that has not been parsed yet.
  ASSERT_TRUE(cached.InsertExprText("s", "\"x\"", true));
  ASSERT_EQ(cached.LookupOwnExpr("r")->NodeKind(), ExprTree::EnvelopeNode);
  // Bindings already made in the first record stay envelopes; the inserts that follow produce
  // plain trees to compare them with.
  Jovalin::EnableExprCaching(false);
  Jovalin plain;
  ASSERT_TRUE(plain.InsertExprText("r", "a + 1"));
  ASSERT_TRUE(plain.InsertExprText("s", "\"x\""));
  for (const char* name : {"r", "s"}) {
    const ExprTree* a = cached.LookupOwnExpr(name);
    const ExprTree* b = plain.LookupOwnExpr(name);
    std::string classicA, classicB, jsonA, jsonB, xmlA, xmlB;
    JovalinUnParser().Unparse(classicA, a);
    JovalinUnParser().Unparse(classicB, b);
    JovalinJsonUnParser().Unparse(jsonA, a);
    JovalinJsonUnParser().Unparse(jsonB, b);
    JovalinXMLUnParser().Unparse(xmlA, a);
    JovalinXMLUnParser().Unparse(xmlB, b);
    EXPECT_EQ(classicA, classicB);
    EXPECT_EQ(jsonA, jsonB);
    EXPECT_EQ(xmlA, xmlB);
    EXPECT_TRUE(a->IsIdentical(*b));
  }
}

}  // namespace
}  // namespace expr_cache_test
}  // namespace jovalin

namespace jovalin {
namespace expr_cache_test {
namespace {

// Identity does not depend on caching: a cached binding and a plain one, or
// two cached bindings of differently spaced texts, compare as the trees do,
// whichever side is asked.
TEST_F(ExprCache, IdentityIsTheSameCachedOrNot) {
  struct Case {
    const char* cachedText;
    const char* otherText;
    bool otherCached;
    bool identical;
  };
  // The texts "y + 1" and "y+1" are different cache keys, so the two envelopes hold separate trees
  // and equality has to come from comparing those trees, not from finding one shared entry.
  const Case cases[] = {
      {"y + 1", "y + 1", false, true},
      {"y + 1", "y+1", true, true},
      {"y + 1", "y + 2", false, false},
      {"y + 1", "y+2", true, false},
  };
  for (const Case& c : cases) {
    Jovalin cached, other;
    ASSERT_TRUE(cached.InsertExprText("x", c.cachedText));
    // Only the second insert of a round follows the case. Caching is switched on again right after
    // it, because the first insert of the next round must be cached.
    Jovalin::EnableExprCaching(c.otherCached);
    ASSERT_TRUE(other.InsertExprText("x", c.otherText));
    Jovalin::EnableExprCaching(true);
    ASSERT_EQ(cached.LookupOwnExpr("x")->NodeKind(), ExprTree::EnvelopeNode);
    // Confirms that the bindings really are of the intended kinds; otherwise the comparisons below
    // could pass without testing a mixed pair.
    ASSERT_EQ(other.LookupOwnExpr("x")->NodeKind() == ExprTree::EnvelopeNode, c.otherCached);
    const std::string label = std::string(c.cachedText) + " / " + c.otherText;
    EXPECT_EQ(cached.LookupOwnExpr("x")->IsIdentical(*other.LookupOwnExpr("x")), c.identical)
        << label;
    EXPECT_EQ(other.LookupOwnExpr("x")->IsIdentical(*cached.LookupOwnExpr("x")), c.identical)
        << label;
    // The records are compared as well, in both directions, since their identity depends on that
    // of the bindings inside them.
    EXPECT_EQ(cached.IsIdentical(other), c.identical) << label;
    EXPECT_EQ(other.IsIdentical(cached), c.identical) << label;
  }
}

}  // namespace
}  // namespace expr_cache_test
}  // namespace jovalin
