/*
 * Checks the default identity of the process, how a subsystem's type and kind are settled from its
 * name, and how an alias hides the name.
 */
#include "quarlo_utils/config/subsystem_info.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace quarlo;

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
  // An exact name is not required: my_schedd settles as SCHEDD. A null name becomes a DAEMON, an
  // empty one INVALID.
  for (const Case& c : cases) {
    SubsystemInfo info(c.name, SUBSYSTEM_TYPE_BY_NAME);
    EXPECT_EQ(info.getType(), c.type) << (c.name ? c.name : "(null)");
    EXPECT_STREQ(info.getKind()->name, c.kind);
  }
  // A type number outside the known ones reads as INVALID.
  SubsystemInfo odd("X", 99);
  EXPECT_STREQ(odd.getTypeName(), "INVALID");

  me->assignAlias("ALIAS");
  EXPECT_STREQ(my_subsystem_name(), "ALIAS");
  me->clearAlias();
  EXPECT_STREQ(my_subsystem_name(), "TOOL");
}

}  // namespace
