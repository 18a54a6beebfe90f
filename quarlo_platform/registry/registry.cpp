/*
 * Looks keys and values up on disk afresh in each call; all that passes from one call to the next
 * is the directory path in a RegistryKey. Opening a key walks down from the root's directory one
 * part at a time, and the value functions then search that directory for a matching file name.
 * Reads go through registry_query_value and writes through replace_value, with the typed functions
 * as thin layers on top. A key has to be opened before its values are used; it holds no
 * descriptor, so there is nothing to close, and calls on it report not found once its directory is
 * gone.
 */
#include "quarlo_platform/registry/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_platform/files/state_root.h"

namespace quarlo_platform {

namespace {

constexpr const char* kStringSuffix = ".sz";
constexpr const char* kDwordSuffix = ".dword";

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only A to Z are folded; bytes outside ASCII must match exactly.
bool same_name(const char* a, size_t a_length, const char* b, size_t b_length) {
  if (a_length != b_length) return false;
  for (size_t i = 0; i < a_length; ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

uint32_t error_of(int error) {
  if (error == ENOENT || error == ENOTDIR) return REGISTRY_NOT_FOUND;
  if (error == EACCES || error == EPERM) return REGISTRY_ACCESS_DENIED;
  return REGISTRY_FAILED;
}

// The parts of a key path, split at '\' and '/'; false for "." or "..".
bool split_key(const char* subkey, std::vector<std::string>& parts) {
  parts.clear();
  std::string part;
  for (const char* p = subkey ? subkey : "";; ++p) {
    if (*p == '\\' || *p == '/' || *p == '\0') {
      // A ".." part would climb out of the root's directory once joined to the path. The parts
      // gathered so far stay in the vector, so callers must not use them after false.
      if (part == "." || part == "..") return false;
      if (!part.empty()) parts.push_back(part);
      part.clear();
      if (*p == '\0') break;
    } else {
      part += *p;
    }
  }
  return true;
}

// A value literally named "@" is therefore the default value.
const char* value_file_name(const char* name) { return (name && *name) ? name : "@"; }

// A '/' would make the name reach into another directory. A backslash is allowed here, although it
// separates parts in a key path.
bool valid_value_name(const char* name) {
  const std::string text = value_file_name(name);
  return text != "." && text != ".." && text.find('/') == std::string::npos;
}

// Walks a directory's entries; the callback gets the name and whether the
// entry is a directory, and stops the walk by returning true.
template <typename Callback>
int for_each_entry(const std::string& directory, Callback callback) {
  DIR* dir = opendir(directory.c_str());
  if (!dir) return errno;
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat status {};
    const std::string path = directory + "/" + entry->d_name;
    // An entry can vanish between readdir and lstat; it is then passed over rather than failing
    // the walk.
    if (lstat(path.c_str(), &status) != 0) continue;
    // lstat does not follow links, so a symbolic link is neither a key nor a value to the
    // callbacks.
    if (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode)) continue;
    if (callback(entry->d_name, S_ISDIR(status.st_mode))) break;
  }
  closedir(dir);
  return 0;
}

// The spelling of the subdirectory named part (without case), or "".
std::string find_subkey(const std::string& directory, const std::string& part, int* error) {
  // An empty result with *error 0 means no match, while a directory that could not be opened
  // leaves its errno in *error; callers must check the error first.
  std::string found;
  *error = for_each_entry(directory, [&](const char* entry, bool is_dir) {
    if (is_dir && same_name(entry, strlen(entry), part.data(), part.size())) {
      found = entry;
      return true;
    }
    return false;
  });
  return found;
}

struct ValueFile {
  std::string stem;  // the name as first written
  std::string file;  // the file name with its type suffix
  uint32_t type = 0;
};

bool ends_with(const char* text, size_t length, const char* suffix, size_t* stem_length) {
  const size_t n = strlen(suffix);
  // "Port.dword" has length 10 and the suffix 6, which leaves a stem of 4. A file named just ".sz"
  // has no stem and is not a value.
  if (length <= n || strcmp(text + length - n, suffix) != 0) return false;
  *stem_length = length - n;
  return true;
}

// The value file for name in the key's directory; false when none.
bool find_value(const RegistryKey& key, const char* name, ValueFile* out, int* error) {
  const char* wanted = value_file_name(name);
  const size_t wanted_length = strlen(wanted);
  bool found = false;
  *error = for_each_entry(key.path, [&](const char* entry, bool is_dir) {
    if (is_dir) return false;
    const size_t length = strlen(entry);
    size_t stem = 0;
    uint32_t type = 0;
    // Only the last suffix is taken off: the string value "a.sz" lives in "a.sz.sz" and is not
    // confused with "a". Temporary files end in a number, so they match neither suffix.
    if (ends_with(entry, length, kStringSuffix, &stem)) {
      type = REGISTRY_SZ;
    } else if (ends_with(entry, length, kDwordSuffix, &stem)) {
      type = REGISTRY_DWORD;
    } else {
      return false;
    }
    if (!same_name(entry, stem, wanted, wanted_length)) return false;
    out->stem.assign(entry, stem);
    out->file = entry;
    out->type = type;
    found = true;
    return true;
  });
  return found;
}

bool read_whole(const std::string& path, std::string* bytes, int* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  bytes->clear();
  char block[4096];
  for (;;) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    bytes->append(block, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Reads decimal digits up to the first newline, the form registry_write_dword stores. A sign, a
// blank or any other character makes the whole text invalid.
bool parse_dword(const std::string& text, uint32_t* number) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c == '\n') break;
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow: it is at most 4294967295
    // before the next multiplication by ten. "4294967296" is refused at its last digit.
    if (value > UINT32_MAX) return false;
  }
  *number = static_cast<uint32_t>(value);
  return true;
}

// Writes bytes to a private temporary file in the key's directory and
// renames it over the value's file; a value of the other type goes.
uint32_t replace_value(const RegistryKey& key, const char* name, uint32_t type,
                       const std::string& bytes) {
  if (!valid_value_name(name)) return REGISTRY_BAD_NAME;
  ValueFile existing;
  int error = 0;
  const bool had = find_value(key, name, &existing, &error);
  // A key directory deleted since it was opened shows up here as ENOENT, so a write does not bring
  // the key back.
  if (error) return error_of(error);
  // With "Port" already stored, a write to "PORT" still goes to the stem "Port", which keeps two
  // spellings of one name from becoming two files.
  const std::string stem = had ? existing.stem : value_file_name(name);
  const std::string target = stem + (type == REGISTRY_SZ ? kStringSuffix : kDwordSuffix);
  // The process id keeps processes apart and the serial keeps threads and repeated writes apart,
  // as in "Port.dword.tmp.812.0". O_EXCL refuses a name that is already there.
  static std::atomic<unsigned> serial{0};
  const std::string temporary =
      key.path + "/" + target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial++);
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return error_of(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes no bytes is turned into EIO, as retrying it could loop without end.
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      close(fd);
      unlink(temporary.c_str());
      return error_of(error);
    }
    done += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    error = errno;
    unlink(temporary.c_str());
    return error_of(error);
  }
  // The rename comes after the sync, so that the value's name is not given to a file whose bytes
  // are still unwritten. It stays within one directory, and so on one file system, as rename
  // requires.
  if (rename(temporary.c_str(), (key.path + "/" + target).c_str()) != 0) {
    error = errno;
    unlink(temporary.c_str());
    return error_of(error);
  }
  // When the type changes, "Port.sz" goes only after "Port.dword" is in place, so the name has a
  // file throughout. With the type unchanged, the rename has already replaced the old file.
  if (had && existing.file != target) unlink((key.path + "/" + existing.file).c_str());
  return REGISTRY_OK;
}

const char* root_directory_name(RegistryRoot root) {
  return root == RegistryRoot::classes_root ? "HKCR" : "HKLM";
}

// The directory of the root, made when create; "" with *result set when it
// cannot be had.
std::string root_directory(RegistryRoot root, bool create, uint32_t* result) {
  std::string state;
  if (!state_root(&state)) {
    *result = error_of(errno);
    return "";
  }
  std::string path = state + "/registry";
  // The empty first part checks or makes the registry directory itself; the second pass does the
  // same for the root's directory inside it, which needs its parent to exist.
  for (const char* part : {"", root_directory_name(root)}) {
    if (*part) path += std::string("/") + part;
    struct stat status {};
    if (stat(path.c_str(), &status) == 0) {
      if (!S_ISDIR(status.st_mode)) {
        *result = REGISTRY_FAILED;
        return "";
      }
      continue;
    }
    // EEXIST counts as success because another process may make the directory between stat and
    // mkdir.
    if (!create || (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)) {
      *result = create ? error_of(errno) : REGISTRY_NOT_FOUND;
      return "";
    }
  }
  *result = REGISTRY_OK;
  return path;
}

}  // namespace

// key is written only on success. If a later part fails under create, the directories made for
// earlier parts remain.
uint32_t registry_open_key(RegistryRoot root, const char* subkey, bool create, RegistryKey* key) {
  std::vector<std::string> parts;
  if (!split_key(subkey, parts)) return REGISTRY_BAD_NAME;
  uint32_t result = REGISTRY_OK;
  std::string path = root_directory(root, create, &result);
  if (result != REGISTRY_OK) return result;
  for (const std::string& part : parts) {
    int error = 0;
    const std::string found = find_subkey(path, part, &error);
    if (error) return error_of(error);
    if (!found.empty()) {
      // The path takes the spelling found on disk: asking for "SOFT" when "Soft" exists continues
      // in "Soft".
      path += "/" + found;
      continue;
    }
    if (!create) return REGISTRY_NOT_FOUND;
    path += "/" + part;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return error_of(errno);
  }
  key->path = path;
  return REGISTRY_OK;
}

uint32_t registry_query_value(const RegistryKey& key, const char* name, uint32_t* type,
                              std::string* data, size_t max_bytes) {
  data->clear();
  if (!valid_value_name(name)) return REGISTRY_BAD_NAME;
  ValueFile value;
  int error = 0;
  // find_value returns false both for no match and for a failed walk; a nonzero error tells them
  // apart.
  if (!find_value(key, name, &value, &error)) return error ? error_of(error) : REGISTRY_NOT_FOUND;
  std::string bytes;
  if (!read_whole(key.path + "/" + value.file, &bytes, &error)) return error_of(error);
  *type = value.type;
  if (value.type == REGISTRY_DWORD) {
    uint32_t number = 0;
    if (!parse_dword(bytes, &number)) return REGISTRY_FAILED;
    // The stored decimal text becomes four bytes, lowest first: 258 gives 2, 1, 0, 0.
    bytes.assign(4, '\0');
    for (int i = 0; i < 4; ++i)
      bytes[static_cast<size_t>(i)] = static_cast<char>(number >> (8 * i));
  }
  // The NUL is counted but not added to data: "abc" needs a max_bytes of 4, though data then holds
  // 3 bytes.
  const size_t size = bytes.size() + (value.type == REGISTRY_SZ ? 1 : 0);
  if (size > max_bytes) return REGISTRY_MORE_DATA;
  *data = std::move(bytes);
  return REGISTRY_OK;
}

uint32_t registry_read_string(const RegistryKey& key, const char* name, std::string* text) {
  uint32_t type = 0;
  std::string data;
  const uint32_t result = registry_query_value(key, name, &type, &data);
  if (result != REGISTRY_OK) return result;
  if (type != REGISTRY_SZ) return REGISTRY_NOT_FOUND;
  *text = std::move(data);
  return REGISTRY_OK;
}

uint32_t registry_read_dword(const RegistryKey& key, const char* name, uint32_t* number) {
  uint32_t type = 0;
  std::string data;
  const uint32_t result = registry_query_value(key, name, &type, &data);
  if (result != REGISTRY_OK) return result;
  if (type != REGISTRY_DWORD) return REGISTRY_NOT_FOUND;
  uint32_t value = 0;
  // Starts at the highest byte to undo the little-endian order: 2, 1, 0, 0 gives 0, 0, 1 and then
  // 1 * 256 + 2 = 258. A dword from registry_query_value has exactly four bytes, so the indexes
  // are in range.
  for (int i = 3; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(data[static_cast<size_t>(i)]);
  *number = value;
  return REGISTRY_OK;
}

uint32_t registry_write_string(const RegistryKey& key, const char* name, const char* text) {
  return replace_value(key, name, REGISTRY_SZ, text ? text : "");
}

uint32_t registry_write_dword(const RegistryKey& key, const char* name, uint32_t number) {
  return replace_value(key, name, REGISTRY_DWORD, std::to_string(number) + "\n");
}

uint32_t registry_delete_value(const RegistryKey& key, const char* name) {
  if (!valid_value_name(name)) return REGISTRY_BAD_NAME;
  ValueFile value;
  int error = 0;
  if (!find_value(key, name, &value, &error)) return error ? error_of(error) : REGISTRY_NOT_FOUND;
  if (unlink((key.path + "/" + value.file).c_str()) != 0) return error_of(errno);
  return REGISTRY_OK;
}

uint32_t registry_delete_key(RegistryRoot root, const char* subkey) {
  std::vector<std::string> parts;
  if (!split_key(subkey, parts)) return REGISTRY_BAD_NAME;
  // A subkey made only of separators also splits into no parts and is refused here.
  if (parts.empty()) return REGISTRY_ACCESS_DENIED;  // never the root itself
  RegistryKey key;
  const uint32_t result = registry_open_key(root, subkey, false, &key);
  if (result != REGISTRY_OK) return result;
  std::vector<std::string> files;
  bool has_subkey = false;
  const int error = for_each_entry(key.path, [&](const char* entry, bool is_dir) {
    if (is_dir) {
      has_subkey = true;
      return true;
    }
    files.emplace_back(entry);
    return false;
  });
  if (error) return error_of(error);
  // Decided before the first unlink, so a refused deletion leaves the key's values untouched.
  if (has_subkey) return REGISTRY_ACCESS_DENIED;
  // The list holds every regular file in the directory, including a leftover temporary one, since
  // rmdir needs the directory empty.
  for (const std::string& file : files) unlink((key.path + "/" + file).c_str());
  // An entry added since the walk makes rmdir fail, which error_of reports as REGISTRY_FAILED; the
  // listed files are not restored.
  if (rmdir(key.path.c_str()) != 0) return error_of(errno);
  return REGISTRY_OK;
}

}  // namespace quarlo_platform
