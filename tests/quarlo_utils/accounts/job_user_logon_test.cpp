// The job-user logon: as root, against host accounts on the test accounts'
// private /etc, with the state root (stored passwords, account records) in
// a temporary directory. The credential daemon is reached through hooks of
// the tests' own.
#include "quarlo_utils/accounts/job_user_logon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_platform/accounts/accounts.h"
#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/accounts/credd_password_hooks.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/token_cache.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/stl_string_utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace job_user_logon_test {
namespace {

using namespace quarlo;
using quarlo_platform::Token;

// Setting this as CREDD_HOST is what makes init_user_ids turn to the fetch hook. The recording
// hook notes the text and opens no connection.
constexpr const char* kCreddHost = "127.0.0.1:9620";

// What the credential-daemon hooks were asked, and what the fetch answers.
struct HookCalls {
  int fetches = 0;
  std::string address, user, domain;
  size_t size = 0;
  bool answer = true;
  std::string password;  // written into the buffer, cut at its size
  int stashes = 0;
  std::string stashed_user, stashed_domain, stashed_password;
} calls;

// The hooks are plain functions with no context argument, so they share the global calls with the
// tests: a test fills in answer and password beforehand and reads the counts and arguments
// afterwards.
bool recording_fetch(const char* address, const char* user, const char* domain, char* password,
                     size_t size) {
  ++calls.fetches;
  calls.address = address;
  calls.user = user;
  calls.domain = domain;
  calls.size = size;
  // Copies the NUL when there is room: "Secret-b1" takes 10 bytes. A password of 257 characters
  // with a size of 255 fills the buffer with 255 characters and no NUL, which is the case the
  // caller has to cope with.
  const size_t n = std::min(size, calls.password.size() + 1);
  memcpy(password, calls.password.c_str(), n);  // without a NUL when it does not fit
  return calls.answer;
}

// Reports success whatever it is given; a failed stash is tested by leaving the hook unregistered.
bool recording_stash(const char* user, const char* domain, const char* password) {
  ++calls.stashes;
  calls.stashed_user = user;
  calls.stashed_domain = domain;
  calls.stashed_password = password;
  return true;
}

void reset_hooks() {
  calls = HookCalls{};
  // A null pointer stands for no hook, the state that
  // WithoutHooksTheDaemonCannotBeContactedNorTheStoreWritten starts from.
  register_fetch_password_hook(nullptr);
  register_stash_credential_hook(nullptr);
}

// The effective uid of a new thread once it is in PRIV_USER.
uint32_t uid_as_job_user() {
  // A value no test account is expected to have, so a worker that never stored its uid shows up in
  // the comparison.
  uint32_t uid = 99999;
  // The switch is made on a separate thread so that the test's own thread stays as it was and can
  // go on managing accounts. The join below has to come before uid is read.
  std::thread worker([&] {
    set_priv_here(PRIV_USER);
    uid = geteuid();
    set_priv_here(PRIV_QUARLO);
  });
  worker.join();
  return uid;
}

// Fixture for logons as real accounts. A test creates an account, puts its password in the local
// store or in the fetch hook's answer, calls init_user_ids and then compares the uid a fresh
// thread runs under. Logons, the token cache, the logon type, hooks and knobs are process-wide, so
// they are reset before and after each test.
class JobUserLogon : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // checked here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    setenv("QUARLO_STATE_ROOT", dir.path().c_str(), 1);
    clear_config_knobs();
    reset_uids_for_tests();
    reset_job_user_logon_for_tests();
    reset_hooks();
    // Follows reset_uids_for_tests so that the reset cannot undo it. Where switching is not
    // allowed, init_user_ids refuses every user, as RefusedBeforeAnyLogon shows.
    ASSERT_TRUE(allow_priv_switching());
    domain = quarlo_platform::local_domain_name();
  }
  void TearDown() override {
    reset_job_user_logon_for_tests();
    reset_uids_for_tests();
    reset_hooks();
    clear_config_knobs();
    unsetenv("QUARLO_STATE_ROOT");
  }

  // A host account with a password; its uid.
  static uint32_t account(const std::string& name, const std::string& password) {
    uint32_t uid = 0;
    quarlo_platform::UserAccount existing;
    // An account left by an earlier test is taken over with its uid; its password is set anew in
    // either case.
    if (quarlo_platform::user_by_name(name.c_str(), &existing)) {
      uid = existing.uid;
    } else {
      EXPECT_TRUE(quarlo_test::TestAccounts::add_user(name, &uid));
    }
    EXPECT_TRUE(quarlo_test::TestAccounts::set_password(name, password));
    return uid;
  }
  // Stores a password for login ("user@domain") in the stored-password store.
  static void store(const std::string& login, const std::string& password) {
    std::u16string wide_login, wide_password;
    // The store takes UTF-16 for both login and password. A failed ASSERT returns from this helper
    // alone, and the test that called it carries on.
    ASSERT_TRUE(utf8_to_utf16(login.c_str(), &wide_login));
    ASSERT_TRUE(utf8_to_utf16(password.c_str(), &wide_password));
    lsa_mgr manager;
    ASSERT_TRUE(manager.storePassword(wide_login.c_str(), wide_password.c_str()));
  }
  // Forgets the logons (and the logon type) between the rows of a table.
  static void next_row() {
    reset_job_user_logon_for_tests();
    // Clears what the hooks recorded and what they answer, but leaves them registered, as
    // reset_hooks would not; knobs also stay, so a table that varies them clears them itself.
    calls = HookCalls{};
  }

  quarlo_test::TempDir dir;
  quarlo_test::LogCapture log;
  std::string domain;
};

TEST_F(JobUserLogon, AStoredPasswordLogsOnAndTheThreadActsAsTheAccount) {
  const uint32_t uid = account("quarlob", "Secret-b1");
  store("quarlob@" + domain, "Secret-b1");
  // Both a hook and CREDD_HOST are in place, so a fetch count of 0 shows that the daemon was
  // passed over and not merely out of reach.
  register_fetch_password_hook(recording_fetch);
  insert_config_knob("CREDD_HOST", kCreddHost);

  ASSERT_TRUE(init_user_ids("quarlob", domain.c_str()));
  EXPECT_TRUE(user_ids_inited());
  EXPECT_EQ(calls.fetches, 0);  // a working stored password needs no daemon
  EXPECT_TRUE(log.has_line_containing("Found credential for user 'quarlob'"));
  EXPECT_TRUE(log.has_line_containing("LogonUser completed."));
  EXPECT_EQ(uid_as_job_user(), uid);
  EXPECT_EQ(std::string(priv_identifier(PRIV_USER)), "quarlob@" + domain);
  // Compares pointers: the job user's token is the very one the cache holds, not a copy.
  EXPECT_EQ(job_user_token(), token_cache().getToken("quarlob", domain.c_str()));
  EXPECT_EQ(job_user_token()->uid, uid);
}

TEST_F(JobUserLogon, AStoredPasswordIsTakenUpTo254Characters) {
  const std::string password(254, 'p');
  account("quarlob", password);
  // 300 characters are stored, and the logon works because the first 254 of them are the account's
  // password.
  store("quarlob@" + domain, password + std::string(46, 'q'));
  EXPECT_TRUE(init_user_ids("quarlob", domain.c_str()));
}

// A refused stored password is logged and the search goes on to the next source. With no
// CREDD_HOST there is none, so the call ends with the "Could not locate" error and no job user
// token.
TEST_F(JobUserLogon, AStoredPasswordThatFailsIsNotTheEnd) {
  account("quarlob", "Secret-b1");
  register_fetch_password_hook(recording_fetch);
  struct Case {
    const char* stored_domain;  // nullptr: this host's
    const char* stored_password;
    std::string invalid_line;
  } cases[] = {
      {nullptr, "wrong",
       "Locally stored credential for quarlob@" + domain +
           " is invalid for LOGON_INTERACTIVE. NTStatus=1326 : "},
      // This host knows no other domain.
      {"ELSEWHERE", "Secret-b1",
       "Locally stored credential for quarlob@ELSEWHERE is invalid for LOGON_INTERACTIVE. "
       "NTStatus=1326 : "},
  };
  for (const Case& c : cases) {
    next_row();
    log.clear();
    const std::string at = c.stored_domain ? c.stored_domain : domain;
    store("quarlob@" + at, c.stored_password);
    EXPECT_FALSE(init_user_ids("quarlob", at.c_str())) << at;
    EXPECT_TRUE(log.has_line_containing(c.invalid_line)) << at;
    EXPECT_TRUE(
        log.has_line_containing("ERROR: Could not locate valid credential for user "
                                "'quarlob@" +
                                at + "'"))
        << at;
    // The hook is registered, so it is the missing CREDD_HOST that keeps it from being asked.
    EXPECT_EQ(calls.fetches, 0) << "CREDD_HOST is unset";
    EXPECT_FALSE(user_ids_inited());
    EXPECT_EQ(job_user_token(), nullptr);
  }
}

TEST_F(JobUserLogon, LogonTypesAndTheNetworkRetry) {
  const uint32_t uid = account("quarlob", "Secret-b1");
  ASSERT_EQ(quarlo_platform::account_set_password("quarlob", "Secret-b1"), 0u);
  store("quarlob@" + domain, "Secret-b1");
  // This text and the next do not contain each other ("is invalid for" against "is also invalid"),
  // so the first refusal and the refused retry can be counted apart.
  const std::string invalid =
      "Locally stored credential for quarlob@" + domain + " is invalid for ";
  const std::string also = "Locally stored credential for quarlob@" + domain + " is also invalid";
  struct Case {
    // Logon types the account may use, numbered as in LogonTypeNames: 2 interactive, 3 network, 4
    // batch. With {3} and no setting, the interactive try is refused and the network retry
    // succeeds, giving one invalid line and no "also" line. With {4} both tries are refused,
    // giving one of each.
    std::vector<int> granted;
    const char* setting;  // WINDOWS_LOGON32_TYPE, nullptr: unset
    bool logs_on;
    int invalid_lines;
    int also_invalid_lines;
  } cases[] = {
      {{3}, nullptr, true, 1, 0},         // AUTO: refused interactively, retried as network
      {{3}, "interactive", false, 1, 0},  // asked for: no retry
      {{4}, nullptr, false, 1, 1},        // the retry is refused too
      {{4}, "Batch", true, 0, 0},        {{2, 3}, "AUTO", true, 0, 0},
  };
  for (const Case& c : cases) {
    // Needed before the new setting, since the logon type is read once and kept until this reset;
    // the reset also drops the last row's token, which would otherwise answer without a logon.
    next_row();
    log.clear();
    ASSERT_EQ(quarlo_platform::account_set_logon_types("quarlob", c.granted), 0u);
    clear_config_knobs();
    if (c.setting) insert_config_knob("WINDOWS_LOGON32_TYPE", c.setting);
    const std::string row = c.setting ? c.setting : "(unset)";
    EXPECT_EQ(init_user_ids("quarlob", domain.c_str()), c.logs_on) << row;
    EXPECT_EQ(log.count_containing(invalid), c.invalid_lines) << row;
    EXPECT_EQ(log.count_containing(also), c.also_invalid_lines) << row;
    if (c.invalid_lines > 0) {
      // 1385 means the logon type is not granted to the account; a wrong password gives 1326, as
      // in the tests around this one.
      EXPECT_TRUE(log.has_line_containing(invalid + "LOGON_INTERACTIVE. NTStatus=1385 : ")) << row;
    }
    if (c.logs_on) {
      EXPECT_EQ(uid_as_job_user(), uid) << row;
    }
  }
}

// No password is stored and no hook registered, so success has to come from the token the thread
// already has. The domain is passed in lower case to show that the match ignores case.
TEST_F(JobUserLogon, TheAccountTheThreadRunsAsUsesItsOwnToken) {
  std::string lower_domain = domain;
  ascii_lower(lower_domain);
  ASSERT_TRUE(init_user_ids("root", lower_domain.c_str()));
  EXPECT_TRUE(log.has_line_containing("init_user_ids: Calling thread has token we want"));
  EXPECT_TRUE(user_ids_inited());
  EXPECT_STREQ(job_user_name(), "root");
  // The job user's domain is reported in the host's spelling, not in the lower-case form that was
  // passed in.
  EXPECT_EQ(std::string(job_user_domain()), domain);
  ASSERT_NE(job_user_token(), nullptr);
  EXPECT_EQ(job_user_token(), token_cache().getToken("root", domain.c_str()));
  EXPECT_EQ(job_user_token()->uid, 0u);
  EXPECT_EQ(uid_as_job_user(), 0u);
}

// "nobody" is replaced by a dynamic run account, and no password is needed from the store or the
// daemon. The name is "quarlo-slot1" because STARTER_LOG is unset, and the domain becomes "." in
// place of the one passed in.
TEST_F(JobUserLogon, NobodyRunsAsADynamicRunAccount) {
  ASSERT_TRUE(init_user_ids("nobody", domain.c_str()));
  EXPECT_TRUE(log.has_line_containing("Using dynamic user account."));
  EXPECT_STREQ(job_user_name(), "quarlo-slot1");
  EXPECT_STREQ(job_user_domain(), ".");
  quarlo_platform::UserAccount run_account;
  ASSERT_TRUE(quarlo_platform::user_by_name("quarlo-slot1", &run_account));
  EXPECT_EQ(uid_as_job_user(), run_account.uid);

  // The run account starts afresh (and drops its own token); the cached
  // token is the cache's own and still acts as the account.
  ASSERT_TRUE(init_user_ids("nobody", domain.c_str()));
  // A second logon of the same run account replaces its cache entry, so the count stays at 1.
  EXPECT_EQ(token_cache().size(), 1);
  EXPECT_EQ(uid_as_job_user(), run_account.uid);
}

TEST_F(JobUserLogon, ACacheHitMakesTheCachedPairTheJobUser) {
  const uint32_t uid_b = account("quarlob", "Secret-b1");
  const uint32_t uid_c = account("quarloc", "Secret-c1");
  store("quarlob@" + domain, "Secret-b1");
  store("quarloc@" + domain, "Secret-c1");
  ASSERT_TRUE(init_user_ids("quarlob", domain.c_str()));
  // Makes quarloc the current job user, so that the later call for quarlob has to switch back and
  // cannot just find it still in place.
  ASSERT_TRUE(init_user_ids("quarloc", domain.c_str()));
  EXPECT_EQ(uid_as_job_user(), uid_c);

  // Emptied so that the "Already have handle" line must come from the next call.
  log.clear();
  ASSERT_TRUE(init_user_ids("quarlob", domain.c_str()));
  EXPECT_TRUE(log.has_line_containing("init_user_ids: Already have handle for quarlob@" + domain));
  EXPECT_STREQ(job_user_name(), "quarlob");
  EXPECT_EQ(std::string(priv_identifier(PRIV_USER)), "quarlob@" + domain);
  EXPECT_EQ(uid_as_job_user(), uid_b);
}

TEST_F(JobUserLogon, TheFetchHookIsAskedOnceAndItsPasswordLogsOn) {
  const uint32_t uid = account("quarlob", "Secret-b1");
  register_fetch_password_hook(recording_fetch);
  register_stash_credential_hook(recording_stash);
  insert_config_knob("CREDD_HOST", kCreddHost);
  calls.password = "Secret-b1";
  ASSERT_TRUE(init_user_ids("quarlob", domain.c_str()));
  EXPECT_EQ(calls.fetches, 1);
  EXPECT_EQ(calls.address, kCreddHost);
  EXPECT_EQ(calls.user, "quarlob");
  EXPECT_EQ(calls.domain, domain);
  // Room for 254 characters and the NUL, the same limit that applies to stored passwords.
  EXPECT_EQ(calls.size, 255u);
  EXPECT_EQ(calls.stashes, 0);  // CREDD_CACHE_LOCALLY defaults to false
  EXPECT_EQ(uid_as_job_user(), uid);
}

TEST_F(JobUserLogon, WhatTheFetchAnswers) {
  // As long as a password can be. The last row answers with three more characters, so the hook
  // fills all 255 bytes without a NUL; the logon works because the last byte is dropped and 254
  // remain.
  const std::string long_password(254, 'x');
  account("quarlob", "Secret-b1");
  account("quarlod", long_password);
  register_fetch_password_hook(recording_fetch);
  insert_config_knob("CREDD_HOST", kCreddHost);
  struct Case {
    const char* user;
    bool answer;
    std::string password;
    bool logs_on;
  } cases[] = {
      {"quarlob", false, "Secret-b1", false},  // the daemon did not answer
      {"quarlob", true, "", false},            // it had nothing
      {"quarlob", true, "wrong", false},
      // A full buffer without its NUL is read as its first 254 characters.
      {"quarlod", true, long_password + "xyz", true},
  };
  for (const Case& c : cases) {
    next_row();
    log.clear();
    calls.answer = c.answer;
    calls.password = c.password;
    EXPECT_EQ(init_user_ids(c.user, domain.c_str()), c.logs_on) << c.password;
    EXPECT_EQ(calls.fetches, 1);
    // A wrong password still counts as located: the "Could not locate" error is for a fetch that
    // fails or brings back nothing, while a password that was found but refused is reported as a
    // LogonUser failure.
    const bool located = c.answer && !c.password.empty();
    EXPECT_EQ(log.has_line_containing("ERROR: Could not locate valid credential"), !located)
        << c.password;
    if (located && !c.logs_on) {
      EXPECT_TRUE(log.has_line_containing("init_user_ids: quarlob@" + domain +
                                          " LogonUser(LOGON_INTERACTIVE) failed with NT Status "
                                          "1326 : "));
      EXPECT_STREQ(job_user_name(), "quarlob");  // remembered even so
      // The name is kept after the refused logon, but the user ids do not count as initialised.
      EXPECT_FALSE(user_ids_inited());
    }
  }
}

// Stashing needs both CREDD_CACHE_LOCALLY set to true and a logon that worked, so a wrong password
// is not written to the local store.
TEST_F(JobUserLogon, AFetchedPasswordIsStashedOnlyWhenAskedAndItWorked) {
  account("quarlob", "Secret-b1");
  register_fetch_password_hook(recording_fetch);
  register_stash_credential_hook(recording_stash);
  struct Case {
    const char* cache_locally;
    const char* password;
    int stashes;
  } cases[] = {
      {"true", "Secret-b1", 1},
      {"false", "Secret-b1", 0},
      {nullptr, "Secret-b1", 0},
      {"true", "wrong", 0},
  };
  for (const Case& c : cases) {
    next_row();
    clear_config_knobs();
    insert_config_knob("CREDD_HOST", kCreddHost);
    if (c.cache_locally) insert_config_knob("CREDD_CACHE_LOCALLY", c.cache_locally);
    calls.password = c.password;
    // The result is left unchecked because the last row is meant to fail; what counts here is
    // whether a stash followed.
    init_user_ids("quarlob", domain.c_str());
    const std::string row =
        std::string(c.cache_locally ? c.cache_locally : "(unset)") + "/" + c.password;
    EXPECT_EQ(calls.stashes, c.stashes) << row;
    if (c.stashes) {
      EXPECT_EQ(calls.stashed_user, "quarlob");
      EXPECT_EQ(calls.stashed_domain, domain);
      EXPECT_EQ(calls.stashed_password, "Secret-b1");
    }
  }
}

TEST_F(JobUserLogon, WithoutHooksTheDaemonCannotBeContactedNorTheStoreWritten) {
  account("quarlob", "Secret-b1");
  insert_config_knob("CREDD_HOST", kCreddHost);
  insert_config_knob("CREDD_CACHE_LOCALLY", "true");
  EXPECT_FALSE(init_user_ids("quarlob", domain.c_str()));
  EXPECT_TRUE(
      log.has_line_containing(std::string("trying to fetch password from credd: ") + kCreddHost));
  const std::vector<std::string> lines = log.lines();
  const std::string contact = std::string("Failed to contact credd ") + kCreddHost + ": ";
  // Compares whole lines instead of searching within them, so nothing may follow the colon and
  // space when no hook is there to give a reason.
  EXPECT_NE(std::find(lines.begin(), lines.end(), contact), lines.end());
  EXPECT_TRUE(
      log.has_line_containing("ERROR: Could not locate valid credential for user "
                              "'quarlob@" +
                              domain + "'"));

  // With a daemon to ask but nothing to stash with.
  register_fetch_password_hook(recording_fetch);
  calls.password = "Secret-b1";
  log.clear();
  // The failed attempt above left no token behind, so the daemon is asked again. A password that
  // cannot be stashed costs a log line, not the logon.
  EXPECT_TRUE(init_user_ids("quarlob", domain.c_str()));
  EXPECT_TRUE(log.has_line_containing(
      "init_user_ids: Failed to stash credential in registry for user quarlob"));
}

TEST_F(JobUserLogon, SwitchingToTheUserAtFullDebugListsTheCache) {
  // Logging on as root needs no password here and leaves a single entry in the cache to look for.
  ASSERT_TRUE(init_user_ids("root", domain.c_str()));
  // The cache lists its domains in upper case, so the expected entry is built that way.
  std::string upper_domain = domain;
  ascii_upper(upper_domain);
  log.clear();
  uid_as_job_user();
  const std::vector<std::string> lines = log.lines();
  const auto at = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("TokenCache contents: ") != std::string::npos;
  });
  ASSERT_NE(at, lines.end());
  // The entry is looked for on the line after the heading, so that line has to exist before it is
  // read.
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "root@" + upper_domain);

  // Not at the ordinary level.
  DebugOutputConfig row;
  row.path = dir.file("plain.log");
  // Every category is switched on, so the missing list is a matter of the debug level and not of a
  // filtered category.
  row.categories = ~0u;
  dprintf_install_outputs(&row, 1);
  uid_as_job_user();
  EXPECT_EQ(quarlo_test::read_file(row.path).find("TokenCache"), std::string::npos);
}

// ---- without root ---------------------------------------------------------------

class LogonSettings : public ::testing::Test {
 protected:
  // These tests make no accounts and never allow user switching, so resetting the process-wide
  // settings is enough. TearDown repeats it to leave nothing behind for the next test.
  void SetUp() override {
    clear_config_knobs();
    reset_uids_for_tests();
    reset_job_user_logon_for_tests();
  }
  void TearDown() override { SetUp(); }
};

// Names are matched without regard to case; an unset, empty or unknown setting such as "remote"
// gives AUTO. Each row needs the reset, or it would get the first row's answer again.
TEST_F(LogonSettings, TheLogonTypeIsReadOncePerProcess) {
  const struct {
    const char* setting;
    int type;
  } cases[] = {
      {nullptr, LOGON_TYPE_AUTO},      {"auto", LOGON_TYPE_AUTO},
      {"Network", LOGON_TYPE_NETWORK}, {"INTERACTIVE", LOGON_TYPE_INTERACTIVE},
      {"batch", LOGON_TYPE_BATCH},     {"Service", LOGON_TYPE_SERVICE},
      {"remote", LOGON_TYPE_AUTO},     {"", LOGON_TYPE_AUTO},
  };
  for (const auto& c : cases) {
    reset_job_user_logon_for_tests();
    clear_config_knobs();
    if (c.setting) insert_config_knob("WINDOWS_LOGON32_TYPE", c.setting);
    EXPECT_EQ(windows_logon_type(), c.type) << (c.setting ? c.setting : "(unset)");
  }
  // The last row left AUTO as the remembered answer, and with no reset in between the new setting
  // has no effect.
  insert_config_knob("WINDOWS_LOGON32_TYPE", "network");
  EXPECT_EQ(windows_logon_type(), LOGON_TYPE_AUTO);  // the first answer stays
}

// 0 and 1 differ in name but both stand for trying interactive and then network; 6 and -1 are the
// values just outside the known range.
TEST_F(LogonSettings, LogonTypeNames) {
  const struct {
    int type;
    const char* name;
  } cases[] = {
      {0, "undefined (INTERACTIVE/NETWORK)"},
      {1, "auto (INTERACTIVE/NETWORK)"},
      {2, "LOGON_INTERACTIVE"},
      {3, "LOGON_NETWORK"},
      {4, "LOGON_BATCH"},
      {5, "LOGON_SERVICE"},
      {6, "invalid"},
      {-1, "invalid"},
  };
  for (const auto& c : cases) EXPECT_STREQ(logon_type_name(c.type), c.name) << c.type;
}

// The order of the checks shows in the rows: "nobody" with a null domain gets the NULL warning
// although switching is disabled as well, and the switching message appears once both arguments
// are given.
TEST_F(LogonSettings, RefusedBeforeAnyLogon) {
  quarlo_test::LogCapture log;
  const struct {
    const char* user;
    const char* domain;
    const char* line;
  } cases[] = {
      {nullptr, ".", "WARNING: init_user_ids() called with NULL arguments!"},
      {"nobody", nullptr, "WARNING: init_user_ids() called with NULL arguments!"},
      // Switching was never allowed in this process.
      {"nobody", ".", "init_user_ids: failed because user switching is disabled"},
  };
  for (const auto& c : cases) {
    // The first two rows expect the same line, so without this the second could pass on the first
    // one's output.
    log.clear();
    EXPECT_FALSE(init_user_ids(c.user, c.domain));
    EXPECT_TRUE(log.has_line_containing(c.line)) << c.line;
    EXPECT_EQ(job_user_token(), nullptr);
  }
}

}  // namespace
}  // namespace job_user_logon_test
