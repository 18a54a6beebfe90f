// A private temporary directory that lives as long as the object, and the
// whole-file helpers the tests use on what they put in it.
//
// Every test that needs scratch space uses TempDir: it is made under TMPDIR
// (or /tmp), a failed mkdtemp fails the test at once instead of handing out
// a path nobody made, and the tree is removed without a shell, read-only
// leftovers included.
#pragma once

#include <cstddef>
#include <string>

namespace quarlo_test {

class TempDir {
 public:
  // Throws std::runtime_error (which fails the running test) when the
  // directory cannot be made.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return file(name); }

 private:
  std::string path_;
};

// Removes a tree without a shell; directories are made writable first so
// read-only leftovers go too. Quiet when the path is missing.
void remove_tree(const std::string& path);

// Whole-file helpers; they fail the current test on an I/O error.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

// stat() succeeds (links followed) / lstat() succeeds (links not followed).
bool file_exists(const std::string& path);
bool exists_nofollow(const std::string& path);

// Bytes that differ at every offset in a way a shifted or duplicated run shows.
std::string patterned_bytes(size_t size, unsigned seed = 1);

}  // namespace quarlo_test
