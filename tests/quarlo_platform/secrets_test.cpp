// LSA private data and protected data, with the state root in a temporary
// directory.
#include "quarlo_platform/accounts/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo_platform;

// Private data lands under lsa and the machine key under protect, both below a temporary state
// root that belongs to one test.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUARLO_STATE_ROOT", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("QUARLO_STATE_ROOT"); }
  quarlo_test::TempDir dir;
};

TEST_F(Secrets, PrivateDataIsAnOwnerOnlyFileAndNoDataDeletesIt) {
  std::string value;
  EXPECT_EQ(lsa_retrieve_private_data("K1", &value), kSecretsNotFound);
  // The length is given because the text has a NUL inside: without it the string would end after
  // the a. All 5 bytes must come back.
  const std::string bytes("a\0b\nc", 5);
  ASSERT_EQ(lsa_store_private_data("K1", &bytes), kSecretsOk);
  ASSERT_EQ(lsa_retrieve_private_data("K1", &value), kSecretsOk);
  EXPECT_EQ(value, bytes);
  struct stat status {};
  ASSERT_EQ(stat((dir.path() + "/lsa/key.K1").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/lsa").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // A null pointer means delete. Doing it again below still succeeds, so a caller need not know
  // whether the data was there.
  ASSERT_EQ(lsa_store_private_data("K1", nullptr), kSecretsOk);
  EXPECT_EQ(lsa_retrieve_private_data("K1", &value), kSecretsNotFound);
  EXPECT_EQ(lsa_store_private_data("K1", nullptr), kSecretsOk);
  // The name becomes part of a file name, as in key.K1, so separators, a leading dot, a line feed
  // and an empty name are refused.
  for (const char* bad : {"", "../x", "a/b", ".hidden", "line\nfeed"}) {
    EXPECT_EQ(lsa_store_private_data(bad, &bytes), kSecretsInvalidParameter) << bad;
  }
  // A link in place of the file is refused, never followed.
  ASSERT_EQ(symlink("/etc/hostname", (dir.path() + "/lsa/key.K2").c_str()), 0);
  EXPECT_EQ(lsa_retrieve_private_data("K2", &value), kSecretsAccessDenied);
  // Giving a file to another account takes root, so other accounts skip this part.
  if (geteuid() == 0) {
    // A file another account owns could have been planted: refused.
    ASSERT_EQ(lsa_store_private_data("K3", &bytes), kSecretsOk);
    ASSERT_EQ(chown((dir.path() + "/lsa/key.K3").c_str(), 4242, 4242), 0);
    EXPECT_EQ(lsa_retrieve_private_data("K3", &value), kSecretsAccessDenied);
  }
}

TEST_F(Secrets, ProtectedDataRoundTripsAndRefusesTampering) {
  const std::string clear("secret\0bytes", 12);
  std::string sealed;
  ASSERT_EQ(protect_data(clear, "Quarlo", &sealed), kSecretsOk);
  // The sealed form opens with a four-byte marker, by which unprotect_data tells foreign input
  // from damaged input.
  EXPECT_EQ(sealed.compare(0, 4, "QPD1"), 0);
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  std::string opened, description;
  ASSERT_EQ(unprotect_data(sealed, &opened, &description), kSecretsOk);
  EXPECT_EQ(opened, clear);
  EXPECT_EQ(description, "Quarlo");
  struct stat status {};
  ASSERT_EQ(stat((dir.path() + "/protect/machine.key").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_size, 32);

  // Without the marker the answer is "not protected", not "invalid".
  EXPECT_EQ(unprotect_data("plain text", &opened), kSecretsNotProtected);
  EXPECT_EQ(unprotect_data("", &opened), kSecretsNotProtected);
  // One bit is flipped behind the marker, in the middle and in the last byte. The marker stays
  // whole, so each case must end as invalid data.
  for (size_t at : {size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[at] ^= 1;
    EXPECT_EQ(unprotect_data(bad, &opened), kSecretsInvalidData) << at;
  }
  EXPECT_EQ(unprotect_data(sealed.substr(0, sealed.size() - 17), &opened), kSecretsInvalidData);
  // Another machine key cannot open it.
  ASSERT_EQ(unlink((dir.path() + "/protect/machine.key").c_str()), 0);
  EXPECT_EQ(unprotect_data(sealed, &opened), kSecretsInvalidData);
}

}  // namespace
