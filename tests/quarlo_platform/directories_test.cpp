/*
 * Lists a scratch directory holding a file, a directory and two links, and checks how the
 * temporary path is built from TMPDIR.
 */
#include "quarlo_platform/files/directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo_platform;

struct Scratch {
  quarlo_test::TempDir dir;
  // Initialised from dir, so it has to stay declared after it.
  const std::string path = dir.path();
};

TEST(DirectoryListingEntries, LinksAreReportedAsLinks) {
  Scratch s;
  mkdir((s.path + "/sub").c_str(), 0755);
  close(creat((s.path + "/file").c_str(), 0644));
  symlink((s.path + "/sub").c_str(), (s.path + "/to_dir").c_str());
  symlink("/nowhere", (s.path + "/dangling").c_str());

  DirectoryListing listing;
  ASSERT_TRUE(listing.open(s.path.c_str()));
  std::map<std::string, DirectoryEntry> seen;
  DirectoryEntry entry;
  while (listing.next(&entry)) seen[entry.name] = entry;
  EXPECT_EQ(seen.size(), 6u);  // ".", ".." and four entries
  EXPECT_TRUE(seen["sub"].is_directory);
  EXPECT_FALSE(seen["file"].is_directory);
  EXPECT_TRUE(seen["to_dir"].is_symlink);
  // The target is a directory, but the entry describes the link itself. For the same reason the
  // dangling link still has a valid status.
  EXPECT_FALSE(seen["to_dir"].is_directory);
  EXPECT_TRUE(seen["dangling"].is_symlink);
  EXPECT_TRUE(seen["dangling"].status_valid);

  EXPECT_FALSE(listing.open((s.path + "/missing").c_str()));
  EXPECT_EQ(errno, ENOENT);
  // The failed open also ended the earlier listing, so nothing is left to read.
  EXPECT_FALSE(listing.next(&entry));
}

TEST(TemporaryPath, FromTmpdirWithATrailingSlash) {
  char buffer[64];
  setenv("TMPDIR", "/var/tmp", 1);
  // Success returns the length without the NUL: eight characters of TMPDIR plus the added slash.
  EXPECT_EQ(temporary_path(buffer, sizeof buffer), 9);
  EXPECT_STREQ(buffer, "/var/tmp/");
  EXPECT_EQ(temporary_path(buffer, 5), 10);  // the size it needs, with the NUL
  setenv("TMPDIR", "relative", 1);
  temporary_path(buffer, sizeof buffer);
  EXPECT_STREQ(buffer, "/tmp/");
}

}  // namespace
