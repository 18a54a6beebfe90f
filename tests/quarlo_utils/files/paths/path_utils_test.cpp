/*
 * Pins the path, URL and remapping helpers by comparing each result with a literal, mostly through
 * tables of cases. Output arguments are often filled with stale text first, which shows whether a
 * call overwrites, appends to or leaves them. The last tests use real system state instead: a deep
 * working directory, and a pipe shared with a forked child.
 */
#include "quarlo_utils/files/paths/path_utils.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/files_test_support.h"

namespace path_utils_test {
namespace {

using namespace quarlo;

// Takes ownership of a malloc'd result, so a comparison can use it inline without leaking. Null
// becomes "(null)", which keeps it distinct from an empty string.
std::string take(char* text) {
  std::string copy = text ? text : "(null)";
  std::free(text);
  return copy;
}

TEST(PathParts, BasenameDirnameExtensionAcceptBothSeparators) {
  struct Case {
    const char* path;
    const char* basename;
    const char* dirname;
    // The last dot decides, so y.tar.gz gives .gz, while the leading dot of .profile starts no
    // extension.
    const char* extension;
  } cases[] = {
      {"/a/b/c.txt", "c.txt", "/a/b", ".txt"},
      {"a\\b\\c", "c", "a\\b", ""},
      {"dir/", "", "dir", ""},
      {"/file", "file", "/", ""},
      {"\\file", "file", "\\", ""},
      {"file", "file", ".", ""},
      {"C:\\file", "file", "C:", ""},
      {".profile", ".profile", ".", ""},
      {"a.b\\c", "c", "a.b", ".b\\c"},
      {"x/y.tar.gz", "y.tar.gz", "x", ".gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_STREQ(path_basename(c.path), c.basename);
    EXPECT_EQ(take(path_dirname(c.path)), c.dirname);
    EXPECT_STREQ(path_extension(c.path), c.extension);
  }
  EXPECT_STREQ(path_basename(nullptr), "");
  EXPECT_EQ(path_extension(nullptr), nullptr);
  EXPECT_EQ(take(path_dirname(nullptr)), ".");
}

TEST(PathParts, AbsolutePaths) {
  struct Case {
    const char* path;
    // A drive letter alone is not enough: C:x has no separator after the colon and counts as
    // relative.
    bool absolute;
  } cases[] = {{"/x", true},   {"\\x", true}, {"C:\\x", true}, {"C:/x", true},
               {"C:x", false}, {"x", false},  {"", false},     {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "NULL");
    EXPECT_EQ(path_is_absolute(c.path), c.absolute);
  }
}

TEST(PathParts, CanonicalSeparatorIsSlash) {
  // An array rather than a literal, because the separators are rewritten in place.
  char text[] = "a\\b/c\\";
  canonicalize_path_separators(text);
  EXPECT_STREQ(text, "a/b/c/");
  MyString s("\\\\host\\share");
  canonicalize_path_separators(s);
  EXPECT_STREQ(s.c_str(), "//host/share");
}

TEST(PathParts, SplitPathAtLastSlashInEveryForm) {
  char dir[64], file[64];
  // The result is 1 when a separator was found and 0 when not; then the directory is "." and the
  // whole text is the file.
  EXPECT_EQ(split_path("/a/b/c", dir, file), 1);
  EXPECT_STREQ(dir, "/a/b");
  EXPECT_STREQ(file, "c");
  EXPECT_EQ(split_path("plain", dir, file), 0);
  EXPECT_STREQ(dir, ".");
  EXPECT_STREQ(file, "plain");

  std::string d = "prefix:", f = "old";
  EXPECT_EQ(split_path("x/y", d, f), 1);
  EXPECT_EQ(d, "prefix:x");  // the directory is appended
  EXPECT_EQ(f, "y");

  // Unlike the std::string form, this one replaces the old directory. For /top it is empty, where
  // path_dirname gives "/" for /file.
  MyString md("old"), mf("old");
  EXPECT_EQ(split_path("/top", md, mf), 1);
  EXPECT_STREQ(md.c_str(), "");
  EXPECT_STREQ(mf.c_str(), "top");
}

TEST(UrlParts, MethodHostPortPath) {
  struct Case {
    const char* text;
    const char* method;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://example.org:8080/a/b", "http", "example.org", 8080, "/a/b"},
      {"ftp://host", "ftp", "host", -1, ""},
      {"just/a/path", "", "", -1, "just/a/path"},
      {"D:\\x", "D", "", -1, "\\x"},
      {"http://[::1]:8080/a", "http", "[::1]", 8080, "/a"},
      {"http://[fe80::1%eth0]/x", "http", "[fe80::1%eth0]", -1, "/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Stale values prove that parts missing from the text are reset: strings to empty, the port to
    // -1.
    MyString method("stale"), host("stale"), path("stale");
    int port = 7;
    parse_url_parts(c.text, method, host, port, path);
    EXPECT_STREQ(method.c_str(), c.method);
    EXPECT_STREQ(host.c_str(), c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_STREQ(path.c_str(), c.path);
  }
}

TEST(UrlParts, AbsentPartsAreNullInTheMallocForm) {
  char *method, *host, *path;
  int port;
  parse_url_parts("scheme://only-host", &method, &host, &port, &path);
  EXPECT_EQ(take(method), "scheme");
  EXPECT_EQ(take(host), "only-host");
  EXPECT_EQ(path, nullptr);
  EXPECT_EQ(port, -1);
}

TEST(RemapPath, RulesChainsDirectoriesAndEscapes) {
  struct Case {
    const char* rules;
    const char* path;
    // 1 means a rule applied, 0 that none did and the output was left alone. Rules chain, so a
    // becomes b and then c; a rule for a directory keeps the rest of the path, here /sub/file.
    int result;
    const char* out;
  } cases[] = {
      {"a=b;b=c", "a", 1, "c"},
      {"/data=/mnt/data", "/data/sub/file", 1, "/mnt/data/sub/file"},
      {" x = y ;\tz=w", "z", 1, "w"},
      {"k\\=1=v\\;2", "k=1", 1, "v;2"},
      {"a=b", "nothing", 0, "untouched"},
      {"a=b", "dir/nothing", 0, "untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " / " + c.path);
    MyString out("untouched");
    EXPECT_EQ(remap_path(c.rules, c.path, out), c.result);
    EXPECT_STREQ(out.c_str(), c.out);
  }
}

TEST(RemapPath, SelfMappingStopsAtTheLimitWithTheChainShown) {
  // With a limit of 2 the chain shows depths 0, 1 and 2, and the next step aborts with -1.
  insert_config_knob("MAX_REMAP_RECURSIONS", "2");
  MyString out;
  EXPECT_EQ(remap_path("a=a", "a", out), -1);
  EXPECT_STREQ(out.c_str(), "<0: a><1: a><2: a><abort>");
}

TEST(RemapPath, HugeLimitIsBoundedInsteadOfExhaustingTheStack) {
  insert_config_knob("MAX_REMAP_RECURSIONS", "2147483647");
  MyString out;
  EXPECT_EQ(remap_path("a=a", "a", out), -1);
  EXPECT_NE(std::strstr(out.c_str(), "<abort>"), nullptr);
}

TEST(NullDevice, NamesOfTheNullDevice) {
  EXPECT_TRUE(is_null_device("NUL"));
  EXPECT_TRUE(is_null_device("nul"));
  EXPECT_TRUE(is_null_device("/dev/null"));
  // Case is ignored for NUL but not for the device path.
  EXPECT_FALSE(is_null_device("/DEV/NULL"));
  EXPECT_FALSE(is_null_device("NULL"));
  EXPECT_FALSE(is_null_device(nullptr));
}

TEST(CurrentDirectory, LongerThanTheFirstBuffer) {
  quarlo_test::TempDir dir;
  std::string deep = dir.path();
  // Each level adds 61 characters and must exist before the next can be made inside it.
  while (deep.size() < 700) {
    deep += "/" + std::string(60, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
  }
  char* saved = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(deep.c_str()), 0);
  MyString cwd;
  EXPECT_TRUE(quarlo_getcwd(cwd));
  EXPECT_STREQ(cwd.c_str(), deep.c_str());
  // The working directory belongs to the whole process, so it is restored before the temporary
  // folder goes away.
  ASSERT_EQ(chdir(saved), 0);
  std::free(saved);
}

TEST(FullReadWrite, LoopsOverPartialTransfers) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(200000, 'q');  // larger than a pipe holds at once
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // _exit skips the exit handlers and buffered output the child inherited from the test program.
    _exit(write_fully(fds[1], data.data(), data.size()) == static_cast<ptrdiff_t>(data.size()) ? 0
                                                                                               : 1);
  }
  // While the parent holds a write end, the pipe never reports end of file and read_fully would
  // block.
  close(fds[1]);
  // Ten bytes more than will arrive, so the read has to end at end of file and return the shorter
  // count.
  std::string got(data.size() + 10, '\0');
  EXPECT_EQ(read_fully(fds[0], got.data(), got.size()), static_cast<ptrdiff_t>(data.size()));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  got.resize(data.size());
  EXPECT_EQ(got, data);
  EXPECT_EQ(read_fully(-1, got.data(), 1), -1);
  EXPECT_EQ(write_fully(-1, "x", 1), -1);
}

}  // namespace
}  // namespace path_utils_test
