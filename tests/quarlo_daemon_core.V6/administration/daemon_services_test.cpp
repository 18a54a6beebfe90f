// The daemon main's small services: the cookie refresh (a fresh random text
// each time, the one before still accepted, a pass past the handshake for
// the daemon's own commands) and the run mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "quarlo_daemon_core.V6/administration/admin_commands.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_daemon_core.V6/commands/command_exchange_world.h"

namespace daemon_services_test {
namespace {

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
  quarlo::daemonCore = &core;
  quarlo::handle_cookie_refresh();
  const std::string first = current_cookie(core);
  ASSERT_EQ(128u, first.size());
  EXPECT_EQ('\0', first[127]);
  EXPECT_EQ(std::string::npos, first.substr(0, 127).find_first_not_of("0123456789ABCDEF")) << first;

  quarlo::handle_cookie_refresh();
  const std::string second = current_cookie(core);
  ASSERT_EQ(128u, second.size());
  EXPECT_NE(first, second);
  // A peer sends the text without its NUL.
  EXPECT_TRUE(core.cookieMatches(second.c_str()));
  EXPECT_TRUE(core.cookieMatches(first.c_str()));
  EXPECT_FALSE(core.cookieMatches(second.substr(0, 126).c_str()));
  quarlo::handle_cookie_refresh();
  EXPECT_FALSE(core.cookieMatches(first.c_str())) << "only one cookie before the current one";
  quarlo::daemonCore = nullptr;
}

struct Outcome {
  bool called = false;
  bool success = false;
};

void note_outcome(bool success, quarlo::Sock*, quarlo::ErrorStack*, const std::string&, bool,
                  void* data) {
  auto* outcome = static_cast<Outcome*>(data);
  outcome->called = true;
  outcome->success = success;
}

// A daemon that sends a command to its own command address shows its cookie
// and is let in without a handshake, whatever its security policy asks.
TEST(CookieRefresh, ACommandToTheOwnAddressSkipsTheHandshake) {
  quarlo_test::ExchangeWorld world(
      {"SEC_DEFAULT_AUTHENTICATION=REQUIRED", "SEC_DEFAULT_ENCRYPTION=REQUIRED"});
  world.registerCommand(1001, quarlo::ALLOW, quarlo_test::count_handler());
  quarlo::handle_cookie_refresh();

  quarlo::ReliSock* sock = new quarlo::ReliSock();
  sock->set_timeout_raw(5);
  ASSERT_EQ(1, sock->connect(world.address.c_str(), 0, false, nullptr));
  quarlo::ErrorStack errors;
  Outcome outcome;
  quarlo::StartCommandRequest request;
  request.m_cmd = 1001;
  request.m_sock = sock;
  request.m_errstack = &errors;
  request.m_nonblocking = true;
  request.m_callback_fn = note_outcome;
  request.m_misc_data = &outcome;
  quarlo::SecMan sec_man;
  sec_man.startCommand(request);
  ASSERT_TRUE(world.runUntil([&] { return outcome.called && world.counter.calls == 1; }))
      << errors.fullText();
  EXPECT_TRUE(outcome.success) << errors.fullText();
  EXPECT_EQ(1, world.counter.calls);
  EXPECT_TRUE(world.log->has_line_containing("DC_AUTHENTICATE: received DC_AUTHENTICATE"));
  EXPECT_TRUE(world.log->has_line_containing("DAEMONCORE: Leaving ReadCommand"));
  EXPECT_FALSE(world.log->has_line_containing("received invalid cookie"));
  // Authentication is required, yet none ran and no session was made.
  EXPECT_FALSE(world.log->has_line_containing("HANDSHAKE: in handshake"));
  EXPECT_FALSE(world.log->has_line_containing("added incoming session id"));
  delete sock;
}

TEST(RunMode, TheSwitchReturnsThePreviousBackgroundSetting) {
  ASSERT_EQ(1, quarlo::daemon_main_state().foreground);
  EXPECT_FALSE(quarlo::dc_set_background(true));
  EXPECT_EQ(0, quarlo::daemon_main_state().foreground);
  EXPECT_TRUE(quarlo::dc_set_background(false));
  EXPECT_EQ(1, quarlo::daemon_main_state().foreground);
}

}  // namespace
}  // namespace daemon_services_test
