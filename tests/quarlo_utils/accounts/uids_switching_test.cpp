// Privilege switching that changes real identities: root, with a test
// account from the private /etc as the job user.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/string_list.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace uids_switching_test {
namespace {

using namespace quarlo;
using quarlo_platform::Token;

constexpr const char* kUser = "quarloa";

// Supplementary groups of the calling thread in ascending order, so that lists can be compared
// whatever order the system returns. The first getgroups call, with size 0, only asks for the
// count; the second fills the buffer, and the resize keeps what it really wrote.
std::vector<uint32_t> thread_groups() {
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
  std::vector<uint32_t> sorted(groups.begin(), groups.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// Logs D_ALWAYS without headers to standard error, where death tests read.
void log_to_stderr() {
  DebugOutputConfig row;
  row.path = "2>";
  // The mask has one bit per category number, so the category is shifted into place and not
  // assigned as it is.
  row.categories = 1u << D_ALWAYS;
  row.header_flags = D_NOHEADER;
  dprintf_install_outputs(&row, 1);
}

// Leaves a complete job-user record for the test account in a process that may switch. The tests
// enter user states on threads of their own, because state and identity belong to a thread and the
// test's main thread has to stay root.
class PrivSwitching : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // asked about here before accounts are touched.
    if (IsSkipped() || HasFatalFailure()) return;
    reset_uids_for_tests();
    quarlo_platform::UserAccount existing;
    // The account may already exist from an earlier test, so it is added only when the lookup
    // fails. The lookup after this block then fills account_ in both cases.
    if (!quarlo_platform::user_by_name(kUser, &existing)) {
      ASSERT_TRUE(quarlo_test::TestAccounts::add_user(kUser));
      ASSERT_TRUE(quarlo_test::TestAccounts::add_to_group(kUser, "users"));
    }
    ASSERT_TRUE(quarlo_platform::user_by_name(kUser, &account_));
    token_ = quarlo_platform::token_for_user(account_.uid);
    ASSERT_NE(token_, nullptr);
    // As the job-user logon leaves it.
    set_job_user_token(token_);
    remember_job_user(kUser, quarlo_platform::local_domain_name().c_str(), true);
    set_user_ids_inited(true);
    ASSERT_TRUE(allow_priv_switching());
  }
  void TearDown() override {
    // The record lets go of its pointer before the token is closed; the other order would leave it
    // holding a closed token for a moment.
    reset_uids_for_tests();
    quarlo_platform::close_token(token_);
  }

  quarlo_platform::UserAccount account_;
  Token* token_ = nullptr;
};

TEST_F(PrivSwitching, UserStateActsAsTheJobUserOnItsThreadOnly) {
  uint32_t users_gid = 0;
  ASSERT_TRUE(quarlo_platform::group_by_name("users", &users_gid));
  std::vector<uint32_t> user_groups = {account_.gid, users_gid};
  std::sort(user_groups.begin(), user_groups.end());
  // Taken before the worker starts, as the reference both for the main thread during the switch
  // and for the worker after it has switched back.
  const std::vector<uint32_t> root_groups = thread_groups();
  quarlo_test::TempDir dir;
  // The directory is made by root; without write permission for others the job user could not
  // create a file in it.
  chmod(dir.path().c_str(), 0777);

  // as_user tells the main thread that the worker is in the user state, and looked holds the
  // worker there until the main thread has checked its own identity. Without the second latch the
  // worker could be root again before those checks ran, and they would prove nothing.
  std::latch as_user(1), looked(1);
  std::thread worker([&] {
    set_priv_here(PRIV_QUARLO);
    // The return value is the state being left, which is what callers hand back later to undo a
    // switch.
    EXPECT_EQ(set_priv_here(PRIV_USER), PRIV_QUARLO);
    EXPECT_EQ(geteuid(), account_.uid);
    EXPECT_EQ(getegid(), account_.gid);
    EXPECT_EQ(thread_groups(), user_groups);
    char* name = current_user_name();
    EXPECT_STREQ(name, kUser);
    // The name is a heap copy that the caller has to free.
    free(name);
    Token* current = open_current_token();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current->uid, account_.uid);
    // A new logon of the same account would have the same uid; the logon id shows that the thread
    // acts with the very logon in token_.
    EXPECT_EQ(current->logon_id, token_->logon_id);
    quarlo_platform::close_token(current);
    EXPECT_EQ(std::string(priv_identifier(PRIV_USER)),
              std::string(kUser) + "@" + quarlo_platform::local_domain_name());
    // Identity questions about the process are not about this thread.
    EXPECT_TRUE(is_root());
    EXPECT_TRUE(can_switch_ids());
    const int fd = open(dir.file("by-user").c_str(), O_CREAT | O_WRONLY, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    as_user.count_down();
    looked.wait();

    EXPECT_EQ(set_priv_here(PRIV_QUARLO), PRIV_USER);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_EQ(getegid(), 0u);
    EXPECT_EQ(thread_groups(), root_groups);
    name = current_user_name();
    EXPECT_STREQ(name, "root");
    free(name);
  });
  as_user.wait();
  // The worker is still the job user at this point. The glibc calls that set ids change all
  // threads of a process, so a switch made through them would show up here.
  EXPECT_EQ(geteuid(), 0u);
  EXPECT_EQ(thread_groups(), root_groups);
  char* name = current_user_name();
  EXPECT_STREQ(name, "root");
  free(name);
  Token* mine = open_current_token();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->uid, 0u);
  EXPECT_TRUE(mine->user.is_local_system());
  quarlo_platform::close_token(mine);
  looked.count_down();
  worker.join();

  struct stat st {};
  ASSERT_EQ(stat(dir.file("by-user").c_str(), &st), 0);
  // The owner was fixed when the worker created the file, so it records which identity the kernel
  // saw at that moment.
  EXPECT_EQ(st.st_uid, account_.uid);
}

TEST_F(PrivSwitching, UserFinalNeverLeaves) {
  // A final state cannot be left again, so it is entered on a thread that ends with the test.
  std::thread([&] {
    set_priv_here(PRIV_USER_FINAL);
    EXPECT_EQ(geteuid(), account_.uid);
    for (priv_state other : {PRIV_QUARLO, PRIV_ROOT, PRIV_USER, PRIV_UNKNOWN, PRIV_QUARLO_FINAL}) {
      // A refused switch also returns the current state, so the caller sees PRIV_USER_FINAL for
      // each request in the list and the identity stays the job user's.
      EXPECT_EQ(set_priv_here(other), PRIV_USER_FINAL);
      EXPECT_EQ(current_priv_state(), PRIV_USER_FINAL);
      EXPECT_EQ(geteuid(), account_.uid);
    }
    // The logging core's quiet switch to the daemon is refused as well.
    {
      QuietPrivScope as_daemon(PRIV_QUARLO);
      EXPECT_EQ(geteuid(), account_.uid);
    }
  }).join();
  EXPECT_EQ(geteuid(), 0u);
}

TEST_F(PrivSwitching, LoggingFromTheUserStateWritesAsTheDaemon) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row;
  row.path = dir.file("log");
  row.categories = 1u << D_ALWAYS;
  row.header_flags = D_NOHEADER;
  dprintf_install_outputs(&row, 1);
  std::thread([&] {
    set_priv_here(PRIV_USER);
    // The log directory is root's alone: only the daemon can write there.
    dprintf(D_ALWAYS, "written from the user state\n");
    // Writing the line took the daemon's identity for a moment; both the recorded state and the
    // effective uid have to be the user's again afterwards.
    EXPECT_EQ(geteuid(), account_.uid);
    EXPECT_EQ(current_priv_state(), PRIV_USER);
    set_priv_here(PRIV_QUARLO);
  }).join();
  EXPECT_NE(quarlo_test::read_file(dir.file("log")).find("written from the user state"),
            std::string::npos);
  // Logging moves away from the file before the temporary directory goes out of scope, since the
  // outputs stay installed after the test.
  row.path = "/dev/null";
  dprintf_install_outputs(&row, 1);
}

TEST_F(PrivSwitching, FileOwnerIsAnUnknownStateAndChangesNoIdentity) {
  quarlo_test::TempDir dir;
  DebugOutputConfig row;
  row.path = dir.file("log");
  row.categories = 1u << D_ALWAYS;
  row.header_flags = D_NOHEADER;
  dprintf_install_outputs(&row, 1);
  std::thread([&] {
    set_priv_here(PRIV_QUARLO);
    EXPECT_EQ(set_priv_here(PRIV_FILE_OWNER), PRIV_QUARLO);
    EXPECT_EQ(current_priv_state(), PRIV_FILE_OWNER);
    EXPECT_EQ(geteuid(), 0u);
  }).join();
  // The whole file is compared, so the switch to the daemon state must add no line of its own
  // under D_ALWAYS. The 6 is the numeric value of PRIV_FILE_OWNER.
  EXPECT_EQ(quarlo_test::read_file(dir.file("log")), "set_priv: Unknown priv state 6\n");
  row.path = "/dev/null";
  dprintf_install_outputs(&row, 1);
}

TEST_F(PrivSwitching, ScopedSwitchReturnsToTheDaemonIdentity) {
  std::thread([&] {
    set_priv_here(PRIV_QUARLO);
    {
      // The guard remembers the state at this point, PRIV_QUARLO. The argument true makes it drop
      // the job-user record as well when it goes out of scope.
      ScopedPrivSwitch back_to_daemon(true);
      set_priv_here(PRIV_USER);
      EXPECT_EQ(geteuid(), account_.uid);
    }
    EXPECT_EQ(current_priv_state(), PRIV_QUARLO);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_FALSE(user_ids_inited());
    // The record has lost its pointer, yet TearDown still closes token_, so dropping the record
    // must leave the token itself open.
    EXPECT_EQ(job_user_token(), nullptr);
  }).join();
}

// A thread that never chose a state is back to the process identity when a
// switch to the user returns to PRIV_UNKNOWN, by every way back: what it
// creates afterwards is root's, not the job user's.
TEST_F(PrivSwitching, ReturningToUnknownActsAsTheProcessAgain) {
  quarlo_test::TempDir dir;
  // Open to everyone on purpose: if a thread wrongly stayed the job user, the create below would
  // still succeed and the wrong owner would show, not a failed open.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  // Each entry is one way into the user state and back. The label serves both as the trace text
  // and as the name of the file created afterwards, so labels must differ.
  const struct {
    const char* what;
    std::function<void()> round_trip;
  } cases[] = {
      {"set_priv_previous",
       [] {
         const priv_state previous = set_priv_here(PRIV_USER);
         // Proves that the switch really took place; otherwise a switch that did nothing would
         // pass the checks that follow.
         EXPECT_NE(geteuid(), 0u);
         set_priv_here(previous);
       }},
      {"scoped_switch",
       [] {
         ScopedPrivSwitch back;
         set_priv_here(PRIV_USER);
         EXPECT_NE(geteuid(), 0u);
       }},
      {"config_sources_readable_by",
       [] {
         StringList unreadable;
         config_sources_readable_by(kUser, unreadable);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new thread for each case, because a thread is in PRIV_UNKNOWN only until it first chooses
    // a state.
    std::thread([&] {
      ASSERT_EQ(current_priv_state(), PRIV_UNKNOWN);
      c.round_trip();
      EXPECT_EQ(current_priv_state(), PRIV_UNKNOWN);
      EXPECT_EQ(geteuid(), 0u);
      // O_EXCL refuses a file that is already there, so the owner read below comes from this very
      // create.
      const int fd = open(dir.file(c.what).c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      struct stat st {};
      EXPECT_EQ(fstat(fd, &st), 0);
      EXPECT_EQ(st.st_uid, 0u);
      close(fd);
    }).join();
  }
}

TEST_F(PrivSwitching, FailuresToActAsTheUserEndTheProcess) {
  // A token the host refuses: more groups than it takes (setgroups EINVAL).
  Token huge = *token_;
  huge.groups.assign(70000, account_.gid);
  // The statement runs in a child process, so the bad token never enters this process's record.
  // The middle of the pattern lets other log lines stand between the two messages.
  EXPECT_EXIT(
      {
        log_to_stderr();
        set_job_user_token(&huge);
        set_priv_here(PRIV_USER);
      },
      testing::ExitedWithCode(4),
      "ImpersonateLoggedOnUser\\(\\) failed, err=87\n"
      "(.|\n)*ERROR \"set_user_priv\\(\\) failed!\" at line [0-9]+ in file "
      "quarlo_utils/accounts/uids.cpp");
  // The record claims a job user but holds no token.
  EXPECT_EXIT(
      {
        log_to_stderr();
        set_job_user_token(nullptr);
        set_priv_here(PRIV_USER);
      },
      testing::ExitedWithCode(4), "ERROR \"set_user_priv\\(\\) failed!\"");
}

TEST_F(PrivSwitching, IdentifiersWithoutAJobUserAreProgrammerErrors) {
  // Switching stays allowed from SetUp, and that makes the missing ids fatal. In a process that
  // never allowed switching, the same calls answer "SuperUser (system)".
  forget_user_ids();
  EXPECT_EXIT(log_to_stderr();
              priv_identifier(PRIV_USER), testing::ExitedWithCode(4),
              "ERROR \"Programmer Error: priv_identifier\\(\\) called for PRIV_USER, but user "
              "ids are not initialized\"");
  EXPECT_EXIT(log_to_stderr();
              priv_identifier(PRIV_USER_FINAL), testing::ExitedWithCode(4),
              "ERROR \"Programmer Error: priv_identifier\\(\\) called for PRIV_USER_FINAL, but "
              "user ids are not initialized\"");
  EXPECT_EXIT(log_to_stderr();
              priv_identifier(PRIV_FILE_OWNER), testing::ExitedWithCode(4),
              "ERROR \"Programmer Error: priv_identifier\\(\\) called for PRIV_FILE_OWNER, but "
              "owner ids are not initialized\"");
  // Without a job user, a user state changes nothing and says so.
  std::thread([] {
    set_priv_here(PRIV_QUARLO);
    set_priv_here(PRIV_USER);
    // The state is recorded as asked although no identity could be taken on, so the recorded state
    // alone does not tell whom the thread acts as.
    EXPECT_EQ(current_priv_state(), PRIV_USER);
    EXPECT_EQ(geteuid(), 0u);
  }).join();
}

using PrivSwitchingChild = quarlo_test::AccountsTest;

TEST_F(PrivSwitchingChild, AProcessRunningAsAnAccountCannotSwitch) {
  quarlo_platform::UserAccount account;
  if (!quarlo_platform::user_by_name(kUser, &account)) {
    ASSERT_TRUE(quarlo_test::TestAccounts::add_user(kUser));
    ASSERT_TRUE(quarlo_platform::user_by_name(kUser, &account));
  }
  reset_uids_for_tests();
  // A child started as the account: its real identity is the account's.
  EXPECT_EXIT(
      {
        if (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0) {
          _exit(2);
        }
        const bool can_switch = allow_priv_switching();
        const std::string who = priv_identifier(PRIV_USER);
        const std::string text = process_account_text();
        std::fprintf(stderr, "can_switch=%d is_root=%d who=%s account=%s\n", can_switch, is_root(),
                     who.c_str(), text.c_str());
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "can_switch=0 is_root=0 who=SuperUser \\(system\\) account=" +
          quarlo_platform::local_domain_name() + "/" + kUser + "\n");
}

TEST_F(PrivSwitchingChild, AProcessThatNeverAllowedSwitchingChangesNothing) {
  quarlo_platform::UserAccount account;
  if (!quarlo_platform::user_by_name(kUser, &account)) {
    ASSERT_TRUE(quarlo_test::TestAccounts::add_user(kUser));
    ASSERT_TRUE(quarlo_platform::user_by_name(kUser, &account));
  }
  // allow_priv_switching() is not called in this test, which relies on the reset to clear a
  // permission given by an earlier one. The record is then filled just as for a switch that works,
  // so the missing permission is the only difference.
  reset_uids_for_tests();
  Token* token = quarlo_platform::token_for_user(account.uid);
  ASSERT_NE(token, nullptr);
  set_job_user_token(token);
  remember_job_user(kUser, ".", true);
  set_user_ids_inited(true);
  std::thread([&] {
    EXPECT_EQ(set_priv_here(PRIV_USER), PRIV_UNKNOWN);
    // The recorded state moves to PRIV_USER while the effective uid stays 0 and the thread
    // impersonates no one.
    EXPECT_EQ(current_priv_state(), PRIV_USER);
    EXPECT_EQ(geteuid(), 0u);
    EXPECT_FALSE(quarlo_platform::thread_is_impersonating());
  }).join();
  // The record is cleared first, as it still holds the token closed on the next line.
  reset_uids_for_tests();
  quarlo_platform::close_token(token);
}

}  // namespace
}  // namespace uids_switching_test
