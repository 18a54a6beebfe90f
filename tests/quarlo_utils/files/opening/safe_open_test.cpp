/*
 * Checks the openers that stand in for open and fopen: which may create, truncate or refuse, and
 * what errno holds afterwards. A creator alternates between opening an existing file and creating
 * it exclusively, so another process can interfere between the steps; several tests provoke that
 * with forks, a deleting thread or a dangling link. The retry hook makes these attempts visible
 * and is shared by the process, so each test that sets it clears it again. Other tests check that
 * descriptors do not leak into child programs and how mode strings become flags.
 */
#include "quarlo_utils/files/opening/safe_open.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_utils/process/my_popen.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "tests/support/files_test_support.h"

namespace {

using namespace quarlo;
using quarlo_test::read_file;
using quarlo_test::TempDir;
using quarlo_test::write_file;

// The files a child program of this process finds open: the targets of its
// descriptors past the three standard ones, less the /proc directory the
// lister reads for the answer.
std::vector<std::string> files_a_child_inherits() {
  // /proc/self is resolved by ls itself, so the listing shows the descriptors ls received and not
  // those of this process.
  const char* const argv[] = {"/bin/ls", "-l", "/proc/self/fd/", nullptr};
  FILE* out = my_popen_argv(argv, "r");
  EXPECT_NE(out, nullptr);
  std::vector<std::string> inherited;
  if (!out) return inherited;
  char line[4096];
  while (fgets(line, sizeof line, out)) {
    const std::string text(line);
    const size_t arrow = text.find(" -> ");
    // Lines without an arrow, such as the "total" line, describe no descriptor.
    if (arrow == std::string::npos) continue;
    // A line ends like "00:00 5 -> /tmp/f" and a newline. The search backwards from the arrow
    // finds the space before the 5, and one further is the first digit.
    const size_t number = text.rfind(' ', arrow - 1) + 1;
    const int fd = atoi(text.c_str() + number);
    // Four characters skip the arrow with its spaces, and the fifth one subtracted from the length
    // drops the trailing newline.
    const std::string target = text.substr(arrow + 4, text.size() - arrow - 5);
    if (fd > 2 && target.rfind("/proc/", 0) != 0) inherited.push_back(target);
  }
  my_pclose_wait(out);
  return inherited;
}

// Global because the hook that fills it is a lambda without captures.
std::vector<std::string> inherited_while_reading_secret;

// Every opener of the runtime, a secret being read included, leaves its
// descriptor out of child programs: they see no more than they would before
// anything was opened (the standard three, and whatever this test process
// itself inherited from its parent).
TEST(SafeOpen, ChildProgramsSeeOnlyTheirStandardDescriptors) {
  const std::vector<std::string> before = files_a_child_inherits();
  TempDir dir;
  write_file(dir.file("existing"), "x");
  std::vector<int> fds = {
      safe_open_wrapper(dir.file("existing").c_str(), _O_RDONLY),
      safe_open_existing(dir.file("existing").c_str(), _O_RDWR),
      safe_create_exclusive(dir.file("created").c_str(), _O_WRONLY),
      safe_create_or_open(dir.file("created_or_opened").c_str(), _O_WRONLY),
      quarlo_platform::open_with_flags(dir.file("existing").c_str(), _O_RDONLY, 0),
      quarlo_platform::open_regular_file_to_read(dir.file("existing").c_str()),
  };
  std::vector<FILE*> streams = {safe_fopen(dir.file("existing").c_str(), "r"),
                                safe_fopen(dir.file("written").c_str(), "w"),
                                safe_fopen_regular(dir.file("existing").c_str())};
  for (int fd : fds) EXPECT_GE(fd, 0);
  for (FILE* stream : streams) EXPECT_NE(stream, nullptr);
  // Everything opened above must still be open at this point, otherwise the comparison would prove
  // nothing; that is why the closing waits until the end of the test.
  EXPECT_EQ(files_a_child_inherits(), before);

  // A child started while a secret file is open for reading.
  write_file(dir.file("secret"), "password");
  set_read_secure_file_hook(
      [](const char*) { inherited_while_reading_secret = files_a_child_inherits(); });
  void* bytes = nullptr;
  size_t size = 0;
  EXPECT_TRUE(read_secure_file(dir.file("secret").c_str(), &bytes, &size, false));
  // Cleared so that later reads of secret files do not start a child program each time.
  set_read_secure_file_hook(nullptr);
  // The buffer belongs to the caller once the read has succeeded.
  free(bytes);
  EXPECT_EQ(inherited_while_reading_secret, before);

  for (int fd : fds) close(fd);
  for (FILE* stream : streams) fclose(stream);
}

TEST(FopenModes, ParseTable) {
  // With create_required a mode that cannot create is refused, so "r" passes in one row and fails
  // in another. The letters c and n are accepted without adding a flag, and "rSRD" lists no access
  // flag because _O_RDONLY is zero.
  struct Case {
    const char* mode;
    bool create_required;
    int flags;  // -1: refused with EINVAL
  } cases[] = {
      {"r", false, _O_RDONLY},
      {"rb+", false, _O_RDWR | _O_BINARY},
      {"r+b", false, _O_RDWR | _O_BINARY},
      {"w+b", false, _O_CREAT | _O_RDWR | _O_TRUNC | _O_BINARY},
      {"aN", false, _O_CREAT | _O_WRONLY | _O_APPEND | _O_NOINHERIT},
      {"wbT", false, _O_CREAT | _O_WRONLY | _O_TRUNC | _O_BINARY | _O_SHORT_LIVED},
      {"rt", false, _O_RDONLY | _O_TEXT},
      {"rSRD", false, _O_SEQUENTIAL | _O_RANDOM | _O_TEMPORARY},
      {"w,ccs=UNICODE", false, _O_CREAT | _O_WRONLY | _O_TRUNC | _O_WTEXT},
      {"rcn", false, _O_RDONLY},
      {"w", true, _O_CREAT | _O_WRONLY | _O_TRUNC},
      {"r", true, -1},
      {"x", false, -1},
      {"wx", false, -1},
      {"r+x", false, -1},
      {"rw", false, -1},
      {"w1", false, -1},
      {"w,ccs=UTF-8", false, -1},
      {"", false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // A value no row expects, so a successful parse has to have written the flags itself.
    int flags = 12345;
    errno = 0;
    const int rc = safe_parse_fopen_mode(c.mode, &flags, c.create_required);
    if (c.flags < 0) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(errno, EINVAL);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(flags, c.flags);
    }
  }
  int flags;
  EXPECT_EQ(safe_parse_fopen_mode(nullptr, &flags, false), -1);
  EXPECT_EQ(safe_parse_fopen_mode("r", nullptr, false), -1);
}

TEST(SafeOpen, CreateOrOpenCreatesWithPermissionOrKeepsContents) {
  TempDir dir;
  const std::string path = dir / "f";
  // The mask would otherwise cut the requested permission: under 077 a file asked for with 0640
  // gets 0600. It belongs to the process and is restored right after the call.
  const mode_t old_mask = umask(0);
  int fd = safe_create_or_open(path.c_str(), _O_WRONLY, 0640);
  umask(old_mask);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(write(fd, "data", 4), 4);
  close(fd);

  // The second call finds the file and must open it without truncating, which the contents read
  // back below confirm.
  fd = safe_create_or_open(path.c_str(), _O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(read_file(path), "data");
}

TEST(SafeOpen, OpenExistingTruncatesOnlyAfterOpeningAndRefusesCreationFlags) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, "contents");
  int fd = safe_open_existing(path.c_str(), _O_WRONLY | _O_TRUNC);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(read_file(path), "");

  errno = 0;
  EXPECT_EQ(safe_open_existing((dir / "missing").c_str(), _O_RDONLY), -1);
  EXPECT_EQ(errno, ENOENT);
  // A failed open of a missing file must not leave one behind.
  EXPECT_FALSE(quarlo_test::exists_nofollow(dir / "missing"));

  // Creation flags are refused even though the file exists and could simply be opened.
  for (int bad : {_O_CREAT, _O_EXCL}) {
    errno = 0;
    EXPECT_EQ(safe_open_existing(path.c_str(), _O_RDONLY | bad), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(safe_open_existing(nullptr, _O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SafeOpen, ExclusiveCreateRefusesAnExistingPath) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, "x");
  errno = 0;
  EXPECT_EQ(safe_create_exclusive(path.c_str(), _O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EEXIST);
  // errno still holds EEXIST from the call above, so EINVAL must come from this one.
  EXPECT_EQ(safe_create_exclusive(nullptr, _O_WRONLY, 0600), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(SafeOpen, ReplaceIfExistsStartsANewFile) {
  TempDir dir;
  const std::string path = dir / "f";
  write_file(path, "old contents");
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  const int fd = safe_create_replace_if_exists(path.c_str(), _O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  struct stat after {};
  ASSERT_EQ(fstat(fd, &after), 0);
  close(fd);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(read_file(path), "");
}

TEST(SafeOpen, SuccessLeavesErrnoAsItWasDespiteFailuresOnTheWay) {
  TempDir dir;
  const std::string path = dir / "f";
  // ERANGE and EDOM are not errors that opening these files would produce, so finding them
  // unchanged shows errno was put back.
  errno = ERANGE;  // ENOENT occurs inside: the file is missing at first
  int fd = safe_create_or_open(path.c_str(), _O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(errno, ERANGE);
  close(fd);
  errno = EDOM;
  fd = safe_open_existing(path.c_str(), _O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(errno, EDOM);
  close(fd);
  errno = ERANGE;
  fd = safe_create_replace_if_exists(path.c_str(), _O_RDWR, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(errno, ERANGE);
  close(fd);
}

TEST(SafeOpen, RacingCreatorsInTwoProcessesNeitherFailsNorTruncates) {
  TempDir dir;
  // Each round needs a fresh name, because the race to create exists only while the file is
  // missing.
  for (int round = 0; round < 20; ++round) {
    const std::string path = dir / ("race" + std::to_string(round));
    pid_t children[2];
    for (int i = 0; i < 2; ++i) {
      children[i] = fork();
      if (children[i] == 0) {
        // Appending is essential to the check: without it both children would write at offset 0
        // and leave one byte even if neither had truncated the file.
        const int fd = safe_create_or_open(path.c_str(), _O_WRONLY | _O_APPEND, 0600);
        if (fd < 0) _exit(1);
        const char mark = static_cast<char>('a' + i);
        const bool wrote = write(fd, &mark, 1) == 1;
        close(fd);
        // The child leaves through _exit so that it neither runs the remaining tests nor destroys
        // the TempDir its parent still uses. Code 1 means the open failed, 2 the write.
        _exit(wrote ? 0 : 2);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Both marks survive: nobody created over or truncated the other's file.
    const std::string content = read_file(path);
    // Either order is fine, "ab" or "ba"; one byte would mean that a mark was lost.
    EXPECT_EQ(content.size(), 2u) << content;
  }
}

int g_hook_calls = 0;
int count_retries(const char*) {
  ++g_hook_calls;
  // Zero lets the retries go on, while a nonzero answer ends them.
  return 0;
}

// A dangling symbolic link is what a creator meets on every attempt when a
// competitor deletes the file between its two steps: the open finds nothing
// (ENOENT) and the exclusive create finds the name taken (EEXIST).
TEST(SafeOpen, CompetitorThatAlwaysWinsEndsTheRetriesWithEagainAfter50Attempts) {
  TempDir dir;
  const std::string path = dir / "contested";
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), path.c_str()), 0);
  safe_open_set_retry_hook(count_retries);
  g_hook_calls = 0;
  errno = 0;
  EXPECT_EQ(safe_create_or_open(path.c_str(), _O_RDWR, 0600), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(g_hook_calls, 50);  // asked before attempts 2 ... 51, which never runs
  // Reset so that the variant without the check is counted from zero as well.
  g_hook_calls = 0;
  EXPECT_EQ(safe_create_or_open_nocheck(path.c_str(), _O_RDWR, 0600), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(g_hook_calls, 50);
  safe_open_set_retry_hook(nullptr);
}

TEST(SafeOpen, DeletingThreadNeverMakesCreateOrOpenFailOtherwiseOrHang) {
  TempDir dir;
  const std::string path = dir / "contested";
  // Atomic because the deleting thread reads it while this one writes it.
  std::atomic<bool> stop{false};
  std::thread deleter([&] {
    while (!stop) unlink(path.c_str());
  });
  // Each call may win with a descriptor or give up with EAGAIN. An ENOENT or EEXIST from one of
  // the inner steps must not reach the caller.
  for (int i = 0; i < 2000; ++i) {
    errno = 0;
    const int fd = safe_create_or_open(path.c_str(), _O_RDWR, 0600);
    if (fd >= 0) {
      close(fd);
    } else {
      // EXPECT and not ASSERT: returning early would destroy a thread that has not been joined,
      // which ends the process.
      EXPECT_EQ(errno, EAGAIN);
    }
  }
  // Must come before join(), which would otherwise wait forever.
  stop = true;
  deleter.join();
}

TEST(SafeOpen, RetryHookStopsTheLoop) {
  TempDir dir;
  const std::string path = dir / "contested";
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), path.c_str()), 0);
  // The hook asks to stop at its first call, and the caller sees the same EAGAIN as after running
  // out of attempts.
  safe_open_set_retry_hook([](const char*) { return 1; });
  errno = 0;
  EXPECT_EQ(safe_create_or_open(path.c_str(), _O_RDWR, 0600), -1);
  EXPECT_EQ(errno, EAGAIN);
  safe_open_set_retry_hook(nullptr);
}

TEST(SafeFopen, ModesCreateTruncateOrRefuse) {
  TempDir dir;
  const std::string path = dir / "f";
  FILE* fp = safe_fopen(path.c_str(), "w", 0600);
  ASSERT_NE(fp, nullptr);
  fputs("first", fp);
  fclose(fp);
  fp = safe_fopen(path.c_str(), "a", 0600);
  ASSERT_NE(fp, nullptr);
  fputs("+more", fp);
  fclose(fp);
  // Mode "a" kept "first" and added to it; the "w" below empties the same file.
  EXPECT_EQ(read_file(path), "first+more");
  fp = safe_fopen(path.c_str(), "w", 0600);
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  EXPECT_EQ(read_file(path), "");

  errno = 0;
  EXPECT_EQ(safe_fopen((dir / "missing").c_str(), "r", 0600), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(quarlo_test::exists_nofollow(dir / "missing"));

  errno = 0;
  // Mode "r" cannot create a file, so the request is refused before anything appears on disk.
  EXPECT_EQ(safe_fcreate_exclusive((dir / "new").c_str(), "r", 0600), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(quarlo_test::exists_nofollow(dir / "new"));

  write_file(path, "kept until opened");
  fp = safe_fopen_existing(path.c_str(), "w");  // an existing file: opened, then emptied
  ASSERT_NE(fp, nullptr);
  fclose(fp);
  EXPECT_EQ(read_file(path), "");
  fp = safe_fopen_existing((dir / "absent").c_str(), "w");  // never creates
  EXPECT_EQ(fp, nullptr);
  EXPECT_FALSE(quarlo_test::exists_nofollow(dir / "absent"));
}

TEST(SafeFopen, UnicodeModeOpensTheFileButGivesNoStream) {
  TempDir dir;
  const std::string path = dir / "u";
  errno = 0;
  // The mode string itself parses, as the table above shows, so the file is opened and created
  // first. The failure comes only when the descriptor is to become a stream.
  EXPECT_EQ(safe_fopen(path.c_str(), "w,ccs=UNICODE", 0600), nullptr);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(quarlo_test::exists_nofollow(path));  // a file it created stays
}

}  // namespace
