/*
 * These tests cover how a process identifies itself by subsystem name, type and class. A single
 * process-wide record is created as TOOL when first asked for and can be replaced, given an alias
 * or given a local name. Its type comes from an explicit number or from matching the name against
 * a table of kinds, where a search that fails ends at the INVALID row. A separate sorted table
 * maps known subsystem names to numbers, searched by bisection.
 */
#include "quarlo_utils/settings/subsystem_info.h"

#include <gtest/gtest.h>

#include <string>

#include "quarlo_utils/strings/ascii_compare.h"

namespace {

using namespace quarlo;

TEST(SubsystemInfoIdentity, DefaultRecordIsTool) {
  // Holds only while nothing in the process has asked for the record yet, since the get call below
  // creates it. Peeking never does.
  ASSERT_EQ(peek_mySubSystem(), nullptr);
  SubsystemInfo* me = get_mySubSystem();
  EXPECT_EQ(peek_mySubSystem(), me);
  EXPECT_STREQ(me->getName(), "TOOL");
  EXPECT_EQ(me->getType(), SUBSYSTEM_TYPE_TOOL);
  EXPECT_EQ(me->getClass(), SUBSYSTEM_CLASS_CLIENT);
  EXPECT_STREQ(me->getClassName(), "CLIENT");
  EXPECT_TRUE(me->nameGiven());
  EXPECT_STREQ(me->describe(), "SubsystemInfo: name=TOOL type=TOOL(13) class=CLIENT(2)");
}

// With 16 as the type argument the name decides: my_schedd matches SCHEDD, and a name with no kind
// of its own, such as GRIDMANAGER, becomes a DAEMON of type 12. An absent name is stored as
// UNKNOWN and also becomes a DAEMON, while an empty one is INVALID. Any other number decides by
// itself, so "x" with the shared port type is SHARED_PORT, and 99 is INVALID.
TEST(SubsystemInfoIdentity, TypeAndClassFromNameOrNumber) {
  struct Case {
    const char* name;
    int type_arg;
    const char* stored_name;
    bool name_given;
    int type;
    int klass;
    const char* class_name;
    const char* kind;
    const char* type_name;
  } cases[] = {
      {nullptr, 16, "UNKNOWN", false, 12, 1, "DAEMON", "DAEMON", "UNKNOWN"},
      {"", 16, "", true, 0, 0, "None", "INVALID", ""},
      {"schedd", 16, "schedd", true, 5, 1, "DAEMON", "SCHEDD", "schedd"},
      {"my_schedd", 16, "my_schedd", true, 5, 1, "DAEMON", "SCHEDD", "my_schedd"},
      {"JOB_ROUTER", 16, "JOB_ROUTER", true, 15, 3, "JOB", "JOB", "JOB_ROUTER"},
      {"GRIDMANAGER", 16, "GRIDMANAGER", true, 12, 1, "DAEMON", "DAEMON", "GRIDMANAGER"},
      {"EC2_GAHP", 16, "EC2_GAHP", true, 9, 2, "CLIENT", "GAHP", "EC2_GAHP"},
      {"x", 99, "x", true, 0, 0, "None", "INVALID", "INVALID"},
      {"x", SUBSYSTEM_TYPE_SHARED_PORT, "x", true, 11, 1, "DAEMON", "SHARED_PORT", "SHARED_PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(absent)");
    SubsystemInfo info(c.name, c.type_arg);
    EXPECT_STREQ(info.getName(), c.stored_name);
    EXPECT_EQ(info.nameGiven(), c.name_given);
    EXPECT_EQ(info.getType(), c.type);
    EXPECT_EQ(info.getClass(), c.klass);
    EXPECT_STREQ(info.getClassName(), c.class_name);
    EXPECT_STREQ(info.getKind()->name, c.kind);
    EXPECT_STREQ(info.getTypeName(), c.type_name);
  }
}

TEST(SubsystemInfoIdentity, AliasAndLocalName) {
  replace_mySubSystem("SCHEDD", SUBSYSTEM_TYPE_BY_NAME);
  SubsystemInfo* me = get_mySubSystem();
  EXPECT_STREQ(my_subsystem_name(), "SCHEDD");
  // An alias changes only the name reported to callers. The type stays SCHEDD, and clearing the
  // alias brings the original name back.
  EXPECT_STREQ(me->assignAlias("SCHEDD_B"), "SCHEDD_B");
  EXPECT_STREQ(my_subsystem_name(), "SCHEDD_B");
  EXPECT_EQ(my_subsystem_type(), SUBSYSTEM_TYPE_SCHEDD);
  me->clearAlias();
  EXPECT_STREQ(my_subsystem_name(), "SCHEDD");
  EXPECT_EQ(me->assignAlias(nullptr), nullptr);

  EXPECT_STREQ(me->localNameOr("fallback"), "fallback");
  EXPECT_STREQ(me->assignLocalName("mine"), "mine");
  // Once a local name is set the fallback is ignored, even when it is null.
  EXPECT_STREQ(me->localNameOr(nullptr), "mine");
}

TEST(SubsystemKinds, SearchesStopAtTheInvalidRow) {
  SubsystemKindTable table;
  EXPECT_STREQ(table.findByType(12)->name, "DAEMON");
  // Type 1 has no row, so the search ends at the INVALID row and returns that instead of null.
  EXPECT_STREQ(table.findByType(1)->name, "INVALID");
  EXPECT_STREQ(table.findByClass(SUBSYSTEM_CLASS_JOB)->name, "JOB");
  EXPECT_STREQ(table.findByClass(SUBSYSTEM_CLASS_NONE)->name, "INVALID");
  EXPECT_STREQ(table.findByName("shared_port")->name, "SHARED_PORT");
  EXPECT_STREQ(table.findByName("SCHEDD_2")->name, "SCHEDD");
  EXPECT_EQ(table.at(-1), nullptr);
  EXPECT_EQ(table.at(15), nullptr);
  // Row 14 is the INVALID row that ends the built-in ones. Plain indexing returns it, while
  // validAt treats it as no row.
  EXPECT_STREQ(table.at(14)->name, "INVALID");
  EXPECT_EQ(table.validAt(14), nullptr);
  // Sixteen more rows fill the table to its 31-row limit.
  for (int i = 0; i < 16; ++i) table.add(20 + i, 1, "EXTRA", nullptr);
  // The last of the sixteen rows was added with i = 15, so its type is 20 + 15 = 35.
  EXPECT_EQ(table.at(30)->type, 35);
}

// The table starts with 15 rows, so the seventeenth addition would be row 32 and trips the
// assertion. It runs in a child because the process exits.
TEST(SubsystemKindsDeathTest, TableHoldsAtMostThirtyOneRows) {
  EXPECT_EXIT(
      {
        SubsystemKindTable table;
        for (int i = 0; i < 17; ++i) table.add(20 + i, 1, "EXTRA", nullptr);
      },
      testing::ExitedWithCode(4), "Assertion ERROR on \\(m_Count < m_Size\\)");
}

// Names match without regard to case. 0 stands both for UNKNOWN and for a name that is not known.
// ANY_GAHPX still counts as 25, but A_B_GAHP, with a second underscore before GAHP, does not.
TEST(KnownSubsystems, NumbersAndNames) {
  struct Case {
    const char* name;
    int number;
  } numbers[] = {{"TRANSFERER", 13}, {"transferd", 14}, {"gahp", 25},        {"EC2_GAHP", 25},
                 {"ANY_GAHPX", 25},  {"A_B_GAHP", 0},   {"NOSUCHDAEMON", 0}, {"UNKNOWN", 0},
                 {"master", 1},      {"BASTELD", 24},   {"UNKNOWNX", 0},     {nullptr, 0}};
  for (const Case& c : numbers) {
    EXPECT_EQ(known_subsystem_number(c.name), c.number) << (c.name ? c.name : "(null)");
  }
  EXPECT_STREQ(known_subsystem_name(0), "UNKNOWN");
  EXPECT_STREQ(known_subsystem_name(16), "SHARED_PORT");
  // Numbers above 16 can be looked up by name but have no name in the other direction.
  EXPECT_EQ(known_subsystem_name(17), nullptr);
  EXPECT_EQ(known_subsystem_name(-1), nullptr);

  // Every row is found by the bisection and names itself.
  int count = 0;
  const KnownSubsystemRow* rows = known_subsystem_rows(&count);
  ASSERT_EQ(count, 26);
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      // Bisection needs strictly rising order under the same caseless comparison, which also rules
      // out duplicate names.
      EXPECT_LT(stricmp_ascii(rows[i - 1].name, rows[i].name), 0) << rows[i].name;
    }
    EXPECT_EQ(known_subsystem_number(rows[i].name), rows[i].number);
    // The copy has a different address, so this passes only if the text itself is compared.
    EXPECT_TRUE(rows[i].matches(std::string(rows[i].name).c_str()));
    if (rows[i].number <= 16) {
      EXPECT_STREQ(known_subsystem_name(rows[i].number), rows[i].name);
    }
  }
  EXPECT_FALSE(rows[0].matches(nullptr));
}

// Needs the record in its default state, with no replacement and no local name given before it in
// the same process.
TEST(SubsystemIdentity, DefaultsToToolAndSettlesKindsByName) {
  SubsystemInfo* me = get_mySubSystem();
  EXPECT_STREQ(me->describe(), "SubsystemInfo: name=TOOL type=TOOL(13) class=CLIENT(2)");
  EXPECT_STREQ(me->localNameOr(nullptr), nullptr);

  struct Case {
    const char* name;
    int type;
    const char* kind;
  } cases[] = {{"schedd", 5, "SCHEDD"}, {"my_schedd", 5, "SCHEDD"}, {"JOB_ROUTER", 15, "JOB"},
               {"KBDD", 12, "DAEMON"},  {"", 0, "INVALID"},         {nullptr, 12, "DAEMON"}};
  for (const Case& c : cases) {
    SubsystemInfo info(c.name, SUBSYSTEM_TYPE_BY_NAME);
    EXPECT_EQ(info.getType(), c.type) << (c.name ? c.name : "(null)");
    EXPECT_STREQ(info.getKind()->name, c.kind);
  }
  SubsystemInfo odd("X", 99);
  EXPECT_STREQ(odd.getTypeName(), "INVALID");

  me->assignAlias("ALIAS");
  EXPECT_STREQ(my_subsystem_name(), "ALIAS");
  me->clearAlias();
  EXPECT_STREQ(my_subsystem_name(), "TOOL");
}

}  // namespace
