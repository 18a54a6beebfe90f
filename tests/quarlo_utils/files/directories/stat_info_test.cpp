/*
 * Checks the record StatInfo builds for a path: how the text is split into directory and name,
 * which error class a failed lookup gets, and what is logged. A last test covers the wording that
 * append_exit_status_text adds for a process's exit code.
 */
#include "quarlo_utils/files/directories/stat_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files_test_support.h"

namespace {

using namespace quarlo;
using quarlo_test::TempDir;

TEST(StatInfoRecord, SplitsThePathIntoDirectoryAndName) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
  quarlo_test::write_file(dir / "sub/file", "abc");
  ASSERT_EQ(chmod((dir / "sub/file").c_str(), 0700), 0);

  StatInfo file((dir / "sub/file").c_str());
  EXPECT_EQ(file.Error(), SIGood);
  EXPECT_STREQ(file.DirPath(), (dir / "sub/").c_str());
  EXPECT_STREQ(file.BaseName(), "file");
  EXPECT_EQ(file.GetFileSize(), 3);
  EXPECT_TRUE(file.IsExecutable());
  EXPECT_FALSE(file.IsDirectory());

  // A trailing separator: the directory itself, no file name.
  StatInfo trailing((dir / "sub/").c_str());
  EXPECT_EQ(trailing.Error(), SIGood);
  EXPECT_TRUE(trailing.IsDirectory());
  EXPECT_EQ(trailing.BaseName(), nullptr);
  EXPECT_STREQ(trailing.DirPath(), (dir / "sub/").c_str());

  // Without a separator the whole text counts as the directory part and the name stays null, even
  // if it was meant as a file name.
  StatInfo bare("no-separator-here");
  EXPECT_EQ(bare.Error(), SINoFile);
  EXPECT_EQ(bare.BaseName(), nullptr);
  EXPECT_STREQ(bare.DirPath(), "no-separator-here");

  // The form with two arguments puts in the separator missing between "sub" and "file".
  StatInfo joined((dir / "sub").c_str(), "file");
  EXPECT_EQ(joined.Error(), SIGood);
  EXPECT_STREQ(joined.FullPath(), (dir / "sub/file").c_str());
  EXPECT_STREQ(joined.DirPath(), (dir / "sub/").c_str());
}

TEST(StatInfoRecord, MissingFileIsQuietOtherFailuresAreLogged) {
  TempDir dir;
  quarlo_test::PlainLogCapture log(dir);
  StatInfo missing((dir / "missing").c_str());
  EXPECT_EQ(missing.Error(), SINoFile);
  // A missing file is an ordinary answer, so it gets SINoFile and no log line.
  EXPECT_EQ(log.text(), "");

  // A regular file used as a directory fails with ENOTDIR, even for root.
  quarlo_test::write_file(dir / "plain", "");
  const std::string below = dir / "plain/f";
  StatInfo failed(below.c_str());
  EXPECT_EQ(failed.Error(), SIFailure);
  EXPECT_EQ(failed.Errno(), ENOTDIR);
  EXPECT_EQ(log.text(), "StatInfo::_stati64(" + below + ") failed, errno: 20 = Not a directory\n");
}

TEST(StatInfoRecord, ModeOfAVanishedFileReportsFailureInsteadOfEndingTheProcess) {
  TempDir dir;
  quarlo_test::write_file(dir / "f", "x");
  // The record is made while the file exists and asked for its mode after the unlink. The ENOENT
  // below shows that file_mode() looks at the disk when called.
  StatInfo listed(dir.path().c_str(), "f", 1, 2, 3, 1, false, false);
  ASSERT_EQ(unlink((dir / "f").c_str()), 0);
  // Cleared so that ENOENT can only come from file_mode(), whose 0 serves as the failure value.
  errno = 0;
  EXPECT_EQ(listed.file_mode(), 0);
  EXPECT_EQ(errno, ENOENT);

  quarlo_test::write_file(dir / "g", "x");
  StatInfo present(dir.path().c_str(), "g", 1, 2, 3, 1, false, false);
  EXPECT_TRUE(S_ISREG(present.file_mode()));
}

TEST(ExitStatusText, ExceptionCodesDieWithASignal) {
  // Codes with the top bit set are reported as signals and printed as signed 32-bit numbers:
  // 0xC0000005 is 3221225477, and minus 4294967296 that gives -1073741819.
  struct Case {
    uint32_t code;
    const char* text;
  } cases[] = {{0xC0000005u, "died with signal -1073741819"},
               {1, "exited with status 1"},
               {0, "exited with status 0"}};
  for (const Case& c : cases) {
    // The text starts with a prefix to prove that the wording is appended and does not replace it.
    MyString text("x: ");
    append_exit_status_text(c.code, text);
    EXPECT_EQ(text, (std::string("x: ") + c.text).c_str());
  }
}

}  // namespace
