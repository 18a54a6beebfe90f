// Daemon and collector lists without a collector to talk to: how names and
// pools pair, how name lists split, the local collectors first, what an
// empty list answers, and the identities of the sequence table.
#include "quarlo_daemon_client/collectors/daemon_list.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace daemon_list_test {
namespace {

using quarlo::CollectorList;
using quarlo::DaemonList;

// Walks the list with its own cursor, so a caller's position is lost and the cursor is left at the
// end. The reset makes the result independent of where the cursor stood.
std::vector<std::string> names_of(DaemonList& list) {
  std::vector<std::string> names;
  list.resetIterator();
  quarlo::Daemon* daemon = nullptr;
  while (list.nextDaemon(daemon)) {
    // A handle may have no name, and a std::string must not be built from null, so a dash stands
    // for it.
    names.push_back(daemon->daemonName() ? daemon->daemonName() : "-");
  }
  return names;
}

TEST(DaemonList, InitPairsNamesWithPools) {
  quarlo_test::AddressWorld world;
  DaemonList list;
  // Names and pools pair by position: s1@hostA gets pool1, and s2@hostB, with no second pool, gets
  // null.
  list.init(quarlo::DT_SCHEDD, "s1@hostA, s2@hostB", "pool1");
  ASSERT_EQ(2, list.number());
  list.resetIterator();
  quarlo::Daemon* daemon = nullptr;
  ASSERT_TRUE(list.nextDaemon(daemon));
  EXPECT_STREQ("pool1", daemon->pool());
  // After the first of two handles the cursor is not at the end. It is there as soon as the last
  // one has been handed out, before a further call fails.
  EXPECT_FALSE(list.atEnd());
  ASSERT_TRUE(list.nextDaemon(daemon));
  EXPECT_EQ(nullptr, daemon->pool());
  EXPECT_TRUE(list.atEnd());
  EXPECT_FALSE(list.nextDaemon(daemon));

  // The cursor steps back over a deleted handle.
  list.resetIterator();
  // Moves onto the first handle, which deleteCurrent then removes. The cursor now stands before
  // the remaining handle, so current() has nothing to give and nextDaemon returns s2@hostB instead
  // of skipping it. The local pointer must not be used between the two.
  list.nextDaemon(daemon);
  list.deleteCurrent();
  EXPECT_EQ(1, list.number());
  EXPECT_FALSE(list.current(daemon));
  ASSERT_TRUE(list.nextDaemon(daemon));
  EXPECT_EQ(nullptr, daemon->pool());
}

TEST(DaemonList, NameListsSplitAtBlanksAndCommas) {
  quarlo_test::AddressWorld world;
  // A comma followed by a blank counts as one separator and yields no empty name.
  for (const char* text : {"a, b, c", "a,b,c", "a b c"}) {
    SCOPED_TRACE(text);
    std::unique_ptr<CollectorList> list = CollectorList::fromConfig(text);
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names_of(*list));
  }
}

TEST(DaemonList, WithoutConfiguredCollectorsTheListIsEmpty) {
  quarlo_test::AddressWorld world;
  quarlo_test::LogCapture log;
  std::unique_ptr<CollectorList> list = CollectorList::fromConfig(nullptr);
  EXPECT_TRUE(list->isEmpty());
  EXPECT_TRUE(log.has_line_containing(
      "Warning: Collector information was not found in the configuration file."));
  quarlo::QuarloQuery query(quarlo::QRT_ANY);
  // The null callback is not reached, as an empty list answers QUERY_NO_COLLECTOR first.
  EXPECT_EQ(quarlo::QUERY_NO_COLLECTOR, list->query(query, nullptr, nullptr, nullptr));
  jovalin::Jovalin record;
  EXPECT_EQ(0, list->sendUpdateToAll(quarlo::UPDATE_MASTER_AD, &record, nullptr, false));
}

TEST(DaemonList, LocalCollectorsComeFirstInTheirOrder) {
  quarlo_test::AddressWorld world;
  // Two remote hosts and one local host under two names.
  const std::pair<const char*, const char*> hosts[] = {{"a.remote", "a.remote"},
                                                       {"b.remote", "b.remote"},
                                                       {"l1.here", "node.here"},
                                                       {"l2.here", "node.here"},
                                                       {"node.here", "node.here"}};
  // The hosts share one IP address, so only the official name can tell them apart: l1.here and
  // l2.here both resolve to node.here. That name is set in the resolver's answer and in the legacy
  // entry alike.
  for (const auto& [name, official] : hosts) {
    world.answer(name, {"10.0.0.1"}, official);
    world.script.legacy[name] = quarlo_platform::LegacyHostEntry{official, {}, 0, {}};
  }
  std::unique_ptr<CollectorList> list =
      CollectorList::fromConfig("a.remote:9618 l1.here:9618 b.remote:9618 l2.here:9618");
  // The order within both groups is kept: a, l1, b, l2 becomes l1, l2, a, b.
  EXPECT_EQ(0, list->localFirst("node.here"));
  EXPECT_EQ(
      (std::vector<std::string>{"l1.here:9618", "l2.here:9618", "a.remote:9618", "b.remote:9618"}),
      names_of(*list));
}

TEST(DaemonList, SequenceIdentities) {
  struct IdentityCase {
    const char* record;
    const char* identity;
  };
  // An identity is three parts joined by line breaks: Name, MyType and a third that is Machine for
  // the first record. The Scheduler record, which has no Machine, repeats its type there. A value
  // that is not a string, such as Name = 7, counts as empty.
  const IdentityCase cases[] = {
      {"Name = \"n\"\nMyType = \"Machine\"\nMachine = \"h\"", "n\nMachine\nh"},
      {"Name = \"n\"\nMyType = \"Scheduler\"", "n\nScheduler\nScheduler"},
      {"Name = 7\nMyType = \"Machine\"\nMachine = 3", "\nMachine\n"},
      {"", "\n\n"},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.record);
    jovalin::Jovalin record;
    std::string text = c.record;
    // Inserts one assignment per line. The last line has no break, so its end is the text's size
    // and the next start lies past it, which ends the loop. The empty text runs no round and
    // leaves the record empty.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      record.InsertAssignmentText(text.substr(start, end - start));
      start = end + 1;
    }
    EXPECT_EQ(c.identity, quarlo::ad_sequence_identity(record));
  }
}

}  // namespace
}  // namespace daemon_list_test
