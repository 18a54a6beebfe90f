// The cookie refresh of the daemon main: a fresh random text each time,
// the one before still accepted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quarlo_daemon_core.V6/administration/admin_commands.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"

namespace cookie_refresh_test {
namespace {

// The copy is built from the reported length, not up to the first NUL, so the terminating NUL
// counts in size(). The buffer belongs to the caller and is released with free().
std::string current_cookie(quarlo::DaemonCore& core) {
  int length = 0;
  unsigned char* bytes = nullptr;
  if (!core.copyCookie(length, bytes)) return "<none>";
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  std::free(bytes);
  return text;
}

TEST(CookieRefresh, HexTextWithItsNulAndThePreviousOneStillMatches) {
  EXPECT_FALSE(quarlo::dc_set_cookie(3, reinterpret_cast<const unsigned char*>("abc")))
      << "no daemon core, no cookie";
  quarlo::DaemonCore core;
  // The refresh takes no argument and reaches the core through this global.
  quarlo::daemonCore = &core;
  quarlo::handle_cookie_refresh();
  const std::string first = current_cookie(core);
  // 127 hex digits and the NUL make 128 bytes.
  ASSERT_EQ(128u, first.size());
  EXPECT_EQ('\0', first[127]);
  EXPECT_EQ(std::string::npos, first.substr(0, 127).find_first_not_of("0123456789ABCDEF"))
      << first;

  quarlo::handle_cookie_refresh();
  const std::string second = current_cookie(core);
  ASSERT_EQ(128u, second.size());
  EXPECT_NE(first, second);
  // A peer sends the text without its NUL.
  EXPECT_TRUE(core.cookieMatches(second.c_str()));
  EXPECT_TRUE(core.cookieMatches(first.c_str()));
  // One digit short of the 127, so a mere prefix is refused.
  EXPECT_FALSE(core.cookieMatches(second.substr(0, 126).c_str()));
  quarlo::handle_cookie_refresh();
  EXPECT_FALSE(core.cookieMatches(first.c_str())) << "only one cookie before the current one";
  // The core lives on this test's stack, so the global must not outlast it.
  quarlo::daemonCore = nullptr;
}

}  // namespace
}  // namespace cookie_refresh_test
