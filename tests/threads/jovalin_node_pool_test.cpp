// The per-thread cache of the Jovalin library's node blocks across threads:
// blocks move between threads, and records outlive the cache of the thread
// that ends.
#include "jovalin/support/node_pool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {
namespace {

const char kRecord[] =
    "[ Owner = \"someone with a name longer than fifteen\"; Rank = Memory * 0.001 + KFlops / "
    "1.0E+06; "
    "Requirements = (TARGET.Arch == \"X86_64\") && (TARGET.Memory >= RequestMemory); "
    "Files = { \"a.dat\", \"b.dat\" }; Env = [ PATH = \"/usr/bin\"; LANG = \"C\" ]; N = 4711 ]";

std::string TextOf(const Jovalin& record) {
  std::string text;
  JovalinUnParser().Unparse(text, &record);
  return text;
}

TEST(JovalinNodePool, RecordsMadeOnOneThreadAreDestroyedOnAnother) {
  // A reader thread hands its records to a writer thread, which prints and
  // destroys them: blocks pass between the threads' caches, and more than a
  // cache holds is freed on the way.
  constexpr int kRecords = 2000;
  std::vector<std::unique_ptr<Jovalin>> records(kRecords);
  std::thread reader([&records] {
    JovalinParser parser;
    for (auto& record : records) record.reset(parser.ParseRecordText(kRecord, true));
  });
  reader.join();
  std::unique_ptr<Jovalin> expected(JovalinParser().ParseRecordText(kRecord, true));
  ASSERT_NE(expected, nullptr);
  const std::string text = TextOf(*expected);
  std::vector<std::string> seen;
  std::thread writer([&records, &seen] {
    for (auto& record : records) {
      if (record) seen.push_back(TextOf(*record));
      record.reset();
    }
  });
  writer.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
  for (const std::string& one : seen) ASSERT_EQ(one, text);
}

TEST(JovalinNodePool, ARecordDestroyedAfterItsThreadGaveItsCacheBackIsFreedWhole) {
  // Thread-local objects end in the reverse order of their making: this
  // record is made before the thread's cache first keeps a block, so it is
  // destroyed after the cache was given back, and its blocks go straight
  // to the allocator (the leak check of the sanitizer build sees them all).
  std::string text;
  std::thread worker([&text] {
    thread_local Jovalin kept;
    JovalinParser parser;
    for (int i = 0; i < 3; ++i) {
      std::unique_ptr<Jovalin> scratch(parser.ParseRecordText(kRecord, true));
      ASSERT_NE(scratch, nullptr);
    }
    ASSERT_TRUE(parser.ParseRecordTextInto(kRecord, kept, true));
    text = TextOf(kept);
  });
  worker.join();
  EXPECT_NE(text.find("N = 4711"), std::string::npos) << text;
}

}  // namespace
}  // namespace jovalin
