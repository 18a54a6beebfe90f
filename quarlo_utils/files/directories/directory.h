// Directories: walking the entries of one directory and removing entries or
// whole trees under a chosen privilege state, and the free directory
// operations around it (status tests, recursive ownership change, creation
// with missing parents, temporary files, joining names, the temporary
// directory).
//
// Walks never leave the tree: a symbolic link is reported as a link, never
// as what it points at, and removal, size sums and ownership changes treat
// it as a plain entry. Trees are removed in process, never through a command
// interpreter.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_platform/files/directories.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/files/directories/stat_info.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class Directory {
 public:
  explicit Directory(const char* name, priv_state priv = PRIV_UNKNOWN);
  explicit Directory(StatInfo* info, priv_state priv = PRIV_UNKNOWN);
  ~Directory();
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Starts the walk again from the first entry.
  bool Rewind();
  // The name of the next entry ("." and ".." skipped), or NULL at the end.
  const char* Next();
  // Rewinds and reads until the entry named exactly so is current.
  bool FindEntry(const char* name);

  const char* GetFullPath() const;
  int64_t GetFileSize() const;
  int64_t GetModifyTime() const;
  bool IsDirectory() const;
  bool IsSymlink() const;
  // Sum of the sizes of the files below, links counted as themselves.
  int64_t GetDirectorySize(size_t* number_of_entries = nullptr);

  bool RemoveFile(const char* path);
  bool RemoveTree(const char* path);
  bool rmdirAttempt(const char* path, priv_state priv);
  bool RemoveEntry(const char* path, bool is_curr);
  bool RemovePath(const char* path);
  bool RemoveCurrent();
  // Removes every entry; the directory itself stays.
  bool RemoveAllEntries();
  bool RecursiveChown(const char* account, const char* domain);

 private:
  // Switches to the desired state for the duration of one operation.
  class PrivBracket {
   public:
    explicit PrivBracket(const Directory& dir);
    ~PrivBracket();

   private:
    bool switched_ = false;
    priv_state previous_ = PRIV_UNKNOWN;
  };

  void init(const char* path, priv_state priv);
  const char* next_entry();

  char* curr_dir = nullptr;
  StatInfo* curr = nullptr;
  bool want_priv_change = false;
  priv_state desired_priv_state = PRIV_UNKNOWN;
  quarlo_platform::DirectoryListing listing;
  bool listing_started = false;
};

bool IsDirectory(const char* path);
bool IsSymlink(const char* path);

// Gives the account ownership and full access of the path and, for a
// directory, of everything below it (links themselves, never their targets).
bool recursive_chown(const char* path, const char* account, const char* domain);

bool mkdir_recursive(const char* path, int mode = 0755, priv_state priv = PRIV_UNKNOWN);
// mkdir_recursive of the directory part of a file path.
bool make_parent_dirs(const char* path, int mode = 0755, priv_state priv = PRIV_UNKNOWN);

// Creates a new file (or directory) under the temporary directory; its
// malloc'd path, or NULL.
char* create_temporary_file(bool create_as_subdirectory = false);

// Removes a file when it goes out of scope.
class DeleteFileLater {
 public:
  explicit DeleteFileLater(const char* path);
  ~DeleteFileLater();
  DeleteFileLater(const DeleteFileLater&) = delete;
  DeleteFileLater& operator=(const DeleteFileLater&) = delete;

 private:
  char* filename_;
};

// directory + "/" + file name (+ suffix): the file name's leading and the
// directory's trailing '/' and '\' are dropped first. Returns out's text.
const char* join_path_with_suffix(const char* dirpath, const char* filename, const char* suffix,
                                  MyString& out);
const char* join_path(const char* dirpath, const char* filename, MyString& out);
const char* join_path_std_with_suffix(const char* dirpath, const char* filename, const char* suffix,
                                      std::string& out);
const char* join_path_std(const char* dirpath, const char* filename, std::string& out);
// The same, ending in exactly one '/'.
const char* join_dir_path(const char* dirpath, const char* name, MyString& out);
const char* join_dir_path_std(const char* dirpath, const char* name, std::string& out);

// directory, '/', subdirectory (leading '/' dropped), '/'; each '/' only
// where missing. Released with delete[].
char* dirscat(const char* dirpath, const char* subdir);

// The directory for temporary files: TMP_DIR, TEMP_DIR, else the host's,
// without its trailing separator. The caller frees it.
char* temporary_directory();

}  // namespace quarlo
