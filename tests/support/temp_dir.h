// A private temporary directory that lives as long as the object.
#pragma once

#include <string>

namespace quarlo_test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers; they fail the current test on an I/O error.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Bytes that differ at every offset in a way a shifted or duplicated run shows.
std::string patterned_bytes(size_t size, unsigned seed = 1);

}  // namespace quarlo_test
