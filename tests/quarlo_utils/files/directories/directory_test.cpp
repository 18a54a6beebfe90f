/*
 * Runs directory walking, removal, ownership changes, creation, temporary files and path joining
 * against real files. A recurring fixture plants symbolic links that lead out of a tree, to show
 * that walks, size sums, removals and ownership changes treat a link as itself and never enter its
 * target. Several removal tests name a small shell script as the removal tool through a
 * configuration knob, then judge the call by what the script recorded or returned. Tests that
 * change owners or privileges are skipped without the superuser.
 */
#include "quarlo_utils/files/directories/directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_utils/files/directories/directory_util.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/files_test_support.h"

namespace {

using namespace quarlo;
using quarlo_test::exists_nofollow;
using quarlo_test::TempDir;
using quarlo_test::write_file;

// A tree with a file, a subdirectory and symbolic links to a directory and
// a file outside it.
struct TreeWithOutsideLinks {
  // Must stay the first member: the two paths below are built from it during initialisation.
  TempDir scratch;
  std::string tree = scratch / "tree";
  std::string outside = scratch / "outside";
  TreeWithOutsideLinks() {
    mkdir(tree.c_str(), 0755);
    mkdir(outside.c_str(), 0755);
    // The removal tests read this text back afterwards, so a removal that followed either link
    // would be noticed.
    write_file(outside + "/precious", "keep me");
    write_file(tree + "/a", "12345");
    mkdir((tree + "/sub").c_str(), 0755);
    write_file(tree + "/sub/b", "123");
    symlink(outside.c_str(), (tree + "/link_to_dir").c_str());
    // This link lies one level down, so the recursive part of an operation is tested as well as
    // its top level.
    symlink((outside + "/precious").c_str(), (tree + "/sub/link_to_file").c_str());
  }
};

// Reads from the current position to the end and does not rewind. A set is returned because the
// order of directory entries is not defined.
std::set<std::string> names_of(Directory& dir) {
  std::set<std::string> names;
  while (const char* name = dir.Next()) names.insert(name);
  return names;
}

TEST(DirectoryWalk, EmptyAndMissingDirectories) {
  TempDir scratch;
  Directory empty(scratch.path().c_str());
  EXPECT_EQ(empty.Next(), nullptr);
  // Constructing on a missing path does not fail. Next() returns null just as for an empty
  // directory, so a caller cannot tell the two apart by it.
  Directory missing((scratch / "missing").c_str());
  EXPECT_EQ(missing.Next(), nullptr);
  EXPECT_EQ(missing.Next(), nullptr);
  EXPECT_EQ(missing.GetFullPath(), nullptr);
  EXPECT_EQ(missing.GetFileSize(), 0);
}

TEST(DirectoryWalk, EntriesWithStatusAndLinksReportedAsLinks) {
  TreeWithOutsideLinks t;
  Directory dir(t.tree.c_str());
  EXPECT_EQ(names_of(dir), (std::set<std::string>{"a", "sub", "link_to_dir"}));

  // The walk has already ended here, so FindEntry() has to search from the beginning by itself.
  ASSERT_TRUE(dir.FindEntry("link_to_dir"));
  EXPECT_TRUE(dir.IsSymlink());
  // The link's target is a directory, yet the answer is false, because the status describes the
  // link and not what it points at.
  EXPECT_FALSE(dir.IsDirectory());
  EXPECT_EQ(std::string(dir.GetFullPath()), t.tree + "/link_to_dir");

  ASSERT_TRUE(dir.FindEntry("a"));
  EXPECT_EQ(dir.GetFileSize(), 5);
  EXPECT_FALSE(dir.IsSymlink());
  ASSERT_TRUE(dir.FindEntry("sub"));
  EXPECT_TRUE(dir.IsDirectory());
  EXPECT_FALSE(dir.FindEntry("A"));  // names compare exactly

  // Rewind starts over; a finished walk stays finished until then.
  while (dir.Next()) {
  }
  EXPECT_EQ(dir.Next(), nullptr);
  dir.Rewind();
  EXPECT_EQ(names_of(dir).size(), 3u);
}

TEST(DirectoryWalk, SizeSumStaysInsideTheTree) {
  TreeWithOutsideLinks t;
  // Large enough that following link_to_dir would clearly spoil the sum.
  write_file(t.outside + "/big", std::string(100000, 'x'));
  Directory dir(t.tree.c_str());
  size_t entries = 0;
  const int64_t size = dir.GetDirectorySize(&entries);
  struct stat l1 {
  }, l2{};
  // The size of a symbolic link is the length of its target path, which varies with the scratch
  // directory, so it is read here rather than written as a number.
  lstat((t.tree + "/link_to_dir").c_str(), &l1);
  lstat((t.tree + "/sub/link_to_file").c_str(), &l2);
  // Files 5 + 3 bytes and the two links as themselves.
  EXPECT_EQ(size, 8 + l1.st_size + l2.st_size);
  // The five are a, sub, link_to_dir, sub/b and sub/link_to_file. The subdirectory is counted as
  // an entry, but its own size is not part of the sum.
  EXPECT_EQ(entries, 5u);
}

TEST(DirectoryRemoval, TreeHoldingLinksToOutsideLeavesTheOutsideUntouched) {
  TreeWithOutsideLinks t;
  Directory parent(t.scratch.path().c_str());
  EXPECT_TRUE(parent.RemoveTree(t.tree.c_str()));
  EXPECT_FALSE(exists_nofollow(t.tree));
  EXPECT_EQ(quarlo_test::read_file(t.outside + "/precious"), "keep me");
  EXPECT_TRUE(exists_nofollow(t.outside));
}

TEST(DirectoryRemoval, ReadOnlyFilesAndDirectoriesGo) {
  TempDir scratch;
  const std::string tree = scratch / "ro";
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/inner").c_str(), 0755);
  write_file(tree + "/inner/f", "x");
  chmod((tree + "/inner/f").c_str(), 0400);
  // Without write permission on the directory, an ordinary account cannot unlink the file in it,
  // so removal has to overcome this first. The file must be written before this line for the same
  // reason.
  chmod((tree + "/inner").c_str(), 0500);
  Directory parent(scratch.path().c_str());
  EXPECT_TRUE(parent.RemovePath(tree.c_str()));
  EXPECT_FALSE(exists_nofollow(tree));

  write_file(scratch / "lone", "x");
  chmod((scratch / "lone").c_str(), 0400);
  EXPECT_TRUE(parent.RemoveFile((scratch / "lone").c_str()));
  EXPECT_FALSE(exists_nofollow(scratch / "lone"));
  // A file that does not exist counts as removed.
  EXPECT_TRUE(parent.RemoveFile((scratch / "never-was").c_str()));
  // Cleared so that the EFAULT below can only come from the call with the null path.
  errno = 0;
  EXPECT_FALSE(parent.RemoveFile(nullptr));
  EXPECT_EQ(errno, EFAULT);
}

TEST(DirectoryRemoval, RemoveAllEntriesKeepsTheDirectoryAndLinkTargets) {
  TreeWithOutsideLinks t;
  Directory dir(t.tree.c_str());
  EXPECT_TRUE(dir.RemoveAllEntries());
  EXPECT_TRUE(exists_nofollow(t.tree));
  // The walk must be restarted before it can show that the directory is now empty.
  dir.Rewind();
  EXPECT_EQ(dir.Next(), nullptr);
  EXPECT_EQ(quarlo_test::read_file(t.outside + "/precious"), "keep me");
}

TEST(DirectoryRemoval, LostAndFoundIsSkipped) {
  TempDir scratch;
  const std::string lf = scratch / "lost+found";
  mkdir(lf.c_str(), 0755);
  Directory parent(scratch.path().c_str());
  // The result is true although the directory stays, so a true result does not prove that the path
  // is gone.
  EXPECT_TRUE(parent.RemoveTree(lf.c_str()));
  EXPECT_TRUE(exists_nofollow(lf));
}

TEST(DirectoryRemoval, ConfiguredToolRunsWithAnArgumentVectorNoInterpreter) {
  TempDir scratch;
  quarlo_test::PlainLogCapture log(scratch);
  // The tool records its arguments, one per line, and removes the last one.
  const std::string tool = scratch / "quarlo_rmdir";
  // The second loop does nothing but leave the final argument in $last, which is the path to
  // remove. Quoting "$a" keeps an argument with spaces on a single recorded line.
  write_file(tool, "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"" + scratch.path() +
                       "/args\"\nfor last in \"$@\"; do :; done\nrm -r \"$last\"\n");
  chmod(tool.c_str(), 0755);
  insert_config_knob("WINDOWS_RMDIR", tool.c_str());
  // An interpreter would split this name at the spaces and run "touch injected" after the
  // semicolon. Passed as one argument, it arrives whole and is recorded as one line.
  const std::string victim = scratch / "odd name; touch injected";
  mkdir(victim.c_str(), 0755);
  Directory parent(scratch.path().c_str());
  EXPECT_TRUE(parent.rmdirAttempt(victim.c_str(), PRIV_UNKNOWN));
  // With no options configured, the tool gets /s and /c before the path.
  EXPECT_EQ(quarlo_test::read_file(scratch / "args"), "/s\n/c\n" + victim + "\n");
  EXPECT_FALSE(exists_nofollow(victim));
  // This path is relative, because a stray touch would create the file in the working directory.
  EXPECT_FALSE(exists_nofollow("injected"));
  EXPECT_NE(log.text().find("rmdirAttempt using command: " + tool + " /s /c " + victim),
            std::string::npos);

  // The configured options replace /c, while /s stays in front. The double space checks that
  // splitting yields no empty argument between /q and /x.
  insert_config_knob("WINDOWS_RMDIR_OPTIONS", "/q  /x");
  // The first run removed the directory, so it is created again.
  mkdir(victim.c_str(), 0755);
  EXPECT_TRUE(parent.rmdirAttempt(victim.c_str(), PRIV_UNKNOWN));
  EXPECT_EQ(quarlo_test::read_file(scratch / "args"), "/s\n/q\n/x\n" + victim + "\n");
}

TEST(DirectoryRemoval, FailingToolIsReportedWithItsStatus) {
  TempDir scratch;
  quarlo_test::PlainLogCapture log(scratch);
  const std::string tool = scratch / "fails";
  write_file(tool, "#!/bin/sh\nexit 3\n");
  chmod(tool.c_str(), 0755);
  insert_config_knob("WINDOWS_RMDIR", tool.c_str());
  Directory parent(scratch.path().c_str());
  // The path was never created, so the failure comes from the tool's exit status and not from
  // anything left on disk.
  EXPECT_FALSE(parent.rmdirAttempt((scratch / "x").c_str(), PRIV_UNKNOWN));
  EXPECT_NE(log.text().find("failed: /bin/rm exited with status 3"), std::string::npos)
      << log.text();

  insert_config_knob("WINDOWS_RMDIR", (scratch / "no-such-tool").c_str());
  mkdir((scratch / "y").c_str(), 0755);
  // A tool that cannot be found only causes a warning, with error 2 for a missing file, and the
  // directory is still removed by other means.
  EXPECT_TRUE(parent.rmdirAttempt((scratch / "y").c_str(), PRIV_UNKNOWN));
  EXPECT_NE(log.text().find("Warning: WINDOWS_RMDIR - '" + scratch.path() +
                            "/no-such-tool' is not valid - Error 2"),
            std::string::npos);
}

// When the first attempt fails, the tree being removed is taken over before
// the second; the directory object's own path is left alone.
TEST(DirectoryRemoval, SecondAttemptTakesOverTheTreeBeingRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "granting control needs the superuser";
  TempDir scratch;
  const uid_t nobody = 65534;
  const std::string base = scratch / "base";
  const std::string tree = base + "/tree";
  mkdir(base.c_str(), 0755);
  mkdir(tree.c_str(), 0755);
  write_file(tree + "/f", "x");
  // Both the base and the tree start with a foreign owner, so the test can tell which of them was
  // taken over.
  for (const std::string& p : {base, tree, tree + "/f"})
    ASSERT_EQ(chown(p.c_str(), nobody, nobody), 0);
  // The tool refuses a tree that the superuser was not given full control of.
  const std::string tool = scratch / "control_checking_rmdir";
  // The script exits with 1 unless the access list, printed with numeric ids, has an entry
  // granting user 0 read, write and execute. The first attempt therefore fails, and the second
  // succeeds only if that entry was added in between.
  write_file(tool,
             "#!/bin/sh\nfor last in \"$@\"; do :; done\n"
             "getfacl -n -p \"$last\" | grep -q '^user:0:rwx' || exit 1\nrm -r \"$last\"\n");
  chmod(tool.c_str(), 0755);
  insert_config_knob("WINDOWS_RMDIR", tool.c_str());

  Directory dir(base.c_str());
  EXPECT_TRUE(dir.RemoveTree(tree.c_str()));
  EXPECT_FALSE(exists_nofollow(tree));
  struct stat st {};
  ASSERT_EQ(stat(base.c_str(), &st), 0);
  // The base still belongs to its first owner, so the takeover reached only the path that was
  // passed in.
  EXPECT_EQ(st.st_uid, nobody);
}

TEST(DirectoryRemovalDeathTest, FileOwnerStateIsAProgrammerError) {
  TempDir scratch;
  // Only a Directory that switches privilege looks at the state.
  allow_priv_switching();
  if (!can_switch_ids()) GTEST_SKIP() << "privilege switching needs the superuser";
  // The second argument gives this object a privilege state to switch to, which brings the state
  // passed to rmdirAttempt() into play.
  Directory dir(scratch.path().c_str(), PRIV_QUARLO);
  EXPECT_EXIT(dir.rmdirAttempt(scratch.path().c_str(), PRIV_FILE_OWNER), testing::ExitedWithCode(4),
              "Programmer error");
}

TEST(DirectoryStatus, IsDirectoryAndIsSymlink) {
  TreeWithOutsideLinks t;
  EXPECT_TRUE(IsDirectory(t.tree.c_str()));
  EXPECT_FALSE(IsDirectory((t.tree + "/a").c_str()));
  EXPECT_FALSE(IsDirectory((t.tree + "/missing").c_str()));
  // A null path is answered with false, like a missing one.
  EXPECT_FALSE(IsDirectory(nullptr));
  EXPECT_TRUE(IsSymlink((t.tree + "/link_to_dir").c_str()));
  EXPECT_FALSE(IsSymlink(t.tree.c_str()));
  EXPECT_FALSE(IsSymlink((t.tree + "/missing").c_str()));
}

TEST(DirectoryOwnership, RecursiveChownGivesAccessWithoutLeavingTheTree) {
  if (geteuid() != 0) GTEST_SKIP() << "file descriptors are stored by the superuser only";
  TreeWithOutsideLinks t;
  // With no permission bits at the start, the owner bits found later can only come from the call.
  chmod((t.tree + "/a").c_str(), 0000);
  chmod((t.outside + "/precious").c_str(), 0444);
  char* me = current_user_name();
  ASSERT_NE(me, nullptr);
  EXPECT_TRUE(recursive_chown(t.tree.c_str(), me, nullptr));
  // The name is allocated with malloc and belongs to the caller.
  std::free(me);
  struct stat st {};
  stat((t.tree + "/a").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0700, 0700u);  // the owner's grant: read, write and execute
  stat((t.outside + "/precious").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0444u);  // behind a link: untouched

  // An account nobody knows stands for everyone, and nobody is given the tree.
  TempDir scratch;
  quarlo_test::PlainLogCapture log(scratch);
  // A known starting mode, so the check at the end can show that a failed call changed nothing.
  chmod((t.tree + "/sub/b").c_str(), 0600);
  EXPECT_FALSE(recursive_chown(t.tree.c_str(), "no-such-account-here", nullptr));
  EXPECT_NE(log.text().find("perm obj failed to set ACLs and change owner on " + t.tree + "\n"),
            std::string::npos);
  stat((t.tree + "/sub/b").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DirectoryCreation, MkdirRecursiveAndParentDirs) {
  TempDir scratch;
  const std::string deep = scratch / "a/b/c/d";
  EXPECT_TRUE(mkdir_recursive(deep.c_str(), 0755));
  EXPECT_TRUE(IsDirectory(deep.c_str()));
  EXPECT_TRUE(mkdir_recursive(deep.c_str(), 0755));  // existing: fine
  // Creates everything except the last component, so x/y appears and "file" does not.
  EXPECT_TRUE(make_parent_dirs((scratch / "x/y/file").c_str(), 0755));
  EXPECT_TRUE(IsDirectory((scratch / "x/y").c_str()));
  EXPECT_FALSE(exists_nofollow(scratch / "x/y/file"));
  // A bare name has no parent to create, and that is reported as a failure.
  EXPECT_FALSE(make_parent_dirs("no-directory-part", 0755));

  write_file(scratch / "plain", "");
  // A regular file in the middle of the path cannot become a directory, so the call fails.
  EXPECT_FALSE(mkdir_recursive((scratch / "plain/below").c_str(), 0755));
}

TEST(TemporaryFiles, CreatedUnderTheTemporaryDirectory) {
  TempDir scratch;
  insert_config_knob("TMP_DIR", scratch.path().c_str());
  char* dir = temporary_directory();
  EXPECT_EQ(std::string(dir), scratch.path());
  std::free(dir);

  char* file = create_temporary_file(false);
  ASSERT_NE(file, nullptr);
  // Finding the text at position 0 means that the name starts with the configured directory and
  // "tmp.".
  EXPECT_EQ(std::string(file).rfind(scratch.path() + "/tmp.", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(file, &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  char* subdir = create_temporary_file(true);
  ASSERT_NE(subdir, nullptr);
  EXPECT_TRUE(IsDirectory(subdir));
  EXPECT_STRNE(file, subdir);
  { DeleteFileLater later(file); }
  // The object on the line above deletes the file when its block ends. It does not free the name,
  // which is still used here and freed below.
  EXPECT_FALSE(exists_nofollow(file));
  std::free(file);
  std::free(subdir);
}

TEST(TemporaryFiles, HostDirectoryWithoutItsTrailingSeparator) {
  setenv("TMPDIR", "/var/tmp/", 1);
  char* dir = temporary_directory();
  EXPECT_STREQ(dir, "/var/tmp");
  std::free(dir);
  // TMPDIR is still set at this point, so the result also shows that the knob takes precedence
  // over the environment.
  insert_config_knob("TEMP_DIR", "/elsewhere/");
  dir = temporary_directory();
  EXPECT_STREQ(dir, "/elsewhere/");  // a knob is taken as it stands
  std::free(dir);
}

TEST(JoinNames, JoinFamilyAndDirscat) {
  // Separators are collapsed where the two parts meet, and a backslash counts as one. join_path()
  // keeps what ends the name, so "/a" and "b//" give "/a/b//", while the directory form ends in
  // exactly one slash, "/a/b/". An empty name leaves just the directory with a single slash.
  struct Case {
    const char* dir;
    const char* name;
    const char* joined;
    const char* dir_joined;
  } cases[] = {
      {"/a/", "/b", "/a/b", "/a/b/"},
      {"/a\\", "\\b", "/a/b", "/a/b/"},
      {"/a", "b//", "/a/b//", "/a/b/"},
      {"a//", "", "a/", "a/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    // The old content shows that the result replaces the string instead of being appended to it.
    MyString out("old");
    EXPECT_STREQ(join_path(c.dir, c.name, out), c.joined);
    std::string std_out;
    EXPECT_STREQ(join_dir_path_std(c.dir, c.name, std_out), c.dir_joined);
  }
  MyString with_suffix;
  EXPECT_STREQ(join_path_with_suffix("/d", "f", ".tmp", with_suffix), "/d/f.tmp");

  char* cat = dirscat("/base", "//sub");
  EXPECT_STREQ(cat, "/base/sub/");
  // dirscat() allocates with new[], unlike temporary_directory(), whose result is released with
  // free().
  delete[] cat;
  cat = dirscat("/base/", "sub/");
  EXPECT_STREQ(cat, "/base/sub/");
  delete[] cat;
}

TEST(JoinNamesDeathTest, NullDirectoryIsFatal) {
  MyString out;
  // The pattern is not anchored, so it is enough that the assertion text mentions "dirpath".
  EXPECT_EXIT(join_path(nullptr, "f", out), testing::ExitedWithCode(4), "dirpath");
}

}  // namespace
