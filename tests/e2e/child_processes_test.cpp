// Child processes through the real daemon core: what Create_Process gives a
// child (seen by the child probe), what it refuses, and what the reapers
// get when children end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/processes/waits.h"
#include "quarlo_procd/proc_family_interface.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/process/env.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/program_for_account.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"
#include "tests/support/test_command_server.h"
#include "tests/support/test_daemon_fixture.h"

namespace child_processes_test {
namespace {

using quarlo::DaemonCore;

// The directory comes in as a macro at build time, so the probe is found whatever the working
// directory of the test run is.
const std::string kProbe = std::string(QUARLO_TEST_BINARY_DIR) + "/tests/child_probe";
// ChildWorld gives this to the core as the address for children, and WhatTheChildGets expects the
// same text back inside QUARLO_INHERIT.
constexpr const char kParentAddress[] = "<127.0.0.1:9618>";

// stat() follows links and any error counts as absent, so a dangling link or a path that cannot be
// searched gives false.
bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// The directory stream is itself an open descriptor and is counted in each call. The number is
// therefore only good for comparing two calls, as RefusalsLeaveNothingBehind does. Without /proc
// the result is 0.
int open_descriptor_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// The probe's report as "name" -> "rest of the line" (arg lines keyed
// "arg N", var lines "var NAME"); empty when it never came.
std::map<std::string, std::string> read_report(const std::string& path) {
  std::map<std::string, std::string> report;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    // These three kinds of line occur many times, so their second word joins the key to keep them
    // apart: "var PATH /bin" is stored under "var PATH" with the value "/bin".
    if (key == "arg" || key == "var" || key == "unset") {
      std::string second;
      words >> second;
      key += " " + second;
    }
    std::string rest;
    std::getline(words, rest);
    // getline leaves the separating blank in front, so "nice 19" gives " 19" and then "19". The
    // test for empty is needed because substr(1) on an empty string throws, and "unset" lines have
    // nothing after the name.
    report[key] = rest.empty() ? "" : rest.substr(1);
  }
  return report;
}

// Exits the reapers saw: pid -> status, in order.
struct Reaped {
  std::vector<std::pair<int, int>> exits;
};
// Reapers are plain functions without an object, so they find the current world's list through
// this pointer. ChildWorld sets it when built and clears it when destroyed; record_exit does not
// check it, so exits may be handled only while a world lives.
Reaped* reaped = nullptr;
int record_exit(int pid, int status) {
  reaped->exits.emplace_back(pid, status);
  return 0;
}

// A daemon core with its wake-up pair and the exit signal, and a reaper
// that records.
struct ChildWorld {
  // The checks in here are EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. A failure is recorded and the test goes on.
  ChildWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    addresses.set("USE_PROCD", "false");
    quarlo::daemonCore = &core;
    EXPECT_TRUE(core.connectAsyncPipe());
    // The loop hands over ended children through this signal's handler. AtMostMaxReapsPerCycle
    // cancels the registration to put a counting handler in its place.
    core.Register_Signal(quarlo::DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS",
                         quarlo::handle_dc_servicewaitpids, "HandleDC_SERVICEWAITPIDS()");
    core.setAddressForChildren(kParentAddress);
    reaped = &seen;
    reaper = core.Register_FunctionReaperHandler("test", record_exit, "record_exit");
  }
  ~ChildWorld() { reaped = nullptr; }

  // Runs the loop until n exits were reaped (at most 60 s).
  bool reap(size_t n) {
    // n counts all exits since the world was built, not new ones. A test that starts several
    // children in turn therefore notes the size before each start and waits for one more.
    return core.runUntil([this, n] { return seen.exits.size() >= n; }, 60000);
  }

  // Only what a test sets differs from a plain start. The socks array ends with a null pointer,
  // and the first number of an affinity array is the array's length with itself included: {2, 1}
  // names CPU 1 and {1} names none.
  struct Start {
    std::vector<std::string> extra_args = {};
    quarlo::Env* env = nullptr;
    const char* cwd = nullptr;
    const quarlo::ProcessFamilySpec* family = nullptr;
    quarlo::Stream** socks = nullptr;
    int nice = 0;
    int options = 0;
    const int* affinity = nullptr;
  };
  // The probe gets its own name as argument 0, the report path as argument 1 and the extra
  // arguments after that. The result is the child's pid, or 0 when Create_Process refused.
  int start_probe(const std::string& report, const Start& how) {
    quarlo::ArgList args;
    args.AddArg("child_probe");
    args.AddArg(report.c_str());
    for (const std::string& arg : how.extra_args) args.AddArg(arg.c_str());
    return core.Create_Process(kProbe.c_str(), args, quarlo::PRIV_UNKNOWN, reaper, 0, 0, how.env,
                               how.cwd, how.family, how.socks, nullptr, nullptr, how.nice, nullptr,
                               how.options, nullptr, how.affinity, nullptr);
  }

  // Members are built in this order and destroyed in reverse, so the settings in addresses exist
  // before the core is built and outlive it.
  quarlo_test::AddressWorld addresses;
  DaemonCore core;
  Reaped seen;
  int reaper = 0;
  quarlo_test::TempDir dir;
};

// {"A", "B"} becomes --var A --var B. The report then has a "var" line for a name that is set and
// an "unset" line for one that is not.
std::vector<std::string> vars(std::initializer_list<const char*> names) {
  std::vector<std::string> args;
  for (const char* name : names) {
    args.push_back("--var");
    args.push_back(name);
  }
  return args;
}

TEST(CreateProcess, WhatTheChildGets) {
  ChildWorld w;
  quarlo_test::LogCapture log;
  // Put into this process's own environment so that the cases can tell an inherited environment,
  // where the child sees "kept", from a minimal one, where it is unset.
  setenv("HOME_FOR_PROBE", "kept", 1);
  quarlo::Env caller_env;
  caller_env.SetEnv("CALLER_VAR", "from caller");
  const quarlo::ProcessFamilySpec family{};
  const int cpu1[] = {2, 1};
  const int none[] = {1};
  const std::string plain_inherit = std::to_string(getpid()) + " " + kParentAddress + " 0 0";

  // The expected map lists only the keys a case cares about; whatever else the probe reports is
  // not compared.
  struct Case {
    const char* name;
    ChildWorld::Start how;
    std::vector<std::string> args;
    std::map<std::string, std::string> expected;
  };
  // The case keeps only a pointer into this string, so the string has to outlive the loop below.
  const std::string cwd = w.dir.path();
  // The vector is never changed after this, as the loop takes each report's number from the
  // element's address. The low priority case passes 5 and expects 19, so it pins the priority the
  // child ends up with and not the number asked for.
  std::vector<Case> cases = {
      {"plain program",
       {},
       vars({"QUARLO_INHERIT", "QUARLO_PRIVATE_INHERIT", "HOME_FOR_PROBE"}),
       {{"var QUARLO_INHERIT", plain_inherit},
        {"unset QUARLO_PRIVATE_INHERIT", ""},
        {"var HOME_FOR_PROBE", "kept"}}},
      {"minimal environment",
       {.env = &caller_env, .options = quarlo::CREATE_OPT_MINIMAL_ENV},
       vars({"PATH", "QUARLO_INHERIT", "HOME_FOR_PROBE", "CALLER_VAR"}),
       {{"var PATH", getenv("PATH")},
        {"unset QUARLO_INHERIT", ""},
        {"unset HOME_FOR_PROBE", ""},
        {"var CALLER_VAR", "from caller"}}},
      {"no inheritance variables",
       {.options = quarlo::CREATE_OPT_NO_INHERIT_VARS},
       vars({"QUARLO_INHERIT", "HOME_FOR_PROBE"}),
       {{"unset QUARLO_INHERIT", ""}, {"var HOME_FOR_PROBE", "kept"}}},
      {"working directory", {.cwd = cwd.c_str()}, {}, {{"cwd", cwd}}},
      {"low priority", {.nice = 5}, {}, {{"nice", "19"}}},
      {"affinity to CPU 1", {.affinity = cpu1}, {}, {{"cpus", "1"}}},
  };
  for (Case& c : cases) {
    const std::string report = w.dir / (std::string("report-") + std::to_string(&c - &cases[0]));
    ChildWorld::Start how = c.how;
    how.extra_args = c.args;
    // Exits pile up in one list over all cases, so the wait is for one more than were there before
    // this start.
    const size_t before = w.seen.exits.size();
    const int pid = w.start_probe(report, how);
    ASSERT_GT(pid, 0) << c.name;
    ASSERT_TRUE(w.reap(before + 1)) << c.name;
    EXPECT_EQ(w.seen.exits.back(), std::make_pair(pid, 0)) << c.name;
    const auto got = read_report(report);
    for (const auto& [key, value] : c.expected) {
      // Checked before at(), which would throw for a key that is not in the report.
      ASSERT_TRUE(got.count(key)) << c.name << ": no " << key;
      EXPECT_EQ(got.at(key), value) << c.name << ": " << key;
    }
  }

  // An empty mask is refused by the host: logged, and the child runs.
  {
    const std::string report = w.dir / "report-empty-mask";
    const size_t before = w.seen.exits.size();
    ChildWorld::Start how;
    // The array's length is 1, so no CPU follows it and the mask stays empty. Error 22 in the log
    // line is the host's EINVAL.
    how.affinity = none;
    ASSERT_GT(w.start_probe(report, how), 0);
    ASSERT_TRUE(w.reap(before + 1));
    EXPECT_EQ(w.seen.exits.back().second, 0);
    EXPECT_TRUE(exists(report));
    EXPECT_TRUE(log.has_line_containing("Failed to set process affinity. (last-error=22)"));
  }

  // A family: its own group, registered before the child runs on.
  {
    const std::string report = w.dir / "report-family";
    const std::string marker = w.dir / "family-marker";
    const size_t before = w.seen.exits.size();
    ChildWorld::Start how;
    how.family = &family;
    // The sleep keeps the child alive while its usage is asked for below; a child that had already
    // ended and been reaped would no longer be registered.
    how.extra_args = {"--marker", marker, "--sleep", "3000"};
    const int pid = w.start_probe(report, how);
    ASSERT_GT(pid, 0);
    ASSERT_NE(w.core.procFamily(), nullptr);
    quarlo::FamilyUsage usage{};
    EXPECT_TRUE(w.core.procFamily()->get_usage(pid, usage, false));
    ASSERT_TRUE(w.reap(before + 1));
    // A process group whose id equals the child's pid means that the child leads a group of its
    // own and has not stayed in this process's group.
    EXPECT_EQ(read_report(report)["pgid"], std::to_string(pid));
    // Unregistered at its exit.
    EXPECT_FALSE(w.core.procFamily()->get_usage(pid, usage, false));
  }

  // One socket handed down: it alone is open in the child besides 0-2.
  {
    const std::string report = w.dir / "report-socket";
    quarlo::ReliSock listener;
    ASSERT_TRUE(listener.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true));
    ASSERT_TRUE(listener.listen());
    // The null pointer ends the list, as no length is passed along.
    quarlo::Stream* socks[] = {&listener, nullptr};
    const size_t before = w.seen.exits.size();
    ChildWorld::Start how;
    how.socks = socks;
    how.extra_args = vars({"QUARLO_INHERIT"});
    ASSERT_GT(w.start_probe(report, how), 0);
    ASSERT_TRUE(w.reap(before + 1));
    auto got = read_report(report);
    // The whole list is compared, so any other descriptor of this process that leaked into the
    // child would fail here.
    EXPECT_EQ(got["fds"], "0 1 2 " + std::to_string(listener.get_file_desc()));
    EXPECT_NE(got["var QUARLO_INHERIT"].find(" 1 "), std::string::npos);
    // Private again in this process.
    EXPECT_EQ(fcntl(listener.get_file_desc(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
}

TEST(CreateProcess, RefusalsLeaveNothingBehind) {
  ChildWorld w;
  quarlo_test::LogCapture log;
  const std::string text_file = w.dir / "notes.txt";
  std::ofstream(text_file) << "no program here\n";
  // With the execute bit set, the refusal can only come from the content: the kernel finds no
  // program format and no "#!", which is ENOEXEC, error 8.
  chmod(text_file.c_str(), 0755);
  const std::string script = w.dir / "script";
  std::ofstream(script) << "#!/bin/sh\nexit 0\n";
  chmod(script.c_str(), 0755);

  struct Case {
    const char* name;
    std::string executable;
    bool scripts_allowed;
    int reaper;
    const char* logged;
  };
  // Each case stops the start for a different reason. The script used in the last two is a good
  // one, as the end of the test shows, so those refusals come from the setting and from the reaper
  // id alone.
  const Case cases[] = {
      {"missing executable", w.dir / "absent", true, w.reaper, "is not a valid Windows executable"},
      {"no program and no #!", text_file, true, w.reaper, "CreateProcess failed, errno=8"},
      {"scripts refused", script, false, w.reaper,
       "ERROR: failed to produce Win32 argument string from CreateProcess: "},
      {"reaper id not handed out", script, true, w.core.nextReaperId(),
       "Create_Process: invalid reaper_id"},
  };
  for (const Case& c : cases) {
    w.addresses.set("ALLOW_SCRIPTS_TO_RUN_AS_EXECUTABLES", c.scripts_allowed ? "true" : "false");
    // Cleared for each case so that a line logged by an earlier refusal cannot satisfy the check
    // below.
    log.clear();
    // Descriptors and table entries are counted before the call and compared after it, so a
    // refusal that left a pipe open or a half-made child record would show.
    const int fds = open_descriptor_count();
    const size_t children = w.core.childTableSize();
    quarlo::ArgList args;
    args.AddArg("x");
    EXPECT_EQ(w.core.Create_Process(c.executable.c_str(), args, quarlo::PRIV_UNKNOWN, c.reaper, 0,
                                    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                    nullptr, 0, nullptr, nullptr, nullptr),
              0)
        << c.name;
    EXPECT_TRUE(log.has_line_containing(c.logged)) << c.name;
    EXPECT_EQ(open_descriptor_count(), fds) << c.name;
    EXPECT_EQ(w.core.childTableSize(), children) << c.name;
  }
  // A script the kernel runs by its "#!" line, scripts allowed.
  w.addresses.set("ALLOW_SCRIPTS_TO_RUN_AS_EXECUTABLES", "true");
  quarlo::ArgList args;
  args.AddArg("script");
  const int pid = w.core.Create_Process(script.c_str(), args, quarlo::PRIV_UNKNOWN, w.reaper, 0, 0,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                        nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  // One exit in total is enough to wait for, since none of the four refusals above may have
  // produced a child.
  ASSERT_TRUE(w.reap(1));
  EXPECT_EQ(w.seen.exits.back(), std::make_pair(pid, 0));
}

// A test daemon starts a child daemon with command sockets of its own and
// talks to it on the session it made for it: the child resumes that
// session, with no handshake of its own, and its environment carries the
// parent's entry for it.
TEST(CreateProcess, AChildDaemonAnswersItsParentOnTheChildSession) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  addresses.set("IPV4_ADDRESS", "127.0.0.1");
  quarlo_test::TestDaemonOptions options;
  // The names that begin with SPAWNED. give the child a log and an address file of its own, apart
  // from the parent's.
  options.settings = {"TESTD_SPAWN_CHILDREN=true", "SPAWNED.TESTD_LOG=$(LOG)/SpawnedLog",
                      "SPAWNED.TESTD_ADDRESS_FILE=$(LOG)/spawned-address"};
  quarlo_test::TestDaemon parent(options);
  ASSERT_TRUE(parent.ok());
  const std::string reply = quarlo_test::plain_tcp_command(
      parent.port(), quarlo_test::TESTD_SPAWN_CHILD, "from the parent", 60);
  std::istringstream words(reply);
  int child = 0;
  std::string session;
  std::string entries;
  std::string answer;
  // The reply holds the pid, the session and the ancestor entries as single words. The answer may
  // contain blanks, so it is the rest of the line, with the blank before it skipped by std::ws.
  words >> child >> session >> entries;
  std::getline(words >> std::ws, answer);
  ASSERT_GT(child, 0) << reply;
  EXPECT_EQ(answer, "echo:from the parent");

  // The child reports into its parent's file; DC_NOP_DAEMON comes wrapped
  // in DC_AUTHENTICATE.
  quarlo_test::ServerReport report = quarlo_test::next_report_of(parent);
  // Other commands may be reported first, so reports are skipped until the wanted command number
  // comes. An incomplete report ends the loop as well, and the check after it then fails.
  while (report.complete && report["request.Command"] != "60026") {
    report = quarlo_test::next_report_of(parent);
  }
  ASSERT_TRUE(report.complete);
  EXPECT_EQ(report["resumed"], session);
  EXPECT_EQ(report["authenticated"], "skipped");

  // The parent's record of the child holds one entry, the parent's for
  // it, and the child's environment carries the same.
  EXPECT_EQ(entries.rfind("_QUARLO_ANCESTOR_" + std::to_string(parent.pid()) + "=" +
                              std::to_string(child) + ":",
                          0),
            0u)
      << entries;
  EXPECT_EQ(entries.find(','), std::string::npos) << entries;
  std::ifstream environ_file("/proc/" + std::to_string(child) + "/environ");
  // Read before the kill below, because the file shows nothing once the process has ended.
  const std::string environ_text((std::istreambuf_iterator<char>(environ_file)), {});
  // Variables in /proc environ are separated by zero bytes. Searching with one on each side
  // matches the entire variable and not just a part of a longer one.
  EXPECT_NE(environ_text.find(std::string(1, '\0') + entries + std::string(1, '\0')),
            std::string::npos);

  // Its end reaches the parent's reaper.
  kill(child, SIGKILL);
  // 137 is 128 plus 9, the number of SIGKILL.
  EXPECT_TRUE(parent.log_has(
      "test daemon: spawned child " + std::to_string(child) + " exited with status 137", 60000));
  // And the parent leaves cleanly, its leak check included.
  EXPECT_EQ(parent.stop(), 0);
  EXPECT_EQ(parent.errors(), "");
}

// A child started as the job user: the probe runs with the account's ids
// and groups, not this process's.
class CreateProcessAsAnotherUser : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip or fatal failure in the base class returns only from its own SetUp, so it has to be
    // looked for here before any account is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    quarlo::reset_uids_for_tests();
    quarlo_platform::UserAccount existing;
    // The account is not removed afterwards, so a later run finds it and leaves it as it is.
    if (!quarlo_platform::user_by_name(kUser, &existing)) {
      ASSERT_TRUE(quarlo_test::TestAccounts::add_user(kUser));
      ASSERT_TRUE(quarlo_test::TestAccounts::add_to_group(kUser, "users"));
    }
    ASSERT_TRUE(quarlo_platform::user_by_name(kUser, &account));
    token = quarlo_platform::token_for_user(account.uid);
    ASSERT_NE(token, nullptr);
    // As the job-user logon leaves it.
    quarlo::set_job_user_token(token);
    quarlo::remember_job_user(kUser, quarlo_platform::local_domain_name().c_str(), true);
    quarlo::set_user_ids_inited(true);
    ASSERT_TRUE(quarlo::allow_priv_switching());
  }
  // gtest runs this even when SetUp skipped or stopped early, so the token may still be null.
  void TearDown() override {
    quarlo::reset_uids_for_tests();
    if (token) quarlo_platform::close_token(token);
  }

  static constexpr const char* kUser = "quarlochild";
  quarlo_platform::UserAccount account;
  quarlo_platform::Token* token = nullptr;
};

TEST_F(CreateProcessAsAnotherUser, TheProbeReportsTheUsersIdsAndGroups) {
  ChildWorld w;
  // The child writes its report as the user.
  ASSERT_EQ(chmod(w.dir.path().c_str(), 0777), 0);
  // The user runs a copy: the build tree may be closed to other accounts.
  const quarlo_test::ProgramForAccount probe(kProbe);
  ASSERT_FALSE(probe.path().empty());
  // The user must be able to execute the copy and both enter and write the report directory. If
  // not, the machine's folder rights are the cause, so the test is skipped rather than failed.
  for (const auto& [path, mode] :
       {std::make_pair(probe.path(), X_OK), std::make_pair(w.dir.path(), W_OK | X_OK)}) {
    if (!quarlo_test::account_can_access(account.uid, account.gid, path, mode)) {
      GTEST_SKIP() << kUser << " cannot reach " << path
                   << ": a folder above it is closed to other accounts (TMPDIR?)";
    }
  }
  uint32_t users_gid = 0;
  ASSERT_TRUE(quarlo_platform::group_by_name("users", &users_gid));
  const std::string report = w.dir / "report";
  quarlo::ArgList args;
  args.AddArg("child_probe");
  args.AddArg(report.c_str());
  // Called directly instead of through start_probe, which runs the original probe path and leaves
  // the privilege state at PRIV_UNKNOWN.
  const int pid = w.core.Create_Process(probe.path().c_str(), args, quarlo::PRIV_USER_FINAL,
                                        w.reaper, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(w.reap(1));
  EXPECT_EQ(w.seen.exits.back(), std::make_pair(pid, 0));
  auto got = read_report(report);
  EXPECT_EQ(got["uid"], std::to_string(account.uid));
  EXPECT_EQ(got["gid"], std::to_string(account.gid));
  // The order of the group list is not fixed and the primary group may appear in it again, so the
  // list is sorted and repeats are dropped before it is compared.
  std::istringstream listed(got["groups"]);
  std::vector<uint32_t> groups{std::istream_iterator<uint32_t>(listed), {}};
  std::sort(groups.begin(), groups.end());
  groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
  std::vector<uint32_t> expected = {account.gid, users_gid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);
  // This process is still root.
  EXPECT_EQ(getuid(), 0u);
  EXPECT_EQ(geteuid(), 0u);
}

// n ancestor entries in this process's environment.
void set_ancestor_entries(int n) {
  // Each entry needs a name of its own, as setenv would overwrite an equal one. Callers do this
  // inside EXPECT_EXIT or EXPECT_DEATH, whose statement runs in a separate process, so the entries
  // do not reach the other tests.
  for (int i = 0; i < n; ++i) {
    setenv(("_QUARLO_ANCESTOR_" + std::to_string(i + 1)).c_str(), "1:0:0", 1);
  }
}

TEST(CreateProcess, AncestorEntriesOfTheChild) {
  ChildWorld w;
  const std::string report = w.dir / "report";
  ChildWorld::Start how;
  how.extra_args = {"--sleep", "60000"};
  const int pid = w.start_probe(report, how);
  ASSERT_GT(pid, 0);
  // Its environment is read while it runs the probe: before its exec it
  // still shows this process's, and after its exit nothing.
  for (int i = 0; i < 1000 && !exists(report); ++i) usleep(10000);
  ASSERT_TRUE(exists(report));
  std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ");
  const std::string environ_text((std::istreambuf_iterator<char>(environ_file)), {});
  quarlo::PidEnvID record;
  // The lookup fills the record and returns its address for a child in the table. It has to come
  // before the kill and reap below, after which the same pid gives null.
  ASSERT_EQ(quarlo::InfoEnvironmentID(&record, pid), &record);
  const std::string own = std::string(record.ancestors[0].envid);
  EXPECT_EQ(
      own.rfind("_QUARLO_ANCESTOR_" + std::to_string(getpid()) + "=" + std::to_string(pid) + ":",
                0),
      0u);
  // The child's environment carries the same entry, its own pid filled in.
  kill(pid, SIGKILL);
  ASSERT_TRUE(w.reap(1));
  EXPECT_NE(environ_text.find(own), std::string::npos);
  EXPECT_EQ(quarlo::InfoEnvironmentID(&record, pid), nullptr);
  EXPECT_EQ(quarlo::InfoEnvironmentID(nullptr, -1), nullptr);
}

TEST(CreateProcess, AFullAncestryLeavesTheChildsOwnEntryOut) {
  // The statement runs in a process of its own, so its result can only come back as the exit code.
  // The parts are joined in order: the ancestry is looked up before the reap, which removes the
  // child's record.
  EXPECT_EXIT(
      {
        set_ancestor_entries(32);
        ChildWorld w;
        quarlo_test::LogCapture log;
        const int pid = w.start_probe(w.dir / "report", ChildWorld::Start{});
        quarlo::PidEnvID record;
        const bool ok = pid > 0 && quarlo::InfoEnvironmentID(&record, pid) &&
                        record.ancestors[31].active &&
                        log.has_line_containing("the child's own is left out") && w.reap(1) &&
                        w.seen.exits.back().second == 0;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(CreateProcess, MoreAncestorEntriesThanTheTableHoldsAreFatal) {
  // One entry more than the 32 the table holds. The test above fills it exactly and the child
  // still starts, so the two together fix the limit from both sides.
  EXPECT_DEATH(
      {
        set_ancestor_entries(33);
        ChildWorld w;
        w.start_probe(w.dir / "report", ChildWorld::Start{});
      },
      "Create_Process: More ancestor environment IDs found than PIDENVID_MAX which is currently "
      "32. Programmer Error.");
}

TEST(Reapers, ExitCodes) {
  ChildWorld w;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The segfault is expected as the Windows access violation code, which is negative as an int.
  // The last child would sleep for a minute, so it is killed and ends with 128 plus 9.
  const std::vector<Case> cases = {{{}, 0},
                                   {{"--exit", "3"}, 3},
                                   {{"--segv"}, static_cast<int>(0xC0000005u)},
                                   {{"--sleep", "60000"}, 137}};
  for (const Case& c : cases) {
    ChildWorld::Start how;
    how.extra_args = c.args;
    const size_t before = w.seen.exits.size();
    const int pid = w.start_probe(w.dir / "report", how);
    ASSERT_GT(pid, 0);
    // The expected 137 also marks the one case that needs the kill; the others end by themselves.
    if (c.status == 137) kill(pid, SIGKILL);
    ASSERT_TRUE(w.reap(before + 1));
    EXPECT_EQ(w.seen.exits.back(), std::make_pair(pid, c.status));
    EXPECT_EQ(w.core.findPidEntry(pid), nullptr);
  }
}

// Reaps per run of the exit signal's handler.
std::vector<int>* runs = nullptr;
// Wraps the real handler and notes how much the exit list grew during this one run, which is the
// number of children it reaped.
int counting_handler(int signal_number) {
  const size_t before = reaped->exits.size();
  quarlo::DaemonCore::current()->HandleDC_SERVICEWAITPIDS(signal_number);
  runs->push_back(static_cast<int>(reaped->exits.size() - before));
  return 1;
}

TEST(Reapers, AtMostMaxReapsPerCycle) {
  for (const char* limit : {"2", "0"}) {
    ChildWorld w;
    w.addresses.set("MAX_REAPS_PER_CYCLE", limit);
    // The limit is set after the core was built, so the configuration has to be read again for it
    // to count.
    w.core.reloadConfig();
    w.core.Cancel_Signal(quarlo::DC_SERVICEWAITPIDS);
    w.core.Register_Signal(quarlo::DC_SERVICEWAITPIDS, "DC_SERVICEWAITPIDS", counting_handler,
                           "counting_handler");
    std::vector<int> counts;
    runs = &counts;
    // A first child ends alone and its watcher waits to hand it over while
    // this thread holds daemonCoreLock; the five that end meanwhile go over
    // as one batch.
    ChildWorld::Start quick;
    const int first = w.start_probe(w.dir / "first", quick);
    ASSERT_GT(first, 0);
    ChildWorld::Start slow;
    slow.extra_args = {"--sleep", "60000"};
    std::vector<int> five;
    for (int i = 0; i < 5; ++i) five.push_back(w.start_probe(w.dir / "five", slow));
    // The loop is not running yet, so the first child's record cannot be removed and the lookup
    // stays valid. The wait for its watcher is at most 2 seconds.
    for (int i = 0; i < 200 && w.core.findPidEntry(first)->watcher_event.load() != -1; ++i)
      usleep(10000);
    usleep(300000);
    for (int pid : five) kill(pid, SIGKILL);
    // All five must have ended before the loop starts; one that ended later would come in a batch
    // of its own and change the counts.
    for (int pid : five) {
      for (int i = 0; i < 500 && quarlo::IsPidAlive(pid); ++i) usleep(10000);
    }
    ASSERT_TRUE(w.reap(6));
    // The batch of five either follows the first exit's or joins it in
    // the queue, should the watcher take the lock before the loop does.
    using Runs = std::vector<int>;
    // With limit 2, the first exit alone and then five give 1, 2, 2, 1, while six in one queue
    // give 2, 2, 2. A limit of 0 means none, so the batch goes in one run: 1, 5 or 6.
    if (std::string(limit) == "2") {
      EXPECT_TRUE(counts == (Runs{1, 2, 2, 1}) || counts == (Runs{2, 2, 2})) << counts.size();
    } else {
      EXPECT_TRUE(counts == (Runs{1, 5}) || counts == (Runs{6})) << counts.size();
    }
    // It points to this round's local vector, so it must not outlive the round.
    runs = nullptr;
  }
}

TEST(Reapers, SeventyChildrenTakeASecondWatcherAndEachReaperGetsItsOwnExit) {
  ChildWorld w;
  std::map<int, int> expected;
  for (int i = 0; i < 70; ++i) {
    ChildWorld::Start how;
    // The one-second sleep lets the children overlap, so that the later ones need a place beyond
    // the first thread's 63. Each child's exit code is its own number, so a status given to the
    // wrong pid would show in the map.
    how.extra_args = {"--sleep", "1000", "--exit", std::to_string(i)};
    const int pid = w.start_probe(w.dir / ("report-" + std::to_string(i)), how);
    ASSERT_GT(pid, 0);
    expected[pid] = i;
  }
  // 63 children a thread: the 64th started a second one.
  EXPECT_EQ(w.core.watcherThreadCount(), 2);
  ASSERT_TRUE(w.reap(70));
  std::map<int, int> got(w.seen.exits.begin(), w.seen.exits.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(w.core.childTableSize(), 0u);
}

TEST(Reapers, RegistrationCancellationAndTheDefaultReaper) {
  ChildWorld w;
  quarlo_test::LogCapture log;
  // An id never handed out, and 0, are not re-registered.
  EXPECT_EQ(w.core.Register_ReaperEntry(w.core.nextReaperId(), "x", record_exit, nullptr, "x",
                                        nullptr, false),
            0);
  EXPECT_EQ(w.core.Register_ReaperEntry(0, "x", record_exit, nullptr, "x", nullptr, false), 0);
  // A known id is registered again in place and keeps its number.
  EXPECT_EQ(
      w.core.Register_ReaperEntry(w.reaper, "again", record_exit, nullptr, "again", nullptr, false),
      w.reaper);

  // A reaper cancelled while its child runs: the exit finds none.
  ChildWorld::Start how;
  how.extra_args = {"--sleep", "200"};
  const int pid = w.start_probe(w.dir / "report", how);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(w.core.Cancel_Reaper(w.reaper), 1);
  EXPECT_EQ(w.core.Cancel_Reaper(w.reaper), 0);
  // This waits for the table entry to go, because reap() counts recorded exits and the cancelled
  // reaper records none.
  EXPECT_TRUE(w.core.runUntil([&] { return w.core.findPidEntry(pid) == nullptr; }, 60000));
  EXPECT_TRUE(w.seen.exits.empty());
  EXPECT_TRUE(log.has_line_containing("DaemonCore: pid " + std::to_string(pid) +
                                      " exited with status 0; no registered reaper"));

  // An exit of a process this daemon did not start: ignored, or the
  // default reaper's.
  EXPECT_EQ(w.core.HandleProcessExit(999999, 7), 0);
  const int fallback = w.core.Register_FunctionReaperHandler("default", record_exit, "default");
  w.core.Assign_Default_Reaper(fallback);
  EXPECT_EQ(w.core.HandleProcessExit(999999, 7), 1);
  EXPECT_EQ(w.seen.exits, (std::vector<std::pair<int, int>>{{999999, 7}}));
}

TEST(Reapers, AFreedSlotIsReusedBeforeTheTableCountsAsFull) {
  quarlo_test::AddressWorld addresses;
  // The last argument limits the reaper table to 2. "a" and "b" fill it with ids 1 and 2, "c"
  // takes the freed slot of "a" with id 3, and "d" finds no slot and ends the process.
  DaemonCore core(0, 0, 0, 2);
  const int first = core.Register_FunctionReaperHandler("a", record_exit, "a");
  core.Register_FunctionReaperHandler("b", record_exit, "b");
  EXPECT_EQ(core.Cancel_Reaper(first), 1);
  // Ids are never reused; the slot is.
  EXPECT_EQ(core.Register_FunctionReaperHandler("c", record_exit, "c"), 3);
  EXPECT_DEATH(core.Register_FunctionReaperHandler("d", record_exit, "d"),
               "# of reaper handlers exceeded specified maximum");
}

TEST(Reapers, AWatchedProcessThatIsNoChildEndsWithMinusOne) {
  ChildWorld w;
  quarlo_test::LogCapture log;
  // A grandchild: its parent (the shell) is gone before it ends.
  const std::string pid_file = w.dir / "orphan";
  // The shell puts sleep in the background, writes its pid and exits, so system() returns while
  // sleep still runs. This process is not its parent and so cannot collect an exit status for it.
  const std::string script = "sleep 1 & echo $! > " + pid_file;
  ASSERT_EQ(system(script.c_str()), 0);
  int orphan = 0;
  std::ifstream(pid_file) >> orphan;
  ASSERT_GT(orphan, 0);
  // Filled by hand with what a start would record, as this process was not started by the core.
  // The record must be in the table before it is watched, so that the exit finds it and its reaper
  // id.
  auto* record = new quarlo::PidEntry;
  record->pid = orphan;
  record->h_process = quarlo_platform::open_process_handle(static_cast<uint32_t>(orphan));
  ASSERT_GE(record->h_process, 0);
  record->is_local = 1;
  record->parent_is_local = 1;
  record->reaper_id = w.reaper;
  w.core.insertPidEntry(record);
  w.core.Add_To_Watcher(record);
  ASSERT_TRUE(w.reap(1));
  EXPECT_EQ(w.seen.exits.back(), std::make_pair(orphan, -1));
  EXPECT_TRUE(log.has_line_containing("WARNING: Cannot get exit status for pid = " +
                                      std::to_string(orphan)));
  EXPECT_EQ(w.core.findPidEntry(orphan), nullptr);
}

TEST(IsPidAlive, RunningEndedAndGone) {
  // The shell blocks in read until its input ends, so the child lives exactly as long as the test
  // keeps the write end of the pipe open.
  const char* argv[] = {"sh", "-c", "read line", nullptr};
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  quarlo_platform::SpawnOptions options;
  options.stdio.in = input[0];
  quarlo_platform::SpawnedChild spawned;
  ASSERT_TRUE(quarlo_platform::spawn_child("/bin/sh", argv, options, &spawned));
  const int pid = spawned.child.pid;
  EXPECT_TRUE(quarlo::IsPidAlive(pid));
  // Closing the write end gives the shell end of file, and it exits.
  close(input[1]);
  close(input[0]);
  // Ended and not reaped: not alive, as a process with an exit code.
  const int pidfd = spawned.child.pidfd;
  // The result is the index of the ended process in the list, so 0 is the only one passed. Waiting
  // does not reap it, and the next check needs it ended but not yet collected.
  ASSERT_EQ(quarlo_platform::wait_for_any(&pidfd, 1, 30000), 0);
  EXPECT_FALSE(quarlo::IsPidAlive(pid));
  uint32_t code = 1;
  ASSERT_EQ(quarlo_platform::reap_child_handle(pidfd, false, &code), 1);
  close(pidfd);
  EXPECT_FALSE(quarlo::IsPidAlive(pid));
  // A process of the system's own: alive.
  EXPECT_TRUE(quarlo::IsPidAlive(1));
}

}  // namespace
}  // namespace child_processes_test
