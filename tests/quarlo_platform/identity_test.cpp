#include "quarlo_platform/identity.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace {

using namespace quarlo_platform;

TEST(IdentityNames, UsersAreFoundByIdAndByNameBothWays) {
  UserAccount root;
  ASSERT_TRUE(user_by_id(0, &root));
  EXPECT_EQ(root.name, "root");
  EXPECT_EQ(root.uid, 0u);

  UserAccount again;
  ASSERT_TRUE(user_by_name(root.name.c_str(), &again));
  EXPECT_EQ(again.uid, root.uid);
  EXPECT_EQ(again.gid, root.gid);
  EXPECT_EQ(again.home, root.home);

  UserAccount me;
  ASSERT_TRUE(user_by_id(thread_effective_uid(), &me));
  EXPECT_EQ(me.uid, static_cast<uint32_t>(geteuid()));
}

TEST(IdentityNames, UnknownUsersAreNotFoundWithoutAnError) {
  UserAccount account;
  errno = EINVAL;
  EXPECT_FALSE(user_by_name("no-such-user-quarlo", &account));
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(user_by_name("", &account));
  EXPECT_FALSE(user_by_name(nullptr, &account));
  EXPECT_FALSE(user_by_id(4000000000u, &account));
}

TEST(IdentityNames, HostNameIsTheKernelsNodeName) {
  struct utsname host {};
  ASSERT_EQ(uname(&host), 0);
  std::string name;
  ASSERT_TRUE(host_name(&name));
  EXPECT_EQ(name, host.nodename);
}

}  // namespace
