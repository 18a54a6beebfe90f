// The administrative commands every daemon answers, from real clients that
// run the handshake against the test daemon: the instance id, configuration
// values and remote settings, the no-op permission probes, reconfiguration,
// raised signals, session invalidation, and clients that misbehave.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/udp/safe_sock.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/e2e/test_daemon_clients.h"

namespace admin_commands_test {
namespace {

using quarlo_test::admin_daemon_options;
using quarlo_test::HandshakeClient;
using quarlo_test::send_empty_command;
using quarlo_test::start_admin_command;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// Failures come back as bracketed texts instead of ending the test here. None of them is sixteen
// characters long, so the callers' size checks fail and can print the step that broke.
std::string query_instance(HandshakeClient& client, const TestDaemon& daemon) {
  auto sock = start_admin_command(client, daemon, quarlo::DC_QUERY_INSTANCE);
  if (!sock) return "<no command>";
  sock->encode();
  if (!sock->end_of_message()) return "<send failed>";
  sock->decode();
  // The seventeenth byte stays zero, so the buffer can be returned as a C string. A zero byte
  // inside the answer would shorten the result and fail the callers' size checks.
  char bytes[17] = {};
  if (sock->get_bytes(bytes, 16) != 16) return "<short answer>";
  if (!sock->end_of_message()) return "<more than 16 bytes>";
  return bytes;
}

TEST(AdminCommands, InstanceIdIsSixteenHexCharactersForTheLifeOfTheProcess) {
  HandshakeClient client;
  std::string first;
  {
    TestDaemon daemon(admin_daemon_options());
    ASSERT_TRUE(daemon.ok());
    first = query_instance(client, daemon);
    ASSERT_EQ(16u, first.size()) << first;
    EXPECT_EQ(std::string::npos, first.find_first_not_of("0123456789abcdef")) << first;
    EXPECT_EQ(first, query_instance(client, daemon));
  }
  // The first TestDaemon is destroyed at the end of the block, before this one is built. Both get
  // the same options, so an id derived from those alone would fail the comparison at the end.
  TestDaemon restarted(admin_daemon_options());
  ASSERT_TRUE(restarted.ok());
  const std::string again = query_instance(client, restarted);
  EXPECT_EQ(16u, again.size());
  EXPECT_NE(first, again);
}

// The strings of a DC_CONFIG_VAL answer up to its end of message; a null
// string is "<null>", a missing end of message adds "<no end>".
std::vector<std::string> config_val(HandshakeClient& client, const TestDaemon& daemon, int command,
                                    const std::string& name, jovalin::Jovalin* record = nullptr) {
  std::vector<std::string> out;
  auto sock = start_admin_command(client, daemon, command);
  if (!sock) return {"<no command>"};
  std::string text = name;
  sock->encode();
  if (!sock->code(text) || !sock->end_of_message()) return {"<send failed>"};
  sock->decode();
  // The answer carries no count, so strings are read until the message is used up. The cap of
  // 10000 rounds bounds the loop if that point is not reached.
  for (int i = 0; i < 10000 && !sock->message_consumed(); ++i) {
    // With a record asked for, the first string is a summary and what follows is read as a
    // jovalin. A successful read adds nothing to out, so its size stays 1 and the caller can ask
    // for exactly one string; a failed read adds "<no record>" and makes it 2.
    if (record && out.size() == 1) {
      if (!quarlo::getJovalin(*sock, *record)) out.push_back("<no record>");
      continue;
    }
    // The string read belongs to this loop: it is copied into out and then freed. A null one goes
    // through free as well, which does nothing with it.
    char* value = nullptr;
    if (!sock->get_nullstr(value)) {
      out.push_back("<read failed>");
      return out;
    }
    out.push_back(value ? value : "<null>");
    std::free(value);
  }
  if (!sock->end_of_message()) out.push_back("<no end>");
  return out;
}

TEST(AdminCommands, ConfigValAnswersValuesNamesAndStatistics) {
  HandshakeClient client;
  TestDaemon daemon(admin_daemon_options(
      {"ADMIN_TEST_BASE=base", "ADMIN_TEST_KNOB=$(ADMIN_TEST_BASE)/x", "ADMIN_TEST_UNUSED=1"}));
  ASSERT_TRUE(daemon.ok());

  // A lookup by the plain query uses the knob and references its base.
  EXPECT_EQ(std::vector<std::string>{"base/x"},
            config_val(client, daemon, quarlo::CONFIG_VAL, "ADMIN_TEST_KNOB"));
  EXPECT_EQ(std::vector<std::string>{"Not defined"},
            config_val(client, daemon, quarlo::CONFIG_VAL, "NO_SUCH_KNOB_ANYWHERE"));

  // A known knob: expanded, raw, origin, default, use count ("n / m" with
  // references, "n" without).
  const std::vector<std::string> known =
      config_val(client, daemon, quarlo::DC_CONFIG_VAL, "admin_test_knob");
  // The size is asserted before the indexing below, because an answer of one string, such as an
  // error, would make known[1] to known[4] run past the end.
  ASSERT_EQ(5u, known.size()) << testing::PrintToString(known);
  EXPECT_EQ("base/x", known[0]);
  // Asked for in lower case, the knob is reported in the spelling of its definition. The raw text
  // keeps $(ADMIN_TEST_BASE), which the first string has already replaced by "base".
  EXPECT_EQ("ADMIN_TEST_KNOB = $(ADMIN_TEST_BASE)/x", known[1]);
  EXPECT_NE(std::string::npos, known[2].find(daemon.config_file())) << known[2];
  EXPECT_NE(std::string::npos, known[2].find(", line ")) << known[2];
  // This knob has no compiled-in default, so the fourth string is null, which config_val turns
  // into "<null>".
  EXPECT_EQ("<null>", known[3]);
  EXPECT_NE(std::string::npos, known[4].find(" / ")) << known[4];
  // Never used nor referenced: "0".
  const std::vector<std::string> unused =
      config_val(client, daemon, quarlo::DC_CONFIG_VAL, "ADMIN_TEST_UNUSED");
  ASSERT_EQ(5u, unused.size()) << testing::PrintToString(unused);
  // No CONFIG_VAL lookup in this test asks for this knob and no other knob refers to it; adding
  // either would change the count expected here.
  EXPECT_EQ("0", unused[4]);
  // A knob referenced by another: "n / m".
  const std::vector<std::string> referenced =
      config_val(client, daemon, quarlo::DC_CONFIG_VAL, "ADMIN_TEST_BASE");
  ASSERT_EQ(5u, referenced.size());
  EXPECT_NE(std::string::npos, referenced[4].find(" / ")) << referenced[4];
  // A knob with a compiled-in default reports it.
  const std::vector<std::string> defaulted =
      config_val(client, daemon, quarlo::DC_CONFIG_VAL, "SHUTDOWN_GRACEFUL_TIMEOUT");
  ASSERT_EQ(5u, defaulted.size()) << testing::PrintToString(defaulted);
  EXPECT_NE("<null>", defaulted[3]);

  // Queries whose whole answer is known beforehand. An unknown knob gives one null string here,
  // while the plain CONFIG_VAL query above answers "Not defined".
  const struct {
    const char* query;
    std::vector<std::string> answer;
  } fixed[] = {
      {"NO_SUCH_KNOB_ANYWHERE", {"<null>"}},
      {"?foo", {"!error:unsup:1: '?foo' is not supported"}},
  };
  for (const auto& c : fixed) {
    EXPECT_EQ(c.answer, config_val(client, daemon, quarlo::DC_CONFIG_VAL, c.query)) << c.query;
  }
  // The bracket is left open, so the pattern is not a valid regular expression.
  const std::vector<std::string> bad_regex =
      config_val(client, daemon, quarlo::DC_CONFIG_VAL, "?names:[");
  ASSERT_EQ(1u, bad_regex.size()) << testing::PrintToString(bad_regex);
  // A search by rfind from position 0 can match only at the very start, so 0 means that the answer
  // begins with this prefix. The rest of the message is left open.
  EXPECT_EQ(0u, bad_regex[0].rfind("!error:regex:", 0)) << bad_regex[0];

  const std::vector<std::string> sec =
      config_val(client, daemon, quarlo::DC_CONFIG_VAL, "?names:^SEC_");
  // The error answers above are single strings, so more than one entry shows that a list of names
  // came back.
  ASSERT_GT(sec.size(), 1u);
  bool lower_seen = false;
  for (const std::string& name : sec) {
    // The comparison ignores case, because knob names may be spelled either way. The size check
    // asks for at least one character after the prefix.
    EXPECT_TRUE(name.size() > 4 && strncasecmp(name.c_str(), "SEC_", 4) == 0) << name;
    lower_seen |= name.rfind("sec_", 0) == 0 || name.rfind("Sec", 0) == 0;
  }
  const std::vector<std::string> all = config_val(client, daemon, quarlo::DC_CONFIG_VAL, "?names");
  EXPECT_GT(all.size(), sec.size());
  EXPECT_NE(all.end(), std::find(all.begin(), all.end(), "ADMIN_TEST_KNOB"));

  jovalin::Jovalin stats;
  const std::vector<std::string> sum =
      config_val(client, daemon, quarlo::DC_CONFIG_VAL, "?stats", &stats);
  // One string also proves that the record was read and the message ended properly, since
  // config_val would have added "<no record>" or "<no end>" otherwise.
  ASSERT_EQ(1u, sum.size()) << testing::PrintToString(sum);
  EXPECT_GT(std::atoi(sum[0].c_str()), 0);
  for (const char* name :
       {"Macros", "Used", "Referenced", "Files", "StringBytes", "TablesBytes", "Sorted"}) {
    // Starting below zero makes an attribute that leaves the value unset fail the range check as
    // well.
    int64_t value = -1;
    EXPECT_TRUE(stats.ComputeAttrInt64Exact(name, value)) << name;
    EXPECT_GE(value, 0) << name;
  }
}

// Sends the admin name and the assignment as one message and returns the daemon's integer answer.
// The codes -100, -101 and -103 mark a failed start, send or read on the client's side. They
// differ from the 0 and -1 the cases expect, so a mismatch tells a broken exchange from a refused
// setting.
int set_config(HandshakeClient& client, const TestDaemon& daemon, int command,
               const std::string& admin, const std::string& line) {
  auto sock = start_admin_command(client, daemon, command);
  if (!sock) return -100;
  // The same code call sends when encoding and fills its argument when decoding, so it needs
  // variables it may write to, and the const arguments are copied.
  std::string a = admin;
  std::string c = line;
  sock->encode();
  if (!sock->code(a) || !sock->code(c) || !sock->end_of_message()) return -101;
  int result = -102;
  sock->decode();
  if (!sock->code(result) || !sock->end_of_message()) return -103;
  return result;
}

TEST(AdminCommands, RemoteSettingsAreCheckedByTheNameTheyReallySet) {
  HandshakeClient client;
  // Both kinds of remote setting are switched on, and the list of settable names holds just FOO
  // and BAR. NOTSETTABLE is therefore a well-formed name that must still be refused.
  TestDaemon daemon(
      admin_daemon_options({"ENABLE_RUNTIME_CONFIG=true", "ENABLE_PERSISTENT_CONFIG=true",
                            "PERSISTENT_CONFIG_DIR=$(SPOOL)", "SETTABLE_ATTRS_DAEMON=FOO, BAR"}));
  ASSERT_TRUE(daemon.ok());
  const int runtime = quarlo::DC_CONFIG_RUNTIME;
  const int persist = quarlo::DC_CONFIG_PERSIST;
  const struct {
    int command;
    const char* admin;
    const char* line;
    int result;
  } cases[] = {
      // FOO is checked, and may be set: the empty admin is refused by the
      // setting itself, "$x" is recorded.
      {runtime, "", "FOO = 1", -1},           {runtime, "$x", "FOO = 1", 0},
      {runtime, "$x", "NOTSETTABLE = 1", -1}, {runtime, "", "", -1},  // no name at all
      {runtime, "", "BAD-NAME = 1", -1},                              // not a knob name
      {runtime, "", "no assignment", -1},                             // names nothing
      {persist, "BAR", "BAR = persisted", 0}, {persist, "NOTSETTABLE", "NOTSETTABLE = 2", -1},
  };
  // The cases go to one daemon in order. The accepted FOO and BAR lines are what the values read
  // at the end of the test rest on, and the refused lines must not disturb them.
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, set_config(client, daemon, c.command, c.admin, c.line))
        << c.command << " '" << c.admin << "' '" << c.line << "'";
  }
  EXPECT_TRUE(daemon.log_has("trying to modify \"NOTSETTABLE\""));
  // "OO" would be FOO with its first letter lost, a sign that the name was cut wrongly before the
  // check. FOO itself may be set, so it must not appear in a refusal either.
  EXPECT_FALSE(daemon.log_has("trying to modify \"OO\""));
  EXPECT_FALSE(daemon.log_has("trying to modify \"FOO\""));
  EXPECT_TRUE(daemon.log_has("Rejecting attempt to set param with invalid name (BAD-NAME)"));
  // A line that names nothing is logged with null in place of the name; either way of bracketing
  // it is accepted.
  EXPECT_TRUE(daemon.log_has("Rejecting attempt to set param with invalid name (null)") ||
              daemon.log_has("Rejecting attempt to set param with invalid name ((null))"));

  // Accepted values hold from the next reconfiguration on.
  EXPECT_EQ(std::vector<std::string>{"Not defined"},
            config_val(client, daemon, quarlo::CONFIG_VAL, "FOO"));
  ASSERT_TRUE(send_empty_command(client, daemon, quarlo::DC_RECONFIG));
  ASSERT_TRUE(daemon.log_has("test daemon: dc_main_config", 10000));
  // Polls until FOO reads 1, with at most 100 pauses of 50 ms, about five seconds besides the
  // queries themselves. If the value does not arrive, the loop just ends and the expectation after
  // it reports the failure.
  for (int i = 0; i < 100 && config_val(client, daemon, quarlo::CONFIG_VAL, "FOO") !=
                                 std::vector<std::string>{"1"};
       ++i) {
    usleep(50 * 1000);
  }
  EXPECT_EQ(std::vector<std::string>{"1"}, config_val(client, daemon, quarlo::CONFIG_VAL, "FOO"));
  EXPECT_EQ(std::vector<std::string>{"persisted"},
            config_val(client, daemon, quarlo::CONFIG_VAL, "BAR"));
}

TEST(AdminCommands, NoOpCommandsSucceedExactlyForTheClientsLevels) {
  HandshakeClient client;
  // READ, WRITE and ADMINISTRATOR for everyone; the other levels denied.
  TestDaemonOptions options;
  // Built from claim_server_settings directly, because admin_daemon_options would add
  // ALLOW_DAEMON=* and this test needs that level denied.
  options.settings = quarlo_test::claim_server_settings(
      {"TESTD_NOP_ECHOES=false", "ALLOW_ADMINISTRATOR=*", "DENY_DAEMON=*", "DENY_OWNER=*",
       "DENY_NEGOTIATOR=*", "DENY_CONFIG=*", "DENY_ADVERTISE_STARTD=*"});
  TestDaemon daemon(options);
  ASSERT_TRUE(daemon.ok());
  // The schedd and master advertise levels are expected to be refused although the settings above
  // have no deny line of their own for them.
  const struct {
    int command;
    const char* name;
    bool allowed;
  } cases[] = {
      {quarlo::DC_NOP, "DC_NOP", true},
      {quarlo::DC_NOP_READ, "DC_NOP_READ", true},
      {quarlo::DC_NOP_WRITE, "DC_NOP_WRITE", true},
      {quarlo::DC_NOP_ADMINISTRATOR, "DC_NOP_ADMINISTRATOR", true},
      {quarlo::DC_NOP_DAEMON, "DC_NOP_DAEMON", false},
      {quarlo::DC_NOP_OWNER, "DC_NOP_OWNER", false},
      {quarlo::DC_NOP_NEGOTIATOR, "DC_NOP_NEGOTIATOR", false},
      {quarlo::DC_NOP_CONFIG, "DC_NOP_CONFIG", false},
      {quarlo::DC_NOP_ADVERTISE_STARTD, "DC_NOP_ADVERTISE_STARTD", false},
      {quarlo::DC_NOP_ADVERTISE_SCHEDD, "DC_NOP_ADVERTISE_SCHEDD", false},
      {quarlo::DC_NOP_ADVERTISE_MASTER, "DC_NOP_ADVERTISE_MASTER", false},
  };
  for (const auto& c : cases) {
    const bool sent = send_empty_command(client, daemon, c.command);
    const std::string served =
        std::string("for command ") + std::to_string(c.command) + " (" + c.name + ")";
    // The served text is the beginning of this one. The checks therefore rely on what surrounds
    // it: the HandleReq wording in front for a command that ran, the ", access level" tail for one
    // that was refused.
    const std::string denied =
        std::string("for command ") + std::to_string(c.command) + " (" + c.name + "), access level";
    if (c.allowed) {
      EXPECT_TRUE(sent) << c.name << client.errors.fullText();
      EXPECT_TRUE(daemon.log_has("Calling HandleReq <handle_nop()> (0) " + served, 5000)) << c.name;
    } else {
      // The daemon refuses the new session: the client hears of it.
      EXPECT_FALSE(sent) << c.name;
      // This text names no command; the next check ties the denial to the level being tried.
      EXPECT_TRUE(daemon.log_has("PERMISSION DENIED to ", 5000));
      EXPECT_TRUE(daemon.log_has(denied, 5000)) << c.name;
      // Asked after the wait for the denial, when the daemon has dealt with the command. Asked
      // earlier, a missing line could just mean that the daemon had not got to it yet.
      EXPECT_FALSE(daemon.log_has("Calling HandleReq <handle_nop()> (0) " + served)) << c.name;
    }
  }
}

TEST(AdminCommands, ReconfigurationByCommandAndByHostSignal) {
  HandshakeClient client;
  // The test daemon logs TESTD_MARK when it reconfigures, so the value shows which state of the
  // file it has read.
  TestDaemon daemon(admin_daemon_options({"TESTD_MARK=first"}));
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(send_empty_command(client, daemon, quarlo::DC_RECONFIG));
  // Waiting here keeps the two reconfigurations apart: if the file were changed before the daemon
  // had acted on the command, this first one could already log "second".
  EXPECT_TRUE(daemon.log_has("dc_main_config TESTD_MARK=first", 10000)) << daemon.log();
  // The host's SIGHUP reaches the loop and reconfigures from the file.
  quarlo_test::write_file(daemon.config_file(),
                          quarlo_test::read_file(daemon.config_file()) + "TESTD_MARK = second\n");
  ASSERT_EQ(0, ::kill(daemon.pid(), SIGHUP));
  EXPECT_TRUE(daemon.log_has("Got SIGHUP.  Re-reading config files.", 10000));
  EXPECT_TRUE(daemon.log_has("dc_main_config TESTD_MARK=second", 10000)) << daemon.log();

  TestDaemon delayed(
      admin_daemon_options({"TESTD_DELAY_RECONFIG=true", "TESTD_DEBUG=D_COMMAND D_FULLDEBUG"}));
  ASSERT_TRUE(delayed.ok());
  ASSERT_TRUE(send_empty_command(client, delayed, quarlo::DC_RECONFIG_FULL));
  // The delay message proves that the command arrived. Without it, the missing dc_main_config line
  // below could also mean that the request was lost.
  EXPECT_TRUE(delayed.log_has("Delaying reconfig.", 10000));
  EXPECT_FALSE(delayed.log_has("dc_main_config"));
}

// A method taken out of the configuration is refused from the
// reconfiguration on, at every level: first at the level whose policy the
// daemon built last, then at the others.
TEST(AdminCommands, AMethodRemovedByReconfigurationIsRefusedAtOnceAtEveryLevel) {
  HandshakeClient client;
  TestDaemon daemon(admin_daemon_options());
  ASSERT_TRUE(daemon.ok());
  // Makes WRITE the level served last before the change, which is the level the loop below tries
  // first. It also leaves one served line in the log, which the counting at the end allows for.
  ASSERT_TRUE(send_empty_command(client, daemon, quarlo::DC_NOP_WRITE)) << client.errors.fullText();
  // 60021 is the number of DC_NOP_WRITE, the command just sent.
  ASSERT_TRUE(daemon.log_has("Calling HandleReq <handle_nop()> (0) for command 60021", 5000));

  // The setting is appended because a later line overrides an earlier one for the same knob, and
  // the rest of the daemon's configuration has to stay as it was.
  quarlo_test::write_file(daemon.config_file(),
                          quarlo_test::read_file(daemon.config_file()) +
                              "SEC_DEFAULT_AUTHENTICATION_METHODS = ANONYMOUS\n");
  ASSERT_EQ(0, ::kill(daemon.pid(), SIGHUP));
  // kill returns before the daemon has reread its file. Commands sent before this line appears
  // could still be negotiated under the old methods, and the test would fail for the wrong reason.
  ASSERT_TRUE(daemon.log_has("test daemon: dc_main_config", 10000)) << daemon.log();

  const struct {
    int command;
    const char* name;
  } levels[] = {
      {quarlo::DC_NOP_WRITE, "DC_NOP_WRITE"},
      {quarlo::DC_NOP_READ, "DC_NOP_READ"},
      {quarlo::DC_NOP_ADMINISTRATOR, "DC_NOP_ADMINISTRATOR"},
      {quarlo::DC_NOP_DAEMON, "DC_NOP_DAEMON"},
  };
  for (const auto& level : levels) {
    // A new client: no session of before the reconfiguration to resume.
    quarlo::SecMan::forgetAllSessions();
    EXPECT_FALSE(send_empty_command(client, daemon, level.command)) << level.name;
    const std::string served = "Calling HandleReq <handle_nop()> (0) for command " +
                               std::to_string(level.command) + " (" + level.name + ")";
    const std::string log = daemon.log();
    // The log covers the daemon's whole life, so occurrences are counted instead of looking for
    // one. DC_NOP_WRITE must be found once, from the command sent before the change, and the other
    // levels zero times; a count of 2 would mean that WRITE was served again afterwards.
    size_t times = 0;
    for (size_t at = log.find(served); at != std::string::npos; at = log.find(served, at + 1)) {
      ++times;
    }
    EXPECT_EQ(level.command == quarlo::DC_NOP_WRITE ? 1u : 0u, times)
        << level.name << " served after CLAIMTOBE was taken out";
  }
}

// DC_RAISESIGNAL carries the signal number after the command.
TEST(AdminCommands, RaisedSignalsOverTcpAndUdp) {
  HandshakeClient client;
  // SIGQUIT asks the daemon for a fast shutdown, yet a third signal is sent to it after that. The
  // daemon has to stay up in between, which is what this setting is for.
  TestDaemon daemon(admin_daemon_options({"TESTD_FAST_STAYS=true"}));
  ASSERT_TRUE(daemon.ok());
  auto tcp = start_admin_command(client, daemon, quarlo::DC_RAISESIGNAL);
  ASSERT_NE(nullptr, tcp) << client.errors.fullText();
  int hup = SIGHUP;
  tcp->encode();
  ASSERT_TRUE(tcp->code(hup) && tcp->end_of_message());
  EXPECT_TRUE(daemon.log_has("Got SIGHUP.  Re-reading config files.", 10000)) << daemon.log();

  // start_admin_command opens TCP connections, so the UDP cases connect a SafeSock themselves and
  // run the handshake on it through client.start.
  quarlo::SafeSock udp;
  udp.set_timeout_raw(5);
  ASSERT_EQ(1, udp.connect(daemon.loopback_address().c_str(), 0, false, nullptr));
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(&udp, quarlo::DC_RAISESIGNAL))
      << client.errors.fullText();
  int quit = SIGQUIT;
  udp.encode();
  ASSERT_TRUE(udp.code(quit) && udp.end_of_message());
  EXPECT_TRUE(daemon.log_has("Got SIGQUIT.  Performing fast shutdown.", 10000)) << daemon.log();

  quarlo::SafeSock again;
  again.set_timeout_raw(5);
  ASSERT_EQ(1, again.connect(daemon.loopback_address().c_str(), 0, false, nullptr));
  ASSERT_EQ(quarlo::StartCommandSucceeded, client.start(&again, quarlo::DC_RAISESIGNAL))
      << client.errors.fullText();
  // No handler is registered for this number. The daemon is expected to log the request, number
  // included, rather than drop it silently.
  int unregistered = 12345;
  again.encode();
  ASSERT_TRUE(again.code(unregistered) && again.end_of_message());
  EXPECT_TRUE(daemon.log_has("DaemonCore: received request for unregistered Signal 12345 !", 10000))
      << daemon.log();
}

TEST(AdminCommands, InvalidatedSessionIsGoneAndTheFamilySessionStays) {
  HandshakeClient client;
  TestDaemon daemon(admin_daemon_options(
      {"TESTD_FAMILY_SESSION=family:test", "TESTD_DEBUG=D_COMMAND D_SECURITY D_FULLDEBUG"}));
  ASSERT_TRUE(daemon.ok());
  ASSERT_TRUE(send_empty_command(client, daemon, quarlo::DC_NOP_WRITE)) << client.errors.fullText();
  // The client's command map holds the id of the session that the command above negotiated. For a
  // daemon at address A the key is "{A,<60021>}", with the number of DC_NOP_WRITE, and findValue
  // returns 0 when the key is there.
  quarlo::MyString sid;
  ASSERT_EQ(0, quarlo::SecMan::commandMap().findValue(
                   quarlo::MyString(("{" + daemon.loopback_address() + ",<60021>}").c_str()), sid));
  // Tells whether the request went out, not whether a session was dropped; the latter shows in the
  // daemon's log. The text is a session id, optionally followed by a newline and a jovalin about
  // the sender.
  auto invalidate = [&](const std::string& text) {
    auto sock = start_admin_command(client, daemon, quarlo::DC_INVALIDATE_KEY);
    if (!sock) return false;
    std::string copy = text;
    sock->encode();
    return sock->code(copy) && sock->end_of_message() == 1;
  };
  // The daemon drops the session: the client's next resumption of it is
  // refused (the client learns it only from the daemon's side); once the
  // client forgets it too, the next command negotiates.
  ASSERT_TRUE(invalidate(sid.c_str())) << client.errors.fullText();
  // Nothing answers an invalidation: the daemon's log tells when it was
  // acted on, which a command on another connection could otherwise pass.
  ASSERT_TRUE(
      daemon.log_has(std::string("DC_INVALIDATE_KEY: removed key id ") + sid.c_str(), 5000));
  // The result is left unchecked, because the client still holds the session and may count the
  // send as a success. The daemon's log decides.
  send_empty_command(client, daemon, quarlo::DC_NOP_WRITE);
  EXPECT_TRUE(daemon.log_has(std::string("attempt to open invalid session ") + sid.c_str(), 5000));
  quarlo::SecMan::invalidateSession(sid.c_str());
  ASSERT_TRUE(send_empty_command(client, daemon, quarlo::DC_NOP_WRITE)) << client.errors.fullText();
  // The same key is looked up again: a different id under it shows that a new session was
  // negotiated and the old one was not revived.
  quarlo::MyString renewed;
  ASSERT_EQ(
      0, quarlo::SecMan::commandMap().findValue(
             quarlo::MyString(("{" + daemon.loopback_address() + ",<60021>}").c_str()), renewed));
  EXPECT_STRNE(sid.c_str(), renewed.c_str());

  // For an id without a session, just the sending is checked.
  ASSERT_TRUE(invalidate("no-such-session")) << client.errors.fullText();
  // The lines after the id are the jovalin. Its ConnectSinful says which daemon is asking, and
  // that address comes back in the log message checked below.
  ASSERT_TRUE(invalidate("family:test\nConnectSinful = \"<127.0.0.1:9>\"\n"));
  EXPECT_TRUE(daemon.log_has("DC_INVALIDATE_KEY: Refusing to invalidate family session", 5000));
  // The handler writes these after the line above: the log may hold that
  // one alone for a moment.
  EXPECT_TRUE(daemon.log_has(
      "DC_INVALIDATE_KEY: The daemon at <127.0.0.1:9> says it's not in the same family", 5000));
  EXPECT_TRUE(daemon.log_has("SEC_USE_FAMILY_SESSION is set.", 5000));
  // The parenthesis is not closed, so the part after the newline cannot be parsed.
  ASSERT_TRUE(invalidate("anything\nA = ("));
  EXPECT_TRUE(daemon.log_has("DC_INVALIDATE_KEY: got unparseable jovalin", 5000));
}

TEST(AdminCommands, ClientsThatHangUpOrSendNoiseAreLoggedAndTheNextIsServed) {
  HandshakeClient client;
  TestDaemon daemon(admin_daemon_options());
  ASSERT_TRUE(daemon.ok());
  {
    // The command, then nothing: its request never comes.
    auto sock = start_admin_command(client, daemon, quarlo::DC_CONFIG_VAL);
    // The socket is destroyed when this block ends. The daemon, still waiting for the name to look
    // up, then finds the connection gone.
    ASSERT_NE(nullptr, sock);
  }
  EXPECT_TRUE(daemon.log_has("Can't read parameter name", 10000)) << daemon.log();
  {
    // A bare TCP connection without the handshake or message framing of the client classes, so the
    // daemon gets exactly the bytes written here.
    const int fd = quarlo_test::raw_connection(daemon.port());
    ASSERT_GE(fd, 0);
    std::string noise;
    // The noise is the same in each run: byte i is i * 7919 modulo 256, which starts 0, 239, 222,
    // 205. A failure can therefore be repeated.
    for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919) & 0xff);
    quarlo_test::send_bytes(fd, noise);
    // The daemon has to hang up by itself within ten seconds; the test closes its own end after
    // that.
    EXPECT_TRUE(quarlo_test::closed_by_peer(fd, 10000));
    ::close(fd);
  }
  // Just 4096 bytes were sent, so what breaks the limit is the length the daemon reads out of the
  // noise, not the amount of data received.
  EXPECT_TRUE(daemon.log_has("IO: Incoming packet is larger than 1MB limit", 5000));
  // A complete exchange after both misbehaving clients. Sixteen characters mean that the whole
  // query worked, as the failure texts of query_instance have other lengths.
  EXPECT_EQ(16u, query_instance(client, daemon).size()) << daemon.log();
}

}  // namespace
}  // namespace admin_commands_test
