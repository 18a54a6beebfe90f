// The Kerberos store of credentials, on a temporary credential directory.
// The credential monitor is played by the tests: they write its ".cc"
// completion files themselves.
#include "quarlo_utils/secrets/krb_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/secrets/store_cred.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/file_times.h"
#include "tests/support/temp_dir.h"

namespace krb_credentials_test {
namespace {

using namespace quarlo;
using quarlo_test::file_exists;
using quarlo_test::read_file;
using quarlo_test::set_mtime;
using quarlo_test::TempDir;
using quarlo_test::write_file;

// With the wall clock pinned to this value, file ages set through set_mtime are exact to the
// second, so ages of 599 and 600 can fall on different sides of a limit.
constexpr long long kNow = 1800000000;
constexpr int kAdd = STORE_CRED_USER_KRB | STORE_CRED_OP_ADD;
constexpr int kDelete = STORE_CRED_USER_KRB | STORE_CRED_OP_DELETE;
constexpr int kQuery = STORE_CRED_USER_KRB | STORE_CRED_OP_QUERY;

// Fixture around store_krb_cred. SetUp points the two directory knobs at separate temporary
// directories, so a test can tell which store a credential went to. store() runs one call and
// leaves its outputs in ccfile_, switched_ and cred_time_; check them before the next call
// replaces them.
class KrbStore : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_config_knobs();
    quarlo_platform::fix_wall_clock(kNow);
    insert_config_knob("SEC_CREDENTIAL_DIRECTORY_KRB", krb_.path().c_str());
    insert_config_knob("SEC_CREDENTIAL_DIRECTORY_OAUTH", oauth_.path().c_str());
  }
  // Knobs and clock outlive the fixture object; without this a later test in the same process
  // would still run at kNow.
  void TearDown() override {
    clear_config_knobs();
    quarlo_platform::reset_wall_clock();
  }
  long long store(const char* user, const std::string& bytes, int mode) {
    jovalin::Jovalin returned;
    switched_ = true;  // must be cleared by every call that does not switch
    const long long result =
        store_krb_cred(user, reinterpret_cast<const unsigned char*>(bytes.data()),
                       static_cast<int>(bytes.size()), mode, returned, ccfile_, switched_);
    int64_t time = -1;
    // -1 stands for a return record whose CredTime is missing or not an integer.
    cred_time_ = returned.ComputeAttrInt64("CredTime", time) ? time : -1;
    return result;
  }
  std::string krb(const std::string& name) const { return krb_.file(name); }

  TempDir krb_;
  TempDir oauth_;
  // A path no call would return, so expecting "" after the first call of a test also shows that
  // the call cleared it.
  std::string ccfile_ = "left over";
  bool switched_ = false;
  long long cred_time_ = -1;
};

TEST_F(KrbStore, AddWritesAnOwnerOnlyFileThroughATemporaryOne) {
  // A second name for the old file keeps the old bytes when the new ones
  // arrive under a new inode through a rename.
  write_file(krb("alice.cred"), "old ticket");
  ASSERT_EQ(link(krb("alice.cred").c_str(), krb("old-alice").c_str()), 0);
  write_file(krb("alice.mark"), "");

  EXPECT_EQ(store("alice", "new ticket", kAdd), STORE_CRED_SUCCESS);
  EXPECT_EQ(read_file(krb("alice.cred")), "new ticket");
  EXPECT_EQ(read_file(krb("old-alice")), "old ticket");
  struct stat status {};
  ASSERT_EQ(stat(krb("alice.cred").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_FALSE(file_exists(krb("alice.credtmp")));
  EXPECT_FALSE(file_exists(krb("alice.mark"))) << "the sweep mark is cleared";
  EXPECT_EQ(ccfile_, krb("alice.cc")) << "the caller may wait for the monitor";
  EXPECT_FALSE(switched_);
}

TEST_F(KrbStore, ExistingCompletionFileAnswersAnAddWithoutWriting) {
  struct Case {
    const char* interval;  // SEC_CREDENTIAL_REFRESH_INTERVAL, nullptr: unset (-1)
    long long cc_age;
    bool written;
  };
  // The limit is exclusive: a completion file answers while its age is below the interval, so with
  // 600 an age of 599 still counts and 600 does not, and with 0 even age 0 is too old. A negative
  // interval sets no limit. The unset row must stay first, since the loop does not take a knob
  // back.
  const Case cases[] = {
      {nullptr, 100000, false}, {"-1", 5, false}, {"600", 599, false},
      {"600", 600, true},       {"0", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.interval ? c.interval : "unset") + " age " +
                 std::to_string(c.cc_age));
    if (c.interval) insert_config_knob("SEC_CREDENTIAL_REFRESH_INTERVAL", c.interval);
    // Removed so that its presence at the end of the round tells whether this round wrote it.
    unlink(krb("bob.cred").c_str());
    write_file(krb("bob.cc"), "");
    set_mtime(krb("bob.cc"), kNow - c.cc_age);
    const long long result = store("bob", "ticket", kAdd);
    if (c.written) {
      EXPECT_EQ(result, STORE_CRED_SUCCESS);
      EXPECT_EQ(ccfile_, krb("bob.cc"));
    } else {
      // The answer is the modification time of the completion file, for age 599 the value
      // 1799999401, and there is nothing left to wait for.
      EXPECT_EQ(result, kNow - c.cc_age);
      EXPECT_EQ(ccfile_, "");
    }
    EXPECT_EQ(file_exists(krb("bob.cred")), c.written);
  }
}

// The credential goes through three states: nothing stored, stored without a completion file, and
// completed. The first two give status codes, the last gives a time.
TEST_F(KrbStore, QueryAndDelete) {
  EXPECT_EQ(store("carol", "", kQuery), STORE_CRED_NONE_STORED);
  EXPECT_EQ(ccfile_, "");

  write_file(krb("carol.cred"), "ticket");
  set_mtime(krb("carol.cred"), kNow - 50);
  EXPECT_EQ(store("carol", "", kQuery), STORE_CRED_NOT_PROCESSED);
  EXPECT_EQ(cred_time_, kNow - 50);

  write_file(krb("carol.cc"), "");
  set_mtime(krb("carol.cc"), kNow - 20);
  EXPECT_EQ(store("carol", "", kQuery), kNow - 20) << "processed: the monitor's time";

  // The name begins with "carol", so a delete that matched by prefix would take this file too.
  write_file(krb("carolyn.cred"), "another user's ticket");
  EXPECT_EQ(store("carol", "", kDelete), STORE_CRED_SUCCESS);
  EXPECT_FALSE(file_exists(krb("carol.cred")));
  EXPECT_FALSE(file_exists(krb("carol.cc")));
  EXPECT_TRUE(file_exists(krb("carolyn.cred")));
  EXPECT_EQ(ccfile_, "");
}

TEST_F(KrbStore, LocalServiceBecomesAnOAuthCredentialHoldingTheUserName) {
  EXPECT_EQ(store("dave", "LOCAL:svc", kAdd), STORE_CRED_SUCCESS);
  EXPECT_TRUE(switched_);
  // The prefix turns the bytes into a service name; what gets stored is the user name alone, with
  // no newline.
  EXPECT_EQ(read_file(oauth_.file("dave/svc.top")), "dave");
  EXPECT_EQ(ccfile_, oauth_.file("dave/svc.use"));
  EXPECT_FALSE(file_exists(krb("dave.cred")));

  for (int mode : {kDelete, kQuery}) {
    EXPECT_EQ(store("dave", "LOCAL:svc", mode), STORE_CRED_FAILURE) << mode;
    EXPECT_FALSE(switched_);
  }
  EXPECT_TRUE(file_exists(oauth_.file("dave/svc.top")));

  // The service name is checked as the bytes say it, NUL and all.
  EXPECT_EQ(store("dave", std::string("LOCAL:ok\0/../x", 14), kAdd), STORE_CRED_BAD_ARGUMENTS);
  // Cut at its NUL, the name in the call above would read "ok" and pass; here the same kind of
  // path comes without a NUL.
  EXPECT_EQ(store("dave", "LOCAL:../x", kAdd), STORE_CRED_BAD_ARGUMENTS);
  EXPECT_FALSE(switched_);
}

TEST_F(KrbStore, LocalStoreNamesTheFileByTheUserBeforeTheDomain) {
  const std::string ticket = "ticket";
  std::string ccfile;
  EXPECT_EQ(store_cred_local("gail@EXAMPLE.ORG", kAdd,
                             reinterpret_cast<const unsigned char*>(ticket.data()),
                             static_cast<int>(ticket.size()), nullptr, ccfile),
            STORE_CRED_SUCCESS);
  EXPECT_EQ(read_file(krb("gail.cred")), "ticket");
  EXPECT_EQ(ccfile, krb("gail.cc"));
}

TEST_F(KrbStore, UnsafeUserNamesTouchNothing) {
  // This file would be overwritten, deleted or reported if "../x" or the name with a trailing
  // newline were trimmed to "x" instead of refused.
  write_file(krb("x.cred"), "victim");
  // An add clears the sweep mark, so this mark shows that the name is checked before that step.
  write_file(krb("a b.mark"), "");
  for (const char* user : {"a b", "../x", "a/b", "x\n"}) {
    for (int mode : {kAdd, kDelete, kQuery}) {
      EXPECT_EQ(store(user, "ticket", mode), STORE_CRED_BAD_ARGUMENTS) << user << " " << mode;
    }
  }
  EXPECT_EQ(read_file(krb("x.cred")), "victim");
  EXPECT_TRUE(file_exists(krb("a b.mark")));
  // Joined to the directory unchecked, "../x" would land here, one level up.
  EXPECT_FALSE(file_exists(krb_.path() + "/../x.cred"));
}

TEST_F(KrbStore, UnsetDirectoryIsAConfigurationError) {
  clear_config_knobs();
  for (int mode : {kAdd, kDelete, kQuery}) {
    EXPECT_EQ(store("erin", "ticket", mode), STORE_CRED_CONFIG_ERROR) << mode;
  }
}

TEST_F(KrbStore, Readers) {
  write_file(krb("frank.cred"), std::string("tick\0et", 7));
  write_file(krb("quarlo_pool.cred"), "pool");
  struct Case {
    int mode;
    const char* user;
    const char* domain;
    const char* expected;  // nullptr: none
  };
  // Each later row changes one field of the first and must yield no bytes. The pool's file does
  // exist, so that row is refused for its name and not for want of a file.
  const Case cases[] = {
      {kQuery, "frank", "example.org", "tick\0et"},
      {STORE_CRED_USER_OAUTH, "frank", "example.org", nullptr},
      {STORE_CRED_USER_PWD, "frank", "example.org", nullptr},
      {kQuery, "quarlo_pool", "example.org", nullptr},
      {kQuery, "frank", nullptr, nullptr},
      {kQuery, "../frank", "example.org", nullptr},
      {kQuery, "nobody", "example.org", nullptr},
  };
  for (const Case& c : cases) {
    // Preset to a wrong value, so the zero expected on refusal must have been written by the call.
    size_t length = 99;
    unsigned char* bytes = get_krb_cred(c.mode, c.user, c.domain, length);
    if (c.expected) {
      ASSERT_NE(bytes, nullptr) << c.user;
      EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), std::string(c.expected, 7));
    } else {
      EXPECT_EQ(bytes, nullptr) << c.user << " " << c.mode;
      EXPECT_EQ(length, 0u);
    }
    // The caller owns the buffer and releases it with free, which accepts the null pointer of the
    // refused rows.
    free(bytes);
  }

  // get_cred_from_directory takes its directory from this knob, not from the one ending in _KRB,
  // so it has to be set separately.
  insert_config_knob("SEC_CREDENTIAL_DIRECTORY", krb_.path().c_str());
  size_t length = 0;
  unsigned char* bytes = get_cred_from_directory("frank", "example.org", length);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), std::string("tick\0et", 7));
  free(bytes);
  EXPECT_EQ(get_cred_from_directory("../krb/frank", "example.org", length), nullptr);
  EXPECT_EQ(get_cred_from_directory("nobody", "example.org", length), nullptr);
  clear_config_knobs();
  EXPECT_EQ(get_cred_from_directory("frank", "example.org", length), nullptr);
  EXPECT_EQ(get_krb_cred(kQuery, "frank", "example.org", length), nullptr);
}

}  // namespace
}  // namespace krb_credentials_test
