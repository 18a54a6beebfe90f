/*
 * Checks that permission levels convert to names and back, and that a level's hierarchy lists the
 * levels it implies, those that directly imply it, and those a configuration lookup falls back to.
 * A table with one row per level is compared first with no settings and then with
 * LEGACY_ALLOW_SEMANTICS on. Settings are shared state, so the hierarchy test clears them at its
 * start and end.
 */
#include "quarlo_io/security/permission_levels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {
namespace {

// Walks until PERMISSION_LEVEL_END, which must close the list: no length is passed, so a list
// without it would be read past its end.
std::vector<std::string> names_of(const PermissionLevel* list) {
  std::vector<std::string> names;
  for (; *list != PERMISSION_LEVEL_END; ++list) names.push_back(permission_level_name(*list));
  return names;
}

using Names = std::vector<std::string>;

TEST(PermissionLevelNames, LookupBothWays) {
  EXPECT_EQ(permission_level_from_name("write"), WRITE);
  // Case is ignored when a name is looked up; unknown, empty and null names give -1.
  EXPECT_EQ(permission_level_from_name("Advertise_Master"), ADVERTISE_MASTER);
  EXPECT_EQ(permission_level_from_name("DENY"), -1);
  EXPECT_EQ(permission_level_from_name(""), -1);
  EXPECT_EQ(permission_level_from_name(nullptr), -1);
  EXPECT_STREQ(permission_level_name(PERMISSION_LEVEL_END), "Unknown");
  EXPECT_STREQ(permission_level_name(-1), "Unknown");
  // The round trip needs levels numbered from 0 without gaps up to PERMISSION_LEVEL_END.
  for (int level = 0; level < PERMISSION_LEVEL_END; ++level) {
    EXPECT_EQ(permission_level_from_name(permission_level_name(level)), level);
  }
}

struct HierarchyRow {
  PermissionLevel level;
  // Starts with the level itself and is transitive: ADMINISTRATOR gives WRITE and, through it,
  // READ.
  Names implied;
  // One step only: READ lists WRITE but not ADMINISTRATOR, which reaches it through WRITE.
  Names implying;
  Names chain;
  // Under legacy semantics DAEMON falls back to WRITE before DEFAULT, and the ADVERTISE levels
  // inherit that step through DAEMON.
  Names legacy_chain;
};

TEST(PermissionHierarchy, EveryLevelWithAndWithoutLegacySemantics) {
  const std::vector<HierarchyRow> rows = {
      {ALLOW, {"ALLOW"}, {}, {"ALLOW", "DEFAULT"}, {"ALLOW", "DEFAULT"}},
      {READ, {"READ"}, {"WRITE", "NEGOTIATOR", "CONFIG"}, {"READ", "DEFAULT"}, {"READ", "DEFAULT"}},
      {WRITE,
       {"WRITE", "READ"},
       {"ADMINISTRATOR", "DAEMON"},
       {"WRITE", "DEFAULT"},
       {"WRITE", "DEFAULT"}},
      {NEGOTIATOR,
       {"NEGOTIATOR", "READ"},
       {},
       {"NEGOTIATOR", "DEFAULT"},
       {"NEGOTIATOR", "DEFAULT"}},
      {ADMINISTRATOR,
       {"ADMINISTRATOR", "WRITE", "READ"},
       {},
       {"ADMINISTRATOR", "DEFAULT"},
       {"ADMINISTRATOR", "DEFAULT"}},
      {OWNER, {"OWNER"}, {}, {"OWNER", "DEFAULT"}, {"OWNER", "DEFAULT"}},
      {CONFIG, {"CONFIG", "READ"}, {}, {"CONFIG", "DEFAULT"}, {"CONFIG", "DEFAULT"}},
      {DAEMON,
       {"DAEMON", "WRITE", "READ"},
       {},
       {"DAEMON", "DEFAULT"},
       {"DAEMON", "WRITE", "DEFAULT"}},
      {SOAP, {"SOAP"}, {}, {"SOAP", "DEFAULT"}, {"SOAP", "DEFAULT"}},
      {DEFAULT, {"DEFAULT"}, {}, {"DEFAULT", "DEFAULT"}, {"DEFAULT", "DEFAULT"}},
      {CLIENT, {"CLIENT"}, {}, {"CLIENT", "DEFAULT"}, {"CLIENT", "DEFAULT"}},
      {ADVERTISE_STARTD,
       {"ADVERTISE_STARTD"},
       {},
       {"ADVERTISE_STARTD", "DAEMON", "DEFAULT"},
       {"ADVERTISE_STARTD", "DAEMON", "WRITE", "DEFAULT"}},
      {ADVERTISE_SCHEDD,
       {"ADVERTISE_SCHEDD"},
       {},
       {"ADVERTISE_SCHEDD", "DAEMON", "DEFAULT"},
       {"ADVERTISE_SCHEDD", "DAEMON", "WRITE", "DEFAULT"}},
      {ADVERTISE_MASTER,
       {"ADVERTISE_MASTER"},
       {},
       {"ADVERTISE_MASTER", "DAEMON", "DEFAULT"},
       {"ADVERTISE_MASTER", "DAEMON", "WRITE", "DEFAULT"}},
  };
  // A level added to the enum without a row here stops the test.
  ASSERT_EQ(rows.size(), static_cast<size_t>(PERMISSION_LEVEL_END));
  clear_config_knobs();
  for (const HierarchyRow& row : rows) {
    const PermissionHierarchy hierarchy(row.level);
    EXPECT_EQ(hierarchy.level(), row.level);
    EXPECT_EQ(names_of(hierarchy.impliedLevels()), row.implied) << permission_level_name(row.level);
    EXPECT_EQ(names_of(hierarchy.directlyImplyingLevels()), row.implying)
        << permission_level_name(row.level);
    EXPECT_EQ(names_of(hierarchy.configFallbackLevels()), row.chain)
        << permission_level_name(row.level);
  }
  // The setting is read at each build, not once.
  insert_config_knob("LEGACY_ALLOW_SEMANTICS", "true");
  for (const HierarchyRow& row : rows) {
    EXPECT_EQ(names_of(PermissionHierarchy(row.level).configFallbackLevels()), row.legacy_chain)
        << permission_level_name(row.level);
  }
  insert_config_knob("LEGACY_ALLOW_SEMANTICS", "false");
  EXPECT_EQ(names_of(PermissionHierarchy(DAEMON).configFallbackLevels()),
            (Names{"DAEMON", "DEFAULT"}));
  clear_config_knobs();
}

}  // namespace
}  // namespace quarlo
