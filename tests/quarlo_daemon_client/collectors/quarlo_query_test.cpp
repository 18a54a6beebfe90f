// A collector query's record types, its query record, its settings and
// local filtering; what a run does before anything reaches a collector.
#include "quarlo_daemon_client/collectors/quarlo_query.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "tests/quarlo_daemon_client/collectors/lenient_evaluation.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"
#include "tests/support/refused_port.h"

namespace quarlo_query_test {
namespace {

using quarlo::QuarloQuery;

// Gives the expression as written, not its value: strings keep their quotes and a sum stays a sum.
// The tree still belongs to the record, so it is not deleted here, unlike one obtained from
// buildExpr.
std::string attr_text(const jovalin::Jovalin& record, const char* name) {
  std::string text;
  jovalin::ExprTree* tree = record.LookupExpr(name);
  if (!tree) return "<absent>";
  quarlo::expr_to_text(tree, text);
  return text;
}

// The type is held as an int so that the table can also list numbers that are no record type. The
// test casts it when it makes the query.
struct TypeCase {
  int type;
  int command;
  const char* target;  // null: building fails with 5
};

// Two types may share a target and differ in command, as the machine and private machine queries
// do. The CredD type is sent as the command for any record, and its TargetType narrows it. A
// number that is no record type has the command -1.
constexpr TypeCase kTypeCases[] = {
    {quarlo::QRT_MACHINE, quarlo::QUERY_STARTD_ADS, "\"Machine\""},
    {quarlo::QRT_MACHINE_PRIVATE, quarlo::QUERY_STARTD_PVT_ADS, "\"Machine\""},
    {quarlo::QRT_SUBMITTER, quarlo::QUERY_SUBMITTOR_ADS, "\"Submitter\""},
    {quarlo::QRT_CREDD, quarlo::QUERY_ANY_ADS, "\"CredD\""},
    {quarlo::QRT_GRID, quarlo::QUERY_GRID_ADS, "\"Grid\""},
    {quarlo::QRT_ACCOUNTING, quarlo::QUERY_ACCOUNTING_ADS, "\"Accounting\""},
    {quarlo::QRT_GENERIC, quarlo::QUERY_GENERIC_ADS, "\"Generic\""},
    {3, -1, nullptr},
    {20, -1, nullptr},
    {24, -1, nullptr},
    {-1, -1, nullptr},
};

TEST(QuarloQuery, RecordTypesFixCommandAndTargetType) {
  for (const TypeCase& c : kTypeCases) {
    SCOPED_TRACE(c.type);
    // Making a query of an unknown type does not fail. The error shows only when its record is
    // built.
    QuarloQuery query(static_cast<quarlo::QueryRecordType>(c.type));
    EXPECT_EQ(c.command, query.command());
    jovalin::Jovalin record;
    const int built = query.buildQueryRecord(record);
    if (c.target) {
      EXPECT_EQ(quarlo::QUERY_OK, built);
      EXPECT_EQ(c.target, attr_text(record, "TargetType"));
      EXPECT_EQ("\"Query\"", attr_text(record, "MyType"));
      // A query without constraints still carries Requirements, as the literal true.
      EXPECT_EQ("true", attr_text(record, "Requirements"));
    } else {
      EXPECT_EQ(quarlo::QUERY_BAD_TYPE, built);
    }
  }
}

TEST(QuarloQuery, CategoriesAreThoseOfTheRecordType) {
  QuarloQuery master(quarlo::QRT_DAEMON_MASTER);
  // A master query has no string category at all, so even 0 is refused.
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, master.matchString(0, "x"));
  QuarloQuery machine(quarlo::QRT_MACHINE);
  // A machine query takes integer categories below 2 and has no float category, so 2 and float 0
  // are both refused.
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, machine.matchInteger(2, 1));
  EXPECT_EQ(quarlo::QUERY_BAD_CATEGORY, machine.matchFloat(0, 1.0f));
  EXPECT_EQ(quarlo::QUERY_OK, machine.matchString(quarlo::MACHINE_OPSYS, "LINUX"));
  EXPECT_EQ(quarlo::QUERY_OK, machine.matchInteger(quarlo::MACHINE_DISK, 3));
  jovalin::Jovalin record;
  ASSERT_EQ(quarlo::QUERY_OK, machine.buildQueryRecord(record));
  // This text is written back from the parsed tree, so its blanks differ from those buildText puts
  // inside the parentheses. The refused calls above leave nothing in it.
  EXPECT_EQ("((OpSys == \"LINUX\")) && ((Disk == 3))", attr_text(record, "Requirements"));
}

TEST(QuarloQuery, TheQueryRecordCarriesExtrasLimitAndGenericType) {
  QuarloQuery query(quarlo::QRT_GENERIC);
  query.setGenericType("Widget");
  EXPECT_TRUE(query.extraAttribute("Extra", "1 + 2"));
  // The expression is parsed at once. One that does not parse is refused here and, as the record
  // below shows, leaves no attribute and does not spoil the build.
  EXPECT_FALSE(query.extraAttribute("Broken", "(1 +"));
  jovalin::Jovalin record;
  ASSERT_EQ(quarlo::QUERY_OK, query.buildQueryRecord(record));
  EXPECT_EQ("\"Widget\"", attr_text(record, "TargetType"));
  // The sum is stored as an expression and not reduced to 3.
  EXPECT_EQ("1 + 2", attr_text(record, "Extra"));
  EXPECT_EQ("<absent>", attr_text(record, "Broken"));
  EXPECT_EQ("<absent>", attr_text(record, "LimitResults"));

  // A negative limit counts as no limit: the attribute is left out and not sent as -3.
  query.setResultLimit(-3);
  ASSERT_EQ(quarlo::QUERY_OK, query.buildQueryRecord(record));
  EXPECT_EQ("<absent>", attr_text(record, "LimitResults"));
  query.setResultLimit(7);
  ASSERT_EQ(quarlo::QUERY_OK, query.buildQueryRecord(record));
  EXPECT_EQ("7", attr_text(record, "LimitResults"));

  // Each build starts again from the extra attributes.
  query.dropAndConstraints();
  // The constraint is not parsed when it is added, so an unclosed parenthesis comes to light only
  // in the build.
  query.andConstraint("(");
  EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT, query.buildQueryRecord(record));
}

TEST(QuarloQuery, ProjectionsInEveryForm) {
  QuarloQuery query(quarlo::QRT_ANY);
  // Reads the extra attributes of the query directly, so a projection can be checked without
  // building a record. As the lambda refers to the query, it sees the latest setting.
  const auto projection = [&query] { return attr_text(query.extraAttributes(), "Projection"); };
  // A single string is taken as it stands, including the two blanks.
  query.setProjection("Name  Machine");
  EXPECT_EQ("\"Name  Machine\"", projection());
  // A std::set iterates in sorted order, so Arch comes first. The vector below keeps the order it
  // was given.
  query.setProjection(std::set<std::string>{"Name", "Arch", "Memory"});
  EXPECT_EQ("\"Arch Memory Name\"", projection());
  query.setProjection(std::vector<std::string>{"Name", "Arch"});
  EXPECT_EQ("\"Name Arch\"", projection());
  // The null pointer ends the array. A blank inside a name is put in single quotes, so Odd Name
  // cannot be taken for two names.
  const char* const names[] = {"Name", "Odd Name", nullptr};
  query.setProjection(names);
  EXPECT_EQ("\"Name Odd' 'Name\"", projection());
  // Here the argument is an expression and is stored without surrounding quotes. Writing it back
  // drops the blank after the comma.
  EXPECT_TRUE(query.setProjectionExpr("strcat(\"Na\", \"me\")"));
  EXPECT_EQ("strcat(\"Na\",\"me\")", projection());
}

TEST(QuarloQuery, LocationQueryAsksForTheAddressAttributes) {
  struct LocationCase {
    quarlo::QueryRecordType type;
    bool one;
    const char* projection;
    const char* limit;
  };
  // A scheduler query asks for ScheddIpAddr on top of the common address attributes. Asking for
  // one record sets LimitResults to 1, and otherwise no limit is written.
  const LocationCase cases[] = {
      {quarlo::QRT_SCHEDULER, true,
       "\"QuarloVersion QuarloPlatform MyAddress AddressV1 Name Machine ScheddIpAddr\"", "1"},
      {quarlo::QRT_MACHINE, false,
       "\"QuarloVersion QuarloPlatform MyAddress AddressV1 Name Machine\"", "<absent>"},
  };
  for (const LocationCase& c : cases) {
    SCOPED_TRACE(c.type);
    QuarloQuery query(c.type);
    EXPECT_TRUE(query.setLocationQuery("s1@hostA", c.one));
    jovalin::Jovalin record;
    ASSERT_EQ(quarlo::QUERY_OK, query.buildQueryRecord(record));
    EXPECT_EQ("\"s1@hostA\"", attr_text(record, "LocationQuery"));
    EXPECT_EQ(c.projection, attr_text(record, "Projection"));
    EXPECT_EQ(c.limit, attr_text(record, "LimitResults"));
  }
}

TEST(QuarloQuery, FilterKeepsTheMatchingRecordsInOrder) {
  quarlo_test::LenientEvaluation lenient;
  quarlo::JovalinList input;
  const char* const rows[][2] = {
      {"Machine", "m1"}, {"Scheduler", "m2"}, {"Machine", "m3"}, {"Machine", "other"}};
  // Remembers the pointers in input order, so the results can be compared as the very same objects
  // and not merely as equal records.
  std::vector<jovalin::Jovalin*> records;
  for (const auto& row : rows) {
    auto* record = new jovalin::Jovalin;
    record->InsertString("MyType", row[0]);
    record->InsertString("Name", row[1]);
    input.appendRecord(record);
    records.push_back(record);
  }
  const auto filtered = [&input](QuarloQuery& query) {
    // This list does not delete its records, which is needed because they still belong to the
    // input list when the output goes away.
    quarlo::JovalinListDoesNotDeleteAds output;
    EXPECT_EQ(quarlo::QUERY_OK, query.filterRecords(input, output));
    std::vector<jovalin::Jovalin*> kept;
    output.resetCursor();
    while (jovalin::Jovalin* record = output.advanceCursor()) kept.push_back(record);
    return kept;
  };

  QuarloQuery machines(quarlo::QRT_MACHINE);
  // The three names are alternatives. The record m2 fits one of them but is a Scheduler, so the
  // machine query drops it, and the last record is a Machine whose name fits none. That leaves m1
  // and m3.
  machines.orConstraint("Name == \"m1\"");
  machines.orConstraint("Name == \"m3\"");
  machines.orConstraint("Name == \"m2\"");
  EXPECT_EQ((std::vector<jovalin::Jovalin*>{records[0], records[2]}), filtered(machines));

  QuarloQuery any(quarlo::QRT_ANY);
  any.matchString(0, "x");  // no categories: refused, nothing constrained
  // With no constraint and no particular type, the four records pass in their order.
  EXPECT_EQ(records, filtered(any));

  QuarloQuery broken(quarlo::QRT_MACHINE);
  broken.andConstraint("Name ==");
  quarlo::JovalinListDoesNotDeleteAds output;
  EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT, broken.filterRecords(input, output));
  // A constraint that does not parse stops the filter before a record is added to the output.
  EXPECT_EQ(0, output.length());
}

// The query fails before it connects: a refused port would give 4.
TEST(QuarloQuery, RunFailsBeforeConnectingWhenTheRecordCannotBeBuilt) {
  quarlo_test::AddressWorld world(false);
  world.set("NETWORK_INTERFACE", "127.0.0.1");
  world.set("ENABLE_IPV4", "TRUE");
  world.set("ENABLE_IPV6", "FALSE");
  world.set("IPV4_ADDRESS", "127.0.0.1");
  // A connection attempt to this port fails with QUERY_COMM_ERROR, so a different result shows
  // that the query stopped earlier.
  quarlo_test::RefusedPort refused;
  QuarloQuery broken(quarlo::QRT_MACHINE);
  broken.andConstraint("Name ==");
  quarlo::JovalinList records;
  EXPECT_EQ(quarlo::QUERY_BAD_CONSTRAINT,
            broken.fetchRecords(records, refused.address().c_str(), nullptr));
  QuarloQuery unknown(static_cast<quarlo::QueryRecordType>(11));
  EXPECT_EQ(quarlo::QUERY_BAD_TYPE,
            unknown.fetchRecords(records, refused.address().c_str(), nullptr));
  // The counterpart to the two cases above: a query that can be built does reach for the same port
  // and gets the communication error.
  QuarloQuery machines(quarlo::QRT_MACHINE);
  EXPECT_EQ(quarlo::QUERY_COMM_ERROR,
            machines.fetchRecords(records, refused.address().c_str(), nullptr));
  // A null address names no collector and none is configured here, which has its own result,
  // distinct from a collector that cannot be reached.
  EXPECT_EQ(quarlo::QUERY_NO_COLLECTOR, machines.fetchRecords(records, nullptr, nullptr));
  EXPECT_EQ(0, records.length());
}

TEST(QuarloQuery, ResultTexts) {
  // The known codes run from 0 to 6. The entries 7 and -1 lie just outside at either end and share
  // the fallback text.
  const std::pair<int, const char*> cases[] = {{0, "ok"},
                                               {1, "invalid category"},
                                               {2, "memory error"},
                                               {3, "invalid constraint"},
                                               {4, "communication error"},
                                               {5, "invalid query"},
                                               {6, "can't find collector"},
                                               {7, "unknown error"},
                                               {-1, "unknown error"}};
  for (const auto& [code, text] : cases) EXPECT_STREQ(text, quarlo::query_result_text(code));
}

TEST(QuarloQueryDeathTest, CopyingEndsTheProcess) {
  QuarloQuery query(quarlo::QRT_MACHINE);
  // EXPECT_EXIT runs the statement in a child process, so the exit with code 4 leaves this test
  // running and the query usable for the next check.
  EXPECT_EXIT({ QuarloQuery copy(query); }, ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("QuarloQuery copy constructor called, but unimplemented!"));
  // The second query is made first and assigned afterwards. Writing it as one declaration with an
  // initializer would call the copy constructor instead of operator=.
  EXPECT_EXIT(
      {
        QuarloQuery other(quarlo::QRT_ANY);
        other = query;
      },
      ::testing::ExitedWithCode(4),
      quarlo_test::regex_quoted("QuarloQuery operator= called, but unimplemented!"));
}

}  // namespace
}  // namespace quarlo_query_test
