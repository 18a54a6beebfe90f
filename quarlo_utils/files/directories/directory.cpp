/*
 * Walks single directories, removes files and trees, and offers free helpers for ownership,
 * creation, temporary files and path joining. In a Directory, next_entry opens the listing on
 * first use and replaces curr, which the accessors and RemoveCurrent then read; Rewind drops both.
 * RemoveEntry sends real directories to RemoveTree and the rest to RemoveFile. RemoveTree judges
 * success by whether the path is gone, and between its two calls of rmdirAttempt it takes
 * ownership through recursive_chown. PrivBracket puts the walk and file removal under the chosen
 * privilege state, while rmdirAttempt does its own switching.
 */
#include "quarlo_utils/files/directories/directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quarlo_platform/files/files.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/accounts/perm.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/directories/my_system_cmd.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// A failure other than ENOENT counts as existing, so a path that cannot be examined is not
// mistaken for one that was removed.
bool path_exists_nofollow(const char* path) {
  quarlo_platform::FileStat status{};
  return quarlo_platform::link_status(path, &status) == 0 || errno != ENOENT;
}

// Removes path and everything below it without following links: a link is
// removed as itself. Goes on past failures; returns 0 or the errno of the
// first one. Directories without write or search permission for us are
// opened up first, so read-only trees go too.
int remove_tree_in_process(const std::string& path) {
  quarlo_platform::FileStat status{};
  if (quarlo_platform::link_status(path.c_str(), &status) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (!quarlo_platform::mode_is_directory(status.mode)) {
    if (quarlo_platform::remove_file(path.c_str()) == 0 || errno == ENOENT) return 0;
    return errno;
  }
  // Listing and emptying a directory needs the owner's read, write and search bits. Mode 0555, for
  // example, has only 0500 of them and becomes 0555 | 0700 = 0755; the other permission bits are
  // kept.
  if ((status.mode & 0700) != 0700) {
    quarlo_platform::change_mode(path.c_str(), static_cast<int>((status.mode & 07777) | 0700));
  }
  int first_error = 0;
  quarlo_platform::DirectoryListing listing;
  if (listing.open(path.c_str())) {
    // The names are gathered and the listing closed before anything is deleted, so the walk does
    // not run over a changing directory and no listing stays open during the recursion or the
    // removal of the directory itself.
    std::vector<std::string> names;
    quarlo_platform::DirectoryEntry entry;
    while (listing.next(&entry)) {
      if (entry.name != "." && entry.name != "..") names.push_back(entry.name);
    }
    listing.close();
    for (const std::string& name : names) {
      const int error = remove_tree_in_process(path + "/" + name);
      if (error != 0 && first_error == 0) first_error = error;
    }
  } else if (errno != ENOENT) {
    first_error = errno;
  }
  // Tried even after a child failed. The resulting "not empty" error does not replace the child's
  // error, which tells more about the cause.
  if (quarlo_platform::remove_directory(path.c_str()) != 0 && errno != ENOENT) {
    if (first_error == 0) first_error = errno;
  }
  return first_error;
}

// Splits WINDOWS_RMDIR_OPTIONS into words; no quoting, no interpreter.
void append_words(const char* text, std::vector<std::string>& words) {
  std::string word;
  for (const char* p = text;; ++p) {
    // The terminating NUL acts as one more separator, which flushes the last word. Empty words are
    // dropped, so "/s  /q" with two blanks still gives just "/s" and "/q".
    if (*p == '\0' || *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
      if (*p == '\0') break;
    } else {
      word += *p;
    }
  }
}

// Shared by the calls in this process, so two temporary names made within the same second still
// differ.
int g_temporary_file_counter = 0;

}  // namespace

// ---- Directory ----------------------------------------------------------------

Directory::PrivBracket::PrivBracket(const Directory& dir) {
  // Brackets may nest, as when FindEntry calls Rewind: the inner one saves the state already
  // switched to and restores that, and the outer one then brings back the caller's state.
  if (dir.want_priv_change) {
    previous_ = set_priv(dir.desired_priv_state, __FILE__, __LINE__, 1);
    switched_ = true;
  }
}

Directory::PrivBracket::~PrivBracket() {
  if (switched_) set_priv(previous_, __FILE__, __LINE__, 1);
}

void Directory::init(const char* path, priv_state priv) {
  curr_dir = strdup(path ? path : "");
  ASSERT(curr_dir);
  // A process that cannot change identity never switches: want_priv_change stays false and the
  // brackets do nothing. desired_priv_state still gets a definite value, because RemoveTree and
  // GetDirectorySize pass it on.
  if (can_switch_ids()) {
    desired_priv_state = priv;
    want_priv_change = priv != PRIV_UNKNOWN;
  } else {
    desired_priv_state = PRIV_QUARLO;
    want_priv_change = false;
  }
}

Directory::Directory(const char* name, priv_state priv) { init(name, priv); }

Directory::Directory(StatInfo* info, priv_state priv) {
  ASSERT(info);
  init(info->FullPath(), priv);
}

Directory::~Directory() {
  std::free(curr_dir);
  delete curr;
}

bool Directory::Rewind() {
  PrivBracket bracket(*this);
  delete curr;
  curr = nullptr;
  listing.close();
  listing_started = false;
  return true;
}

// Deletes the previous entry before reading the next, so a name or path obtained from curr must be
// copied if it is needed after another step or a Rewind. At the end curr is null. It takes no
// bracket itself; the public callers hold one.
const char* Directory::next_entry() {
  delete curr;
  curr = nullptr;
  if (!listing_started) {
    // Set before the open, so a listing that failed to open is not retried on each call; Rewind
    // clears the flag and allows a new attempt.
    listing_started = true;
    // A listing that cannot start leaves every call at the end.
    listing.open(curr_dir);
  }
  quarlo_platform::DirectoryEntry entry;
  while (listing.next(&entry)) {
    if (entry.name == "." || entry.name == "..") continue;
    // A link to a directory is recorded as a link and not as a directory, which keeps size sums
    // and removals from descending into its target.
    curr = new StatInfo(curr_dir, entry.name.c_str(), entry.status.access_time,
                        entry.status.change_time, entry.status.modification_time, entry.status.size,
                        entry.is_directory && !entry.is_symlink, entry.is_symlink);
    return curr->BaseName();
  }
  return nullptr;
}

const char* Directory::Next() {
  PrivBracket bracket(*this);
  return next_entry();
}

// On a match the entry stays current, so the accessors and RemoveCurrent act on it. On a miss the
// walk is at its end with no current entry. The comparison is case-sensitive.
bool Directory::FindEntry(const char* name) {
  ASSERT(name);
  PrivBracket bracket(*this);
  Rewind();
  while (const char* entry = next_entry()) {
    if (std::strcmp(entry, name) == 0) return true;
  }
  return false;
}

const char* Directory::GetFullPath() const { return curr ? curr->FullPath() : nullptr; }
int64_t Directory::GetFileSize() const { return curr ? curr->GetFileSize() : 0; }
int64_t Directory::GetModifyTime() const { return curr ? curr->GetModifyTime() : 0; }
bool Directory::IsDirectory() const { return curr && curr->IsDirectory(); }
bool Directory::IsSymlink() const { return curr && curr->IsSymlink(); }

// Restarts the walk and leaves it at the end. The counter is added to and never reset, so the
// caller must set its starting value. Subdirectories count as entries but add no size of their
// own: a 10-byte file beside a subdirectory holding a 5-byte file gives 15 bytes and 3 entries.
int64_t Directory::GetDirectorySize(size_t* number_of_entries) {
  PrivBracket bracket(*this);
  int64_t sum = 0;
  Rewind();
  while (next_entry()) {
    if (number_of_entries) ++*number_of_entries;
    if (IsDirectory() && !IsSymlink()) {
      Directory subdir(GetFullPath(), desired_priv_state);
      sum += subdir.GetDirectorySize(number_of_entries);
    } else {
      sum += GetFileSize();
    }
  }
  return sum;
}

bool Directory::RemoveFile(const char* path) {
  if (path == nullptr) {
    errno = EFAULT;
    return false;
  }
  PrivBracket bracket(*this);
  errno = 0;
  if (quarlo_platform::remove_file(path) == 0) return true;
  // Access may be denied because the file is read-only, so it is made writable and tried once
  // more. A file that has vanished by then counts as removed.
  if (errno == EACCES) {
    quarlo_platform::make_writable(path);
    return quarlo_platform::remove_file(path) == 0 || errno == ENOENT;
  }
  return errno == ENOENT;
}

bool Directory::RemoveTree(const char* path) {
  if (path == nullptr) return false;
  const char* last_slash = std::strrchr(path, '/');
  // A lost+found directory is left in place yet reported as success, so RemoveAllEntries can
  // return true while it still exists.
  if (last_slash && std::strcmp(last_slash + 1, "lost+found") == 0) {
    dprintf(D_FULLDEBUG, "Skipping removal of lost+found directory\n");
    return true;
  }
  // The result is ignored on purpose: the check that follows decides, so a path that is gone
  // counts as removed even if the attempt reported an error.
  rmdirAttempt(path, desired_priv_state);
  if (path_exists_nofollow(path)) {
    // Take over what is left of the tree being removed, then try again.
    char* user = current_user_name();
    char* domain = current_user_domain();
    recursive_chown(path, user, domain);
    std::free(user);
    std::free(domain);
    rmdirAttempt(path, desired_priv_state);
    if (path_exists_nofollow(path)) {
      dprintf(D_ALWAYS, "ERROR: %s still exists after trying to add Full control to ACLs for %s\n",
              path, priv_state_name(desired_priv_state));
      return false;
    }
  }
  return true;
}

bool Directory::rmdirAttempt(const char* path, priv_state priv) {
  priv_state previous = PRIV_UNKNOWN;
  bool switched = false;
  // acting only names the identity for the log messages; it stays the current state unless a
  // switch happens below.
  priv_state acting = current_priv_state();
  if (want_priv_change) {
    switch (priv) {
      case PRIV_UNKNOWN: break;
      case PRIV_ROOT:
      case PRIV_QUARLO:
      case PRIV_USER:
        previous = set_priv(priv, __FILE__, __LINE__, 1);
        switched = true;
        acting = priv;
        break;
      case PRIV_FILE_OWNER:
        EXCEPT("Programmer error: Directory::rmdirAttempt() called with PRIV_FILE_OWNER on WIN32!");
      default:
        EXCEPT(
            "Programmer error: Directory::rmdirAttempt() called with unexpected priv_state "
            "(%d: %s)",
            static_cast<int>(priv), priv_state_name(priv));
    }
  }
  const std::string identity = priv_identifier(acting);
  dprintf(D_FULLDEBUG, "Attempting to remove %s as %s\n", path, identity.c_str());

  char* tool = config_string("WINDOWS_RMDIR");
  char* options = config_string("WINDOWS_RMDIR_OPTIONS");
  bool use_tool = false;
  // rmdir and rd are commands built into the Windows command interpreter, not programs that could
  // be started, so these names select the in-process removal. An unset, empty or missing tool does
  // the same.
  if (tool && tool[0] && stricmp_ascii(tool, "rmdir") != 0 && stricmp_ascii(tool, "rd") != 0) {
    quarlo_platform::FileStat status{};
    if (quarlo_platform::stat_path(tool, &status) == 0) {
      use_tool = true;
    } else {
      dprintf(D_ALWAYS, "Warning: WINDOWS_RMDIR - '%s' is not valid - Error %d\n", tool, errno);
    }
  }

  int rc;
  MyString description;
  if (use_tool) {
    std::string lower = tool;
    ascii_lower(lower);
    // Only a tool whose path contains quarlo_rmdir, in any letter case, gets default switches:
    // "/s" always, and "/c" when no options are configured. Without options the words are then the
    // tool, "/s", "/c" and the path.
    const bool own_tool = lower.find("quarlo_rmdir") != std::string::npos;
    std::vector<std::string> words{tool};
    if (own_tool) words.push_back("/s");
    if (options && options[0]) {
      append_words(options, words);
    } else if (own_tool) {
      words.push_back("/c");
    }
    // Added whole instead of through append_words, so a path containing blanks remains one
    // argument.
    words.push_back(path);
    std::vector<const char*> argv;
    std::string shown;
    for (const std::string& w : words) {
      // argv borrows the text of the strings in words, so words must not be changed from here
      // until the command has run.
      argv.push_back(w.c_str());
      if (!shown.empty()) shown += ' ';
      shown += w;
    }
    argv.push_back(nullptr);
    dprintf(D_FULLDEBUG, "rmdirAttempt using command: %s\n", shown.c_str());
    rc = my_system_cmd(argv.data());
    if (rc < 0) {
      description.appendFormatted("my_spawnl returned %d", rc);
    } else if (rc > 0) {
      description += "/bin/rm ";
      append_exit_status_text(static_cast<uint32_t>(rc), description);
    }
  } else {
    rc = remove_tree_in_process(path);
    if (rc != 0) description = strerror(rc);
  }
  std::free(tool);
  std::free(options);
  if (switched) set_priv(previous, __FILE__, __LINE__, 1);

  if (rc == 0) return true;
  dprintf(D_FULLDEBUG, "Removing \"%s\" as %s failed: %s\n", path, identity.c_str(),
          description.c_str());
  return false;
}

// For the current entry the type recorded by the walk is used; otherwise the file system is asked
// without following links. If that query fails, the path goes to RemoveFile, which treats a
// missing file as success.
bool Directory::RemoveEntry(const char* path, bool is_curr) {
  bool tree;
  if (is_curr) {
    tree = IsDirectory() && !IsSymlink();
  } else {
    quarlo_platform::FileStat status{};
    tree = quarlo_platform::link_status(path, &status) == 0 &&
           quarlo_platform::mode_is_directory(status.mode);
  }
  return tree ? RemoveTree(path) : RemoveFile(path);
}

bool Directory::RemovePath(const char* path) { return RemoveEntry(path, false); }

bool Directory::RemoveCurrent() {
  if (curr == nullptr) return false;
  const std::string path = curr->FullPath();
  return RemoveEntry(path.c_str(), true);
}

bool Directory::RemoveAllEntries() {
  PrivBracket bracket(*this);
  bool all = true;
  Rewind();
  while (next_entry()) {
    if (!RemoveCurrent()) all = false;
  }
  return all;
}

bool Directory::RecursiveChown(const char* account, const char* domain) {
  return recursive_chown(curr_dir, account, domain);
}

// ---- free operations ----------------------------------------------------------

bool IsDirectory(const char* path) {
  if (path == nullptr) return false;
  StatInfo info(path);
  switch (info.Error()) {
    case SIGood: return info.IsDirectory();
    case SINoFile: return false;
    case SIFailure:
      dprintf(D_ALWAYS, "IsDirectory: Error in stat(%s), errno: %d\n", path, info.Errno());
      return false;
  }
  EXCEPT("IsDirectory() unexpected error code");
}

bool IsSymlink(const char* path) {
  if (path == nullptr) return false;
  quarlo_platform::FileStat status{};
  if (quarlo_platform::link_status(path, &status) == 0) {
    return quarlo_platform::mode_is_symlink(status.mode);
  }
  // When a component is missing or is not a directory, there is no link at this path; that is an
  // ordinary answer and is not logged.
  if (errno == ENOENT || errno == ENOTDIR) return false;
  dprintf(D_ALWAYS, "IsSymlink: Error in stat(%s), errno: %d\n", path, errno);
  return false;
}

namespace {

// Tries to set the ACLs first and takes ownership only if that fails, then sets them again. A
// failure on the directory itself still lets its children be processed, but the first failing
// child ends the walk and makes the whole result false.
bool chown_one_tree(perm& p, const char* path) {
  bool result = true;
  if (!p.set_acls(path)) {
    result = false;
    if (p.assign_owner(path)) {
      if (!p.set_acls(path))
        dprintf(D_FULLDEBUG, "perm obj failed to set ACLs on %s\n", path);
      else
        result = true;
    } else {
      dprintf(D_FULLDEBUG, "perm obj failed to set ACLs and change owner on %s\n", path);
    }
  }
  quarlo_platform::FileStat status{};
  if (quarlo_platform::link_status(path, &status) != 0 ||
      !quarlo_platform::mode_is_directory(status.mode)) {
    return result;
  }
  // PRIV_UNKNOWN keeps the walk in the privilege state the caller is already running under.
  Directory dir(path, PRIV_UNKNOWN);
  while (dir.Next()) {
    if (!chown_one_tree(p, dir.GetFullPath())) {
      dprintf(D_FULLDEBUG, "recursive_chown() failed for %s; iteration stopping.\n", path);
      return false;
    }
  }
  return result;
}

}  // namespace

bool recursive_chown(const char* path, const char* account, const char* domain) {
  perm p;
  if (!p.init(account, domain)) {
    dprintf(D_ALWAYS, "recursive_chown() failed because the perm object failed to initialize.\n");
    return false;
  }
  return chown_one_tree(p, path);
}

namespace {

// Tries the full path first and climbs only on ENOENT. With just /a present, /a/b/c fails, the
// recursion makes /a/b, and the next round makes /a/b/c. The loop repeats because another process
// may remove a parent in between.
bool mkdir_steps(const char* path, int mode) {
  constexpr int kMaxAttempts = 100;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (quarlo_platform::make_directory(path, mode) == 0) {
      errno = 0;
      return true;
    }
    if (errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    std::string parent, file;
    if (split_path(path, parent, file) == 1 && !parent.empty()) {
      if (!mkdir_steps(parent.c_str(), mode)) return false;
    }
  }
  dprintf(D_ALWAYS, "Failed to create %s after %d attempts.\n", path, kMaxAttempts);
  return false;
}

}  // namespace

bool mkdir_recursive(const char* path, int mode, priv_state priv) {
  ASSERT(path);
  const bool switching = priv != PRIV_UNKNOWN;
  const priv_state previous = switching ? set_priv(priv, __FILE__, __LINE__, 1) : PRIV_UNKNOWN;
  const bool result = mkdir_steps(path, mode);
  if (switching) {
    // Switching back could overwrite errno, which must still describe the result of mkdir_steps
    // when the caller reads it.
    const int saved = errno;
    set_priv(previous, __FILE__, __LINE__, 1);
    errno = saved;
  }
  return result;
}

bool make_parent_dirs(const char* path, int mode, priv_state priv) {
  ASSERT(path);
  std::string dir, file;
  if (split_path(path, dir, file) != 1) return false;
  return mkdir_recursive(dir.c_str(), mode, priv);
}

char* create_temporary_file(bool create_as_subdirectory) {
  char* tmp_dir = temporary_directory();
  const int pid = static_cast<int>(quarlo_platform::current_process_id());
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  constexpr int kSize = 500;
  char* filename = static_cast<char*>(std::malloc(kSize));
  ASSERT(filename);
  // Time and counter both advance on each try: with pid 42, time 1000 and counter 0 the names end
  // in tmp.42.1000.0, then tmp.42.1001.1. After nine failures the result is null.
  for (int attempt = 0; attempt < 9; ++attempt) {
    std::snprintf(filename, kSize, "%s/tmp.%d.%d.%d", tmp_dir, pid, static_cast<int>(now),
                  g_temporary_file_counter++);
    filename[kSize - 1] = '\0';
    ++now;
    if (create_as_subdirectory) {
      if (quarlo_platform::make_directory(filename, 0700) == 0) {
        std::free(tmp_dir);
        return filename;
      }
    } else {
      // _O_EXCL makes the open fail if the name is already taken, so a returned path was created
      // by this call.
      const int fd = safe_open_wrapper(filename, _O_CREAT | _O_EXCL, 0600);
      if (fd >= 0) {
        quarlo_platform::close_descriptor(fd);
        std::free(tmp_dir);
        return filename;
      }
    }
  }
  std::free(tmp_dir);
  std::free(filename);
  return nullptr;
}

DeleteFileLater::DeleteFileLater(const char* path) : filename_(path ? strdup(path) : nullptr) {}

DeleteFileLater::~DeleteFileLater() {
  if (filename_ && quarlo_platform::remove_file(filename_) != 0) {
    dprintf(D_ALWAYS, "DeleteFileLater of %s failed err=%d", filename_, errno);
  }
  std::free(filename_);
}

// "a/b//", "/c" and ".log" give "a/b/c.log". A dirpath of "/" is trimmed to nothing and the added
// slash restores the root. filename and suffix must not point into out, which is overwritten
// before they are read.
const char* join_path_std_with_suffix(const char* dirpath, const char* filename, const char* suffix,
                                      std::string& out) {
  ASSERT(dirpath);
  ASSERT(filename);
  while (is_path_separator(*filename)) ++filename;
  size_t dir_length = std::strlen(dirpath);
  while (dir_length > 0 && is_path_separator(dirpath[dir_length - 1])) --dir_length;
  out.assign(dirpath, dir_length);
  out += '/';
  out += filename;
  if (suffix) out += suffix;
  return out.c_str();
}

const char* join_path_std(const char* dirpath, const char* filename, std::string& out) {
  return join_path_std_with_suffix(dirpath, filename, nullptr, out);
}

const char* join_path_with_suffix(const char* dirpath, const char* filename, const char* suffix,
                                  MyString& out) {
  std::string joined;
  join_path_std_with_suffix(dirpath, filename, suffix, joined);
  out = joined;
  return out.c_str();
}

const char* join_path(const char* dirpath, const char* filename, MyString& out) {
  return join_path_with_suffix(dirpath, filename, nullptr, out);
}

const char* join_dir_path_std(const char* dirpath, const char* name, std::string& out) {
  join_path_std(dirpath, name, out);
  // A name ending in separators, or an empty one, would otherwise leave a run at the end: "a" with
  // "b//" gives "a/b/".
  size_t end = out.size();
  while (end > 0 && is_path_separator(out[end - 1])) --end;
  out.resize(end);
  out += '/';
  return out.c_str();
}

const char* join_dir_path(const char* dirpath, const char* name, MyString& out) {
  std::string joined;
  join_dir_path_std(dirpath, name, joined);
  out = joined;
  return out.c_str();
}

// Only '/' is treated as a separator here: "/a" with "/b" gives "/a/b/", and "/a/" with an empty
// subdir stays "/a/".
char* dirscat(const char* dirpath, const char* subdir) {
  ASSERT(dirpath);
  ASSERT(subdir);
  dprintf(D_FULLDEBUG, "dirscat: dirpath = %s\n", dirpath);
  dprintf(D_FULLDEBUG, "dirscat: subdir = %s\n", subdir);
  while (*subdir == '/') ++subdir;
  std::string result = dirpath;
  if (result.empty() || result.back() != '/') result += '/';
  result += subdir;
  if (result.back() != '/') result += '/';
  char* copy = new char[result.size() + 1];
  std::memcpy(copy, result.c_str(), result.size() + 1);
  return copy;
}

char* temporary_directory() {
  if (char* dir = config_string("TMP_DIR")) return dir;
  if (char* dir = config_string("TEMP_DIR")) return dir;
  constexpr int kSize = 260;
  char buffer[kSize + 1];
  const int length = quarlo_platform::temporary_path(buffer, kSize);
  // A length above the buffer size is the size that would be needed, so buffer holds no usable
  // path; zero means the call failed. Both fall back to SPOOL, then to the root.
  if (length > kSize || length <= 0) {
    if (length > kSize) dprintf(D_ALWAYS, "GetTempPath: buffer of size %d too small\n", kSize);
    if (char* spool = config_string("SPOOL")) return spool;
    return strdup("/");
  }
  if (length == 1) return strdup("/");  // the root keeps its separator
  // The host's path ends in a separator, which is cut off: "C:\Temp\" has length 8, and 7
  // characters are copied.
  return strndup(buffer, static_cast<size_t>(length - 1));
}

}  // namespace quarlo
