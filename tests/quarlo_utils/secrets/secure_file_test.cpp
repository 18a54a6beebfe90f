// Secret files: whole reads that refuse a file changed meanwhile, owner-only
// writes that hold their mode and report every failure, replacement through
// a temporary file, and the stored-secret scrambling.
#include "quarlo_utils/secrets/secure_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace {

using namespace quarlo;
using quarlo_test::patterned_bytes;
using quarlo_test::read_file;
using quarlo_test::TempDir;
using quarlo_test::write_file;

// Exercises reading, writing and replacing secret files, and the scrambling of their bytes. Tests
// set up a file, link or directory in a temporary directory, make the call, then compare contents
// and mode, so a refused write must also leave the existing file as it was. A direct write works
// on the named file itself, while a replacement fills a second file and renames it into place, so
// a file owned by someone else stops the first but not the second. The last group turns the thread
// into an ordinary user to see whose rights a read uses.
int mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// Reads through read_secure_file; "<failed>" when it refuses.
std::string read_secure(const std::string& path, bool as_root = false) {
  void* buffer = nullptr;
  // Starts at a value the call has to overwrite. The text is then built from buffer and size
  // together, so NUL bytes inside a secret survive.
  size_t size = 99;
  if (!read_secure_file(path.c_str(), &buffer, &size, as_root)) return "<failed>";
  std::string bytes(static_cast<const char*>(buffer), size);
  free(buffer);
  return bytes;
}

TEST(ReadSecureFile, ReadsWholeFilesAndEmptyOnes) {
  TempDir dir;
  const std::string bytes = patterned_bytes(70000) + std::string("\0\n\r\x7f", 4);
  write_file(dir.file("secret"), bytes);
  EXPECT_EQ(read_secure(dir.file("secret")), bytes);

  write_file(dir.file("empty"), "");
  void* buffer = nullptr;
  size_t size = 99;
  ASSERT_TRUE(read_secure_file(dir.file("empty").c_str(), &buffer, &size, false));
  // An empty file is a success with a buffer that must still be freed, so a caller tells it from a
  // failure by the return value, not by the size.
  EXPECT_NE(buffer, nullptr);
  EXPECT_EQ(size, 0u);
  free(buffer);
}

TEST(ReadSecureFile, MissingFileFailsWithItsReason) {
  TempDir dir;
  quarlo_test::LogCapture log;
  EXPECT_EQ(read_secure(dir.file("absent")), "<failed>");
  EXPECT_TRUE(log.has_line_containing("ERROR: read_secure_file(" + dir.file("absent") +
                                      "): open() failed: No such file or directory (errno: 2)"));
}

std::string changed_path;
// Returns void because the ASSERT_ macros need that. The path it saves lets the test prove that
// the hook ran, and on which file.
void touch_during_read(const char* path) {
  changed_path = path;
  // Rewrites one byte in place: same size, and within the same second.
  const int fd = open(path, O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, "Z", 1, 0), 1);
  close(fd);
}

TEST(ReadSecureFile, RefusesAFileChangedDuringTheRead) {
  TempDir dir;
  write_file(dir.file("secret"), "abcdef");
  quarlo_test::LogCapture log;
  set_read_secure_file_hook(touch_during_read);
  EXPECT_EQ(read_secure(dir.file("secret")), "<failed>");
  // Cleared before the last read, which would otherwise be disturbed and refused as well.
  set_read_secure_file_hook(nullptr);
  EXPECT_EQ(changed_path, dir.file("secret"));
  EXPECT_TRUE(log.has_line_containing("ERROR: read_secure_file(" + dir.file("secret") + "): "));
  EXPECT_TRUE(log.has_line_containing("  OR  "));
  // Unchanged, it reads.
  EXPECT_EQ(read_secure(dir.file("secret")), "Zbcdef");
}

TEST(WriteSecureFile, NewFilesGetExactlyTheModeAsked) {
  struct Case {
    bool group_readable;
    int mode;
  };
  const mode_t old_mask = umask(0);  // the mode must not depend on the mask
  for (const Case& c : {Case{false, 0600}, Case{true, 0640}}) {
    TempDir dir;
    const std::string bytes = patterned_bytes(10000);
    ASSERT_TRUE(write_secure_file(dir.file("s").c_str(), bytes.data(), bytes.size(), false,
                                  c.group_readable));
    EXPECT_EQ(mode_of(dir.file("s")), c.mode);
    EXPECT_EQ(read_file(dir.file("s")), bytes);
  }
  umask(old_mask);
}

TEST(WriteSecureFile, AnEmptyCredentialWithoutABufferReplacesTheFile) {
  TempDir dir;
  write_file(dir.file("s"), "old credential");
  ASSERT_TRUE(replace_secure_file(dir.file("s").c_str(), ".tmp", nullptr, 0, false));
  EXPECT_EQ(read_file(dir.file("s")), "");
  EXPECT_EQ(mode_of(dir.file("s")), 0600);
}

TEST(WriteSecureFile, AnExistingLooseFileIsTruncatedAndLockedDown) {
  TempDir dir;
  write_file(dir.file("s"), std::string(5000, 'x'));
  ASSERT_EQ(chmod(dir.file("s").c_str(), 0644), 0);
  // Three bytes go over 5000, so contents equal to "new" alone show that the old tail was cut off.
  // The mode drops from 0644 to 0600 although the file already existed.
  ASSERT_TRUE(write_secure_file(dir.file("s").c_str(), "new", 3, false));
  EXPECT_EQ(mode_of(dir.file("s")), 0600);
  EXPECT_EQ(read_file(dir.file("s")), "new");
}

// A file another account owns would let that account read the secret:
// refused untouched, whether written as root or as the process; the
// temporary-file form replaces it instead.
TEST(WriteSecureFile, RefusesAFileAnotherAccountOwns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  for (const bool as_root : {false, true}) {
    SCOPED_TRACE(as_root);
    TempDir dir;
    write_file(dir.file("s"), "theirs");
    ASSERT_EQ(chmod(dir.file("s").c_str(), 0644), 0);
    ASSERT_EQ(chown(dir.file("s").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(write_secure_file(dir.file("s").c_str(), "secret", 6, as_root));
    EXPECT_EQ(read_file(dir.file("s")), "theirs");
    EXPECT_EQ(mode_of(dir.file("s")), 0644);

    // A rename swaps the directory entry instead of writing into the old file, so the result is a
    // new file that belongs to uid 0 and the former owner has no hold on it.
    ASSERT_TRUE(replace_secure_file(dir.file("s").c_str(), ".tmp", "secret", 6, as_root));
    EXPECT_EQ(read_file(dir.file("s")), "secret");
    struct stat st {};
    ASSERT_EQ(stat(dir.file("s").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(WriteSecureFile, NeverWritesThroughASymbolicLink) {
  TempDir dir;
  write_file(dir.file("victim"), "keep");
  ASSERT_EQ(chmod(dir.file("victim").c_str(), 0644), 0);
  ASSERT_EQ(symlink(dir.file("victim").c_str(), dir.file("s").c_str()), 0);
  // The target keeps both its contents and its 0644 mode, so neither a truncation nor a change of
  // mode may follow the link before the refusal.
  EXPECT_FALSE(write_secure_file(dir.file("s").c_str(), "secret", 6, false));
  EXPECT_EQ(read_file(dir.file("victim")), "keep");
  EXPECT_EQ(mode_of(dir.file("victim")), 0644);
}

// A file-size limit below the data: the failure may come at the write or
// only when the buffered bytes are flushed at close; either way it is one.
TEST(WriteSecureFile, AFullDiskIsAFailure) {
  for (size_t size : {size_t{2000}, size_t{100000}}) {
    TempDir dir;
    const std::string path = dir.file("s");
    // The size limit, the ignored signal and the fsync setting belong to the whole process, so
    // they are set in a child and vanish with it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // By default SIGXFSZ ends the process at the limit. When it is ignored, the write fails with
      // an error that the code can report.
      signal(SIGXFSZ, SIG_IGN);
      set_fsync_enabled(false);
      rlimit limit{1000, 1000};
      setrlimit(RLIMIT_FSIZE, &limit);
      const std::string bytes(size, 'q');
      // The exit code is turned round: 0 means the write reported a failure, which is what the
      // parent expects. _exit keeps the child from running the exit handlers it inherited from the
      // parent.
      _exit(write_secure_file(path.c_str(), bytes.data(), bytes.size(), false) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "write of " << size << " bytes reported success";
  }
}

TEST(ReplaceSecureFile, ReplacesAnExistingTarget) {
  TempDir dir;
  write_file(dir.file("key"), "old contents, longer");
  ASSERT_EQ(chmod(dir.file("key").c_str(), 0644), 0);
  ASSERT_TRUE(replace_secure_file(dir.file("key").c_str(), ".tmp", "new", 3, false));
  EXPECT_EQ(read_file(dir.file("key")), "new");
  EXPECT_EQ(mode_of(dir.file("key")), 0600);
  EXPECT_FALSE(quarlo_test::file_exists(dir.file("key.tmp")));
}

TEST(ReplaceSecureFile, AStaleTemporaryFileIsNeverReused) {
  TempDir dir;
  // Whoever planted the link must not get the secret written to its target.
  write_file(dir.file("elsewhere"), "theirs");
  ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), dir.file("key.tmp").c_str()), 0);
  ASSERT_TRUE(replace_secure_file(dir.file("key").c_str(), ".tmp", "secret", 6, false));
  EXPECT_EQ(read_file(dir.file("key")), "secret");
  EXPECT_EQ(read_file(dir.file("elsewhere")), "theirs");
  // mode_of looks at the name itself without following links, so 0600 also shows that "key" is not
  // the planted link moved into place.
  EXPECT_EQ(mode_of(dir.file("key")), 0600);
}

TEST(ReplaceSecureFile, AFailedRenameLeavesNoTemporaryFile) {
  TempDir dir;
  // A directory in the target's place makes the rename fail when the secret is already in key.tmp,
  // which is the moment a leftover copy could stay behind.
  ASSERT_EQ(mkdir(dir.file("key").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("key/inside").c_str(), 0700), 0);
  quarlo_test::LogCapture log;
  EXPECT_FALSE(replace_secure_file(dir.file("key").c_str(), ".tmp", "secret", 6, false));
  EXPECT_FALSE(quarlo_test::file_exists(dir.file("key.tmp")));
  EXPECT_TRUE(log.has_line_containing("Failed to rename secure temp file " + dir.file("key.tmp") +
                                      " to " + dir.file("key") + ", error="));
  EXPECT_TRUE(log.has_line_containing(": Is a directory")) << log.lines().back();
}

TEST(ScrambleBytes, UsesTheKeyCyclicallyAndUndoesItself) {
  const char zeros[6] = {0, 0, 0, 0, 0, 0};
  char out[6];
  // Zero bytes come out as the key bytes themselves. The fifth and sixth repeat the first two, so
  // the key is four bytes long and then starts over.
  scramble_bytes(out, zeros, 6);
  const std::string expected("\x3C\x91\x6E\xA7\x3C\x91", 6);
  EXPECT_EQ(std::string(out, 6), expected);

  // 37 bytes are nine rounds of the key and one byte more, so a length that ends inside the key is
  // covered. A second pass restores the input, which is why reading back can use the same
  // function.
  const std::string text = patterned_bytes(37);
  std::string once(text.size(), '\0');
  std::string twice(text.size(), '\0');
  scramble_bytes(once.data(), text.data(), text.size());
  scramble_bytes(twice.data(), once.data(), once.size());
  EXPECT_NE(once, text);
  EXPECT_EQ(twice, text);
}

TEST(ScrambleBytes, ScrambledWritersRoundTrip) {
  TempDir dir;
  const std::string text = "pool password";
  // The text form finds its length by the terminator and stores 13 bytes without it. The binary
  // form is told its length, so the NUL as its second byte is kept.
  ASSERT_TRUE(write_scrambled_secure_text(dir.file("pool").c_str(), text.c_str()));
  const std::string binary = std::string("a\0b\xff", 4);
  ASSERT_TRUE(write_scrambled_secure_file(dir.file("bin").c_str(), binary.data(), binary.size()));
  for (const auto& [name, original] : {std::pair{"pool", text}, std::pair{"bin", binary}}) {
    const std::string stored = read_secure(dir.file(name), true);
    ASSERT_EQ(stored.size(), original.size());
    EXPECT_NE(stored, original);
    std::string back(stored.size(), '\0');
    scramble_bytes(back.data(), stored.data(), stored.size());
    EXPECT_EQ(back, original);
    EXPECT_EQ(mode_of(dir.file(name)), 0600);
  }
}

// Root writes owner-only; a thread acting as a job user cannot read it,
// unless the read itself is asked to happen as root.
class SecureFileAsUser : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    reset_uids_for_tests();
    quarlo_platform::UserAccount account;
    if (!quarlo_platform::user_by_name("quarlosec", &account)) {
      ASSERT_TRUE(quarlo_test::TestAccounts::add_user("quarlosec"));
      // The first lookup found nothing, so the uid needed for the token has to come from this
      // second one.
      ASSERT_TRUE(quarlo_platform::user_by_name("quarlosec", &account));
    }
    token_ = quarlo_platform::token_for_user(account.uid);
    ASSERT_NE(token_, nullptr);
    set_job_user_token(token_);
    remember_job_user("quarlosec", quarlo_platform::local_domain_name().c_str(), true);
    set_user_ids_inited(true);
    ASSERT_TRUE(allow_priv_switching());
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // the user may look in
  }
  void TearDown() override {
    // The registered job user is dropped before its token is closed, so that the identity state
    // does not outlast the token.
    reset_uids_for_tests();
    quarlo_platform::close_token(token_);
  }
  quarlo_platform::Token* token_ = nullptr;
  TempDir dir_;
};

TEST_F(SecureFileAsUser, OwnerOnlyHoldsAgainstTheUserButNotAgainstAsRoot) {
  const std::string path = dir_.file("secret");
  ASSERT_TRUE(write_secure_file(path.c_str(), "root only", 9, true));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  set_priv(PRIV_USER, __FILE__, __LINE__, 1);
  // A plain open shows that the system itself denies this thread the file. Without it, the refused
  // read below could have some other cause.
  EXPECT_EQ(open(path.c_str(), O_RDONLY), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(read_secure(path, false), "<failed>");
  EXPECT_EQ(read_secure(path, true), "root only");
  // The change to root for the read has to be undone inside the call, or the caller would go on
  // with root's rights without knowing it.
  EXPECT_EQ(current_priv_state(), PRIV_USER);
  set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
}

}  // namespace
