// The registry store under a private state root.
#include "quarlo_platform/registry/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_dir.h"

namespace quarlo_platform {
namespace {

using quarlo_test::TempDir;

// Points the store at a temporary directory through the environment. gtest builds a new fixture
// object for each test, so keys made in one test are not there in the next.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { setenv("QUARLO_STATE_ROOT", dir.path().c_str(), 1); }
  void TearDown() override { unsetenv("QUARLO_STATE_ROOT"); }

  // A failed open is recorded but does not stop the test: the caller then goes on with whatever
  // the key holds.
  RegistryKey open(const char* subkey, bool create = false,
                   RegistryRoot root = RegistryRoot::local_machine) {
    RegistryKey key;
    EXPECT_EQ(registry_open_key(root, subkey, create, &key), REGISTRY_OK) << subkey;
    return key;
  }

  TempDir dir;
};

TEST_F(Registry, ValuesAreWrittenReadWithoutCaseAndDeleted) {
  const RegistryKey key = open("Software\\Quarlo", true);
  ASSERT_EQ(registry_write_string(key, "Quarlo_Config", "/etc/quarlo/config"), REGISTRY_OK);
  ASSERT_EQ(registry_write_dword(key, "Hide", 0xFFFFFFFFu), REGISTRY_OK);

  // The same key in another case and with a slash for the backslash must lead to the directory
  // made above, not to a second one.
  const RegistryKey again = open("SOFTWARE/quarlo");
  std::string text;
  ASSERT_EQ(registry_read_string(again, "QUARLO_CONFIG", &text), REGISTRY_OK);
  EXPECT_EQ(text, "/etc/quarlo/config");
  uint32_t number = 0;
  ASSERT_EQ(registry_read_dword(again, "hide", &number), REGISTRY_OK);
  EXPECT_EQ(number, 0xFFFFFFFFu);
  // The file layout the store documents, first spellings kept.
  EXPECT_TRUE(quarlo_test::file_exists(dir / "registry/HKLM/Software/Quarlo/Quarlo_Config.sz"));
  // A number is kept as decimal text with a newline. 0xFFFFFFFF is the largest 32-bit value, so a
  // signed conversion on the way would show here as -1.
  EXPECT_EQ(quarlo_test::read_file(dir / "registry/HKLM/Software/Quarlo/Hide.dword"),
            "4294967295\n");

  // Replacing with the other type leaves one value.
  ASSERT_EQ(registry_write_string(again, "HIDE", "yes"), REGISTRY_OK);
  EXPECT_EQ(registry_read_dword(again, "Hide", &number), REGISTRY_NOT_FOUND);
  ASSERT_EQ(registry_read_string(again, "Hide", &text), REGISTRY_OK);
  EXPECT_EQ(text, "yes");
  EXPECT_FALSE(quarlo_test::file_exists(dir / "registry/HKLM/Software/Quarlo/Hide.dword"));

  EXPECT_EQ(registry_delete_value(again, "quarlo_config"), REGISTRY_OK);
  // Read through the other key object: both stand for the same directory, so a deletion made
  // through one shows in the other.
  EXPECT_EQ(registry_read_string(key, "QUARLO_CONFIG", &text), REGISTRY_NOT_FOUND);
  EXPECT_EQ(registry_delete_value(key, "QUARLO_CONFIG"), REGISTRY_NOT_FOUND);
}

TEST_F(Registry, MissingKeysAndValuesGiveTwo) {
  RegistryKey key;
  EXPECT_EQ(registry_open_key(RegistryRoot::local_machine, "Software\\Nobody", false, &key),
            REGISTRY_NOT_FOUND);
  // An empty subkey names the root itself, which is not found either as long as nothing was
  // created under it.
  EXPECT_EQ(registry_open_key(RegistryRoot::classes_root, "", false, &key), REGISTRY_NOT_FOUND);
  const RegistryKey made = open("Software\\Somebody", true);
  std::string text;
  uint32_t type = 0;
  EXPECT_EQ(registry_query_value(made, "Missing", &type, &text), REGISTRY_NOT_FOUND);
  // The roots are apart.
  EXPECT_EQ(registry_open_key(RegistryRoot::classes_root, "Software\\Somebody", false, &key),
            REGISTRY_NOT_FOUND);
}

TEST_F(Registry, DefaultValuesLimitsAndBadNames) {
  const RegistryKey key = open("Classes\\.qjob", true, RegistryRoot::classes_root);
  // A null name and an empty one both mean the key's default value, which is stored under the name
  // @.
  ASSERT_EQ(registry_write_string(key, nullptr, "QuarloJob"), REGISTRY_OK);
  std::string text;
  ASSERT_EQ(registry_read_string(key, "", &text), REGISTRY_OK);
  EXPECT_EQ(text, "QuarloJob");
  EXPECT_TRUE(quarlo_test::file_exists(dir / "registry/HKCR/Classes/.qjob/@.sz"));

  // A text of 9 bytes needs 10 with its NUL.
  uint32_t type = 0;
  // The type is reported even when the text does not fit, and the text read earlier is cleared, so
  // no old value is left to be taken for the answer.
  EXPECT_EQ(registry_query_value(key, nullptr, &type, &text, 9), REGISTRY_MORE_DATA);
  EXPECT_EQ(type, REGISTRY_SZ);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(registry_query_value(key, nullptr, &type, &text, 10), REGISTRY_OK);

  RegistryKey other;
  for (const char* bad : {"Software\\..\\..", "a/./b"}) {
    // Asked to create, and still refused: a dot component would be taken as a step in the
    // directory tree, not as a key name.
    EXPECT_EQ(registry_open_key(RegistryRoot::local_machine, bad, true, &other), REGISTRY_BAD_NAME)
        << bad;
  }
  // Value names become file names, so the same rule holds for them.
  EXPECT_EQ(registry_write_string(key, "../escape", "x"), REGISTRY_BAD_NAME);
  EXPECT_EQ(registry_write_string(key, "..", "x"), REGISTRY_BAD_NAME);
}

TEST_F(Registry, KeysAreDeletedOnlyWithoutSubkeys) {
  const RegistryKey parent = open("Software\\Parent", true);
  open("Software\\Parent\\Child", true);
  ASSERT_EQ(registry_write_string(parent, "V", "1"), REGISTRY_OK);
  // The child blocks the deletion, the value V does not: once the child is gone, the parent is
  // deleted with V still in it.
  EXPECT_EQ(registry_delete_key(RegistryRoot::local_machine, "software\\parent"),
            REGISTRY_ACCESS_DENIED);
  EXPECT_EQ(registry_delete_key(RegistryRoot::local_machine, "Software\\Parent\\CHILD"),
            REGISTRY_OK);
  EXPECT_EQ(registry_delete_key(RegistryRoot::local_machine, "Software\\Parent"), REGISTRY_OK);
  RegistryKey gone;
  EXPECT_EQ(registry_open_key(RegistryRoot::local_machine, "Software\\Parent", false, &gone),
            REGISTRY_NOT_FOUND);
  EXPECT_EQ(registry_delete_key(RegistryRoot::local_machine, "Software\\Parent"),
            REGISTRY_NOT_FOUND);
}

TEST_F(Registry, ADamagedNumberIsAFailureNotAValue) {
  const RegistryKey key = open("Software\\Quarlo", true);
  // Written straight to the file, since the store's own calls would not produce such a number.
  quarlo_test::write_file(key.path + "/Count.dword", "12x\n");
  uint32_t number = 7;
  EXPECT_EQ(registry_read_dword(key, "Count", &number), REGISTRY_FAILED);
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(number, 7u);
  // 4294967296 is 2^32, one more than 32 bits can hold.
  quarlo_test::write_file(key.path + "/Big.dword", "4294967296\n");
  EXPECT_EQ(registry_read_dword(key, "Big", &number), REGISTRY_FAILED);
}

}  // namespace
}  // namespace quarlo_platform
