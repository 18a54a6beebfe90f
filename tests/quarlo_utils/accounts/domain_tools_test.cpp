#include "quarlo_utils/accounts/domain_tools.h"

#include <gtest/gtest.h>

#include <string>

#include "quarlo_utils/settings/param_lookup.h"

namespace {

using namespace quarlo;

TEST(DomainNames, SplitAtTheLastBackslash) {
  char two[] = "a\\b\\c";
  char* domain = nullptr;
  char* name = nullptr;
  EXPECT_STREQ(split_domain_name(two, &domain, &name), "c");
  EXPECT_STREQ(domain, "a\\b");
  EXPECT_STREQ(name, "c");

  char plain[] = "alice";
  domain = plain;
  EXPECT_EQ(split_domain_name(plain, &domain, &name), nullptr);
  EXPECT_EQ(domain, nullptr);
  EXPECT_STREQ(name, "alice");

  char empty_name[] = "FARM\\";
  EXPECT_STREQ(split_domain_name(empty_name, &domain, &name), "");
  EXPECT_STREQ(domain, "FARM");
}

TEST(DomainNames, JoinWithAndWithoutADomain) {
  MyString out;
  join_domain_name("FARM", "alice", out);
  EXPECT_STREQ(out.c_str(), "FARM\\alice");
  join_domain_name(nullptr, "alice", out);
  EXPECT_STREQ(out.c_str(), "alice");
}

TEST(DomainNamesDeathTest, JoinWithoutANameIsAProgrammingError) {
  MyString out;
  EXPECT_EXIT(join_domain_name("FARM", nullptr, out), testing::ExitedWithCode(4),
              "ERROR \"Assertion ERROR on \\(name\\)\"");
}

TEST(DomainNames, NameAndDomainMatch) {
  struct Case {
    const char *name1, *name2, *domain1, *domain2;
    bool match;
  };
  const Case cases[] = {
      {"Alice", "alice", nullptr, nullptr, true},
      {"Alice", "alice", "", "OTHER", true},  // an empty first domain is not compared
      {"alice", "alice", "FARM", "farm", true},
      {"alice", "alice", "FARM", "CITY", false},
      {"alice", "alice", "FARM", nullptr, false},
      {"alice", "alicia", nullptr, nullptr, false},
      {nullptr, "alice", nullptr, nullptr, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(domain_and_name_match(c.name1, c.name2, c.domain1, c.domain2), c.match)
        << (c.name1 ? c.name1 : "(null)") << " " << (c.domain1 ? c.domain1 : "(null)") << " / "
        << (c.domain2 ? c.domain2 : "(null)");
  }
}

struct AtCase {
  const char* a;
  const char* b;
  int options;
  const char* uid_domain;  // nullptr: unset
  bool match;
};

TEST(DomainNames, UserAtDomainMatchUnderEveryMode) {
  const AtCase cases[] = {
      // User parts compare with case, and must end together.
      {"alice@x", "alice@x", 1, nullptr, true},
      {"Alice@x", "alice@x", 1, nullptr, false},
      {"alice", "alicex", 1, nullptr, false},
      {"alicex", "alice", 1, nullptr, false},
      // Mode 1 and options 0x11: a bare name matches the user in any domain.
      {"alice@x", "alice@y", 1, nullptr, true},
      {"alice", "alice@cs.wisc.edu", 0x11, nullptr, true},
      // Mode 2: equal, or one is the other's leading component, any case.
      {"alice@cs.wisc.edu", "alice@CS", 2, nullptr, true},
      {"alice@CS", "alice@cs.wisc.edu", 2, nullptr, true},
      {"alice@CS.WISC.edu", "alice@cs.wisc.EDU", 2, nullptr, true},
      {"alice@cs.wisc.edu", "alice@cs.other", 2, nullptr, false},
      {"alice@csx", "alice@cs", 2, nullptr, false},
      {"alice@cs", "alice@csx", 2, nullptr, false},
      {"alice@x", "alice", 2, nullptr, false},  // empty is not local without 0x10
      // Mode 3: equal without regard to case, no prefixes.
      {"alice@cs.wisc.edu", "alice@CS", 3, nullptr, false},
      {"alice@Cs.Wisc.Edu", "alice@cs.wisc.edu", 3, nullptr, true},
      // Other modes accept any domains.
      {"alice@x", "alice@y", 4, nullptr, true},
      {"alice@x", "alice@y", 0x1F, nullptr, true},
      // "." on both sides is the local domain, even when that is unset.
      {"alice@.", "alice@.", 1, nullptr, true},
      {"alice@.", "alice@.", 2, nullptr, true},
      {"alice@.", "alice@.", 3, nullptr, true},
      {"alice@.", "alice@.", 0, nullptr, true},
      // "." and, with 0x10, an empty domain are UID_DOMAIN.
      {"alice@.", "alice@FARM", 3, "farm", true},
      {"alice@.", "alice@FARM", 3, nullptr, false},
      {"alice", "alice@farm.org", 0x12, "farm", true},
      {"alice", "alice@farm.org", 2, "farm", false},
      {"alice", "alice@", 0, nullptr, true},  // 0 is 0x12
      {"alice", "alice@city", 0, "farm", false},
      // Missing texts match nothing.
      {nullptr, "alice", 1, nullptr, false},
      {"alice", nullptr, 1, nullptr, false},
  };
  for (const AtCase& c : cases) {
    clear_config_knobs();
    if (c.uid_domain) insert_config_knob("UID_DOMAIN", c.uid_domain);
    EXPECT_EQ(user_at_domain_match(c.a, c.b, c.options), c.match)
        << (c.a ? c.a : "(null)") << " vs " << (c.b ? c.b : "(null)") << " options 0x" << std::hex
        << c.options << " UID_DOMAIN " << (c.uid_domain ? c.uid_domain : "(unset)");
  }
  clear_config_knobs();
}

}  // namespace
