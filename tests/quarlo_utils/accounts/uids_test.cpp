// The privilege-state machine where no identity can change: a process that
// never allowed switching (any user may run these).
#include "quarlo_utils/accounts/uids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_utils/logging/dprintf.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;

// Sends D_ALWAYS and D_PRIV lines, without headers, to a file.
class PrivLog {
 public:
  PrivLog() : path_(dir_.file("priv.log")) {
    DebugOutputConfig row;
    row.path = path_;
    row.categories = (1u << D_ALWAYS) | (1u << D_PRIV);
    row.header_flags = D_NOHEADER;
    dprintf_install_outputs(&row, 1);
  }
  ~PrivLog() {
    // Nothing may write into the directory once it is gone.
    DebugOutputConfig row;
    row.path = "/dev/null";
    dprintf_install_outputs(&row, 1);
  }
  // Everything logged so far, or an empty text while the file has not been created. The text only
  // grows, so tests note its length and look at what was added after it.
  std::string text() const {
    return quarlo_test::file_exists(path_) ? quarlo_test::read_file(path_) : "";
  }

 private:
  // Declared before path_, because members are built in this order and path_ is computed from the
  // directory. The directory also outlives the destructor's body, which still redirects the log.
  quarlo_test::TempDir dir_;
  std::string path_;
};

// The job-user record and the switch history are shared by the whole process, so they are reset on
// both sides of each test.
class PrivStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_uids_for_tests(); }
  void TearDown() override { reset_uids_for_tests(); }
};

// One switch and what it must leave behind. A row has a history entry, a warning, or neither, but
// not both. The entry names the state the thread ends in, not the one asked for: PRIV_QUARLO
// asking for PRIV_ROOT gives "PRIV_QUARLO --> PRIV_QUARLO".
struct TransitionCase {
  priv_state from;  // reached quietly from PRIV_UNKNOWN on a fresh thread first
  priv_state to;
  int dologging;
  priv_state after;
  const char* recorded;  // "<old> --> <new>" of the history entry added, or nullptr
  const char* warning;   // a refusal logged instead, or nullptr
};

TEST_F(PrivStateTest, TransitionsFollowTheTable) {
  const TransitionCase cases[] = {
      // Root and the daemon identity are one: the recorded state stays.
      {PRIV_QUARLO, PRIV_ROOT, 1, PRIV_QUARLO, "PRIV_QUARLO --> PRIV_QUARLO", nullptr},
      {PRIV_ROOT, PRIV_QUARLO, 1, PRIV_ROOT, "PRIV_ROOT --> PRIV_ROOT", nullptr},
      {PRIV_QUARLO, PRIV_QUARLO, 1, PRIV_QUARLO, "PRIV_QUARLO --> PRIV_QUARLO", nullptr},
      // Without switching allowed a user state is recorded, nothing changes.
      {PRIV_UNKNOWN, PRIV_USER, 1, PRIV_USER, "PRIV_UNKNOWN --> PRIV_USER", nullptr},
      {PRIV_QUARLO, PRIV_USER, 1, PRIV_USER, "PRIV_QUARLO --> PRIV_USER", nullptr},
      {PRIV_USER, PRIV_QUARLO_FINAL, 1, PRIV_QUARLO_FINAL, "PRIV_USER --> PRIV_QUARLO_FINAL",
       nullptr},
      {PRIV_QUARLO, PRIV_FILE_OWNER, 1, PRIV_FILE_OWNER, "PRIV_QUARLO --> PRIV_FILE_OWNER",
       nullptr},
      {PRIV_QUARLO, PRIV_UNKNOWN, 1, PRIV_UNKNOWN, "PRIV_QUARLO --> PRIV_UNKNOWN", nullptr},
      // Both final states refuse every other state and record nothing. (The
      // logging facility writes nothing for a thread in PRIV_USER_FINAL, so
      // that refusal is seen in the history only.)
      {PRIV_USER_FINAL, PRIV_QUARLO, 1, PRIV_USER_FINAL, nullptr, nullptr},
      {PRIV_USER_FINAL, PRIV_USER, 1, PRIV_USER_FINAL, nullptr, nullptr},
      {PRIV_USER_FINAL, PRIV_UNKNOWN, 1, PRIV_USER_FINAL, nullptr, nullptr},
      {PRIV_QUARLO_FINAL, PRIV_ROOT, 1, PRIV_QUARLO_FINAL, nullptr,
       "warning: attempted switch out of PRIV_QUARLO_FINAL\n"},
      {PRIV_QUARLO_FINAL, PRIV_USER_FINAL, 1, PRIV_QUARLO_FINAL, nullptr,
       "warning: attempted switch out of PRIV_QUARLO_FINAL\n"},
      // Asking for the state one is in is still a recorded switch.
      {PRIV_USER_FINAL, PRIV_USER_FINAL, 1, PRIV_USER_FINAL, "PRIV_USER_FINAL --> PRIV_USER_FINAL",
       nullptr},
      {PRIV_QUARLO_FINAL, PRIV_QUARLO_FINAL, 1, PRIV_QUARLO_FINAL,
       "PRIV_QUARLO_FINAL --> PRIV_QUARLO_FINAL", nullptr},
      // The logging core's own switches are neither logged nor recorded.
      {PRIV_USER, PRIV_QUARLO, 0, PRIV_QUARLO, nullptr, nullptr},
      {PRIV_QUARLO_FINAL, PRIV_QUARLO, 0, PRIV_QUARLO_FINAL, nullptr, nullptr},
  };
  // One log serves all rows, so each row compares only the text added after its own starting
  // point.
  PrivLog log;
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(std::string(priv_state_name(c.from)) + " -> " + priv_state_name(c.to) +
                 (c.dologging ? "" : " (quiet)"));
    // Empties the history, so that an entry found after this row can only come from this row.
    reset_uids_for_tests();
    const std::string before = log.text();
    priv_state returned = PRIV_UNKNOWN;
    priv_state after = PRIV_UNKNOWN;
    // A fresh thread starts in PRIV_UNKNOWN, and even a final state disappears with it. The join
    // makes the two results safe to read afterwards.
    std::thread([&] {
      // The last argument 0 keeps this preparing switch out of log and history. Starting from
      // PRIV_UNKNOWN needs no step, since the thread is already there.
      if (c.from != PRIV_UNKNOWN) set_priv(c.from, "setup.cpp", 1, 0);
      returned = set_priv(c.to, "caller.cpp", 42, c.dologging);
      after = current_priv_state();
    }).join();
    // Holds for refused switches too: they return the current state, which is still the one the
    // thread started from.
    EXPECT_EQ(returned, c.from);
    EXPECT_EQ(after, c.after);

    std::string logged;
    // A thread in PRIV_USER_FINAL logs nothing, so its recorded switch is expected in the history
    // below but not as a log line.
    if (c.recorded && c.from != PRIV_USER_FINAL) {
      logged = std::string(c.recorded) + " at caller.cpp:42\n";
    }
    if (c.warning) logged = c.warning;
    // Compares all the added text, so a row with neither entry nor warning must add nothing.
    EXPECT_EQ(log.text().substr(before.size()), logged);

    const size_t printed_from = log.text().size();
    // Called from the test's main thread and not from the worker, whose final state could silence
    // the printout.
    print_priv_history();
    const std::string history = log.text().substr(printed_from);
    if (c.recorded) {
      const std::string entry =
          std::string("--> ") + priv_state_name(c.after) + " at caller.cpp:42 ";
      EXPECT_NE(history.find(entry), std::string::npos) << history;
      // Searches on from just past the start of the entry for another arrow. The newest entry is
      // printed first, so a preparing switch recorded by mistake would come after it and be caught
      // here.
      EXPECT_EQ(history.find("--> ", history.find(entry) + 1), std::string::npos) << history;
    } else {
      EXPECT_EQ(history.find("--> "), std::string::npos) << history;
    }
  }
}

TEST_F(PrivStateTest, EachThreadStartsUnknownAndKeepsItsOwnState) {
  // The test's main thread itself enters a state that no switch can leave. Later tests print the
  // history from this thread, and a thread in PRIV_USER_FINAL logs nothing, so they depend on the
  // reset in TearDown to bring it back.
  set_priv_here(PRIV_USER_FINAL);
  std::thread([] {
    EXPECT_EQ(current_priv_state(), PRIV_UNKNOWN);
    set_priv_here(PRIV_QUARLO);
    EXPECT_EQ(current_priv_state(), PRIV_QUARLO);
  }).join();
  EXPECT_EQ(current_priv_state(), PRIV_USER_FINAL);
}

TEST_F(PrivStateTest, HistoryKeepsTheLastSixteenNewestFirst) {
  PrivLog log;
  std::vector<priv_state> switched;
  std::thread([&] {
    // 20 recorded switches alternating between the daemon and the user.
    for (int i = 0; i < 20; ++i) {
      // Even steps go to the user and odd ones to the daemon, so step 0 is PRIV_USER and step 19
      // is PRIV_QUARLO. The made-up line number 100 + i tells which step an entry came from.
      const priv_state s = (i % 2) ? PRIV_QUARLO : PRIV_USER;
      set_priv(s, "history.cpp", 100 + i, 1);
      switched.push_back(s);
    }
  }).join();
  const std::string before = log.text();
  print_priv_history();
  const std::string printed = log.text().substr(before.size());

  std::vector<std::string> lines;
  // Cuts the printout at each newline; text after the last newline would be dropped.
  for (size_t start = 0, end; (end = printed.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(printed.substr(start, end - start));
  }
  // One heading line and sixteen entries; the four oldest of the twenty switches are gone.
  ASSERT_EQ(lines.size(), 17u) << printed;
  EXPECT_EQ(lines[0], "running as non-root; no privilege switching");
  // "--> STATE at FILE:LINE" and the 24-character date.
  const std::regex entry(
      R"(--> (PRIV_\w+) at history\.cpp:(\d+) (\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}))");
  for (int i = 0; i < 16; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1 + i], m, entry)) << lines[1 + i];
    const int index = 19 - i;  // newest first
    EXPECT_EQ(m[1], priv_state_name(switched[index]));
    EXPECT_EQ(m[2], std::to_string(100 + index));
  }
}

TEST_F(PrivStateTest, NamesAndIdentitiesWithoutSwitching) {
  EXPECT_STREQ(priv_state_name(PRIV_FILE_OWNER), "PRIV_FILE_OWNER");
  // 7 is the first value after PRIV_FILE_OWNER and -1 lies below the range, so both ends are
  // checked.
  EXPECT_STREQ(priv_state_name(static_cast<priv_state>(7)), "PRIV_INVALID");
  EXPECT_STREQ(priv_state_name(static_cast<priv_state>(-1)), "PRIV_INVALID");

  EXPECT_STREQ(priv_identifier(PRIV_UNKNOWN), "unknown user");
  EXPECT_STREQ(priv_identifier(PRIV_ROOT), "SuperUser (system)");
  EXPECT_STREQ(priv_identifier(PRIV_QUARLO), "SuperUser (system)");
  EXPECT_STREQ(priv_identifier(PRIV_QUARLO_FINAL), "SuperUser (system)");
  // No job user and no switching: the process itself.
  EXPECT_STREQ(priv_identifier(PRIV_USER), "SuperUser (system)");
  EXPECT_STREQ(priv_identifier(PRIV_USER_FINAL), "SuperUser (system)");
  EXPECT_STREQ(priv_identifier(PRIV_FILE_OWNER), "SuperUser (system)");
  EXPECT_FALSE(can_switch_ids());

  // With a job user on record the user states name that user as name@domain, even though switching
  // is still not allowed.
  remember_job_user("alice", "FARM", true);
  set_user_ids_inited(true);
  EXPECT_STREQ(priv_identifier(PRIV_USER), "alice@FARM");
  EXPECT_STREQ(priv_identifier(PRIV_USER_FINAL), "alice@FARM");
}

TEST_F(PrivStateTest, IdentifierTextsBelongToTheirThread) {
  // The pointer is kept while another thread asks for a different text. A buffer shared between
  // threads would now read "SuperUser (system)".
  const char* mine = priv_identifier(PRIV_UNKNOWN);
  std::thread([] { EXPECT_STREQ(priv_identifier(PRIV_ROOT), "SuperUser (system)"); }).join();
  EXPECT_STREQ(mine, "unknown user");
}

// Googletest runs suites whose names end in DeathTest before the others, so the child processes
// are started before other tests create threads.
TEST(PrivStateDeathTest, UnknownStatesAreProgrammerErrors) {
  for (int state : {7, 100, -1}) {
    // priv_state_name answers "PRIV_INVALID" for such values, whereas this function ends the
    // process with status 4.
    EXPECT_EXIT(priv_identifier(static_cast<priv_state>(state)), testing::ExitedWithCode(4),
                "ERROR \"Programmer error: unknown state \\(" + std::to_string(state) +
                    "\\) in priv_identifier\"");
  }
}

TEST_F(PrivStateTest, ProcessIdentityQueries) {
  // Expectations are taken from the running process, so the test holds for root and for ordinary
  // users alike.
  const bool root = getuid() == 0;
  EXPECT_EQ(is_root(), root);
  const std::unique_ptr<quarlo_platform::Sid> sid = my_user_Sid();
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, quarlo_platform::Sid::for_uid(getuid()));

  quarlo_platform::UserAccount me;
  ASSERT_TRUE(quarlo_platform::user_by_id(getuid(), &me));
  // This text is domain/name, the reverse of the name@domain form that priv_identifier gives for a
  // job user.
  EXPECT_EQ(std::string(process_account_text()),
            quarlo_platform::local_domain_name() + "/" + me.name);
  char* name = current_user_name();
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), me.name);
  free(name);
  char* domain = current_user_domain();
  EXPECT_EQ(std::string(domain), quarlo_platform::local_domain_name());
  free(domain);

  quarlo_platform::Token* token = open_current_token();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(token->uid, static_cast<uint32_t>(getuid()));
  quarlo_platform::close_token(token);

  EXPECT_STREQ(daemon_account_name(), "system");
  EXPECT_EQ(process_uid(), 999999);
}

TEST_F(PrivStateTest, ScopedSwitchRestoresTheStateAndForgetsTheUserWhenAsked) {
  std::thread([] {
    set_priv_here(PRIV_QUARLO);
    {
      // Without an argument the guard restores only the state; the next block adds the dropping of
      // the job user.
      ScopedPrivSwitch keep_user;
      set_priv_here(PRIV_USER);
    }
    EXPECT_EQ(current_priv_state(), PRIV_QUARLO);

    remember_job_user("alice", "FARM", true);
    set_user_ids_inited(true);
    {
      ScopedPrivSwitch forget_user(true);
      set_priv_here(PRIV_USER);
      // The record is still there inside the scope; it is dropped only when the guard is
      // destroyed.
      EXPECT_STREQ(job_user_name(), "alice");
    }
    EXPECT_EQ(current_priv_state(), PRIV_QUARLO);
    EXPECT_EQ(job_user_name(), nullptr);
    EXPECT_EQ(job_user_domain(), nullptr);
    EXPECT_FALSE(user_ids_inited());
  }).join();

  // Made in PRIV_UNKNOWN: the thread goes back to it, and so to acting as
  // the process, whatever it switched to inside.
  std::thread([] {
    {
      ScopedPrivSwitch guard;
      set_priv_here(PRIV_QUARLO);
    }
    EXPECT_EQ(current_priv_state(), PRIV_UNKNOWN);
  }).join();
}

TEST_F(PrivStateTest, JobUserRecordKeepsWhatIsRememberedUnlessReplaced) {
  // The missing domain stays open, so the next call can still fill it although the name is already
  // fixed.
  remember_job_user("alice", nullptr, false);
  remember_job_user("bob", "FARM", false);  // only the missing domain is taken
  EXPECT_STREQ(job_user_name(), "alice");
  EXPECT_STREQ(job_user_domain(), "FARM");
  // With true both parts are replaced, and "." is kept as given, not turned into the local
  // domain's name.
  remember_job_user("bob", ".", true);
  EXPECT_STREQ(job_user_name(), "bob");
  EXPECT_STREQ(job_user_domain(), ".");
  forget_user_ids();
  EXPECT_EQ(job_user_name(), nullptr);
  EXPECT_EQ(job_user_token(), nullptr);
}

TEST(WindowsErrorText, NamesTheLastFailureInTheHostsWords) {
  // A group list longer than the host takes fails the platform call.
  quarlo_platform::Token huge;
  huge.uid = getuid();
  huge.gid = getgid();
  huge.groups.assign(70000, getgid());
  ASSERT_FALSE(quarlo_platform::impersonate(huge));
  const int host_errno = quarlo_platform::last_error_errno();
  // Root gets EINVAL for the long list, while an ordinary user may be turned away with EPERM
  // before the length is looked at.
  ASSERT_TRUE(host_errno == EINVAL || host_errno == EPERM) << host_errno;
  EXPECT_EQ(quarlo_platform::last_error(), quarlo_platform::error_code_for_errno(host_errno));
  // Code 0 asks for the last error. The errno kept from the failed call decides the text, so
  // nothing that sets a new error may come in between.
  EXPECT_STREQ(windows_error_text(0), strerror(host_errno));

  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {quarlo_platform::kErrorFileNotFound, strerror(ENOENT)},
      {quarlo_platform::kErrorInvalidParameter, strerror(EINVAL)},
      {quarlo_platform::kErrorNoToken, "No impersonation token exists for this thread"},
      {quarlo_platform::kErrorNoneMapped, "No account matches this name or identifier"},
      {123456, "Unknown error"},
      {quarlo_platform::kErrorGenFailure, "Unknown error"},
  };
  // Codes with a matching errno use the host's words, the token and account codes have texts of
  // their own, and the last two rows fall back to "Unknown error".
  for (const Case& c : cases) EXPECT_STREQ(windows_error_text(c.code), c.text) << c.code;

  // An emulated service's own code, read back as the last error.
  quarlo_platform::set_last_error(quarlo_platform::kErrorNoToken);
  EXPECT_STREQ(windows_error_text(0), "No impersonation token exists for this thread");
}

}  // namespace
