// Signing keys: their files, reading them, the cached list of key names,
// and the collector's pool key.
#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "quarlo_io/auth/tokens/token_directory.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// Ties a key id to a file and that file to usable key bytes. Reading a key and testing for one
// outside the cached list both go through token_signing_key_path, so its id rules hold for both.
// One process-wide cache holds the listed names: list_token_signing_keys fills it and
// has_token_signing_key looks there before it tries the file. In a collector, ensurePoolSigningKey
// puts the scrambled pool file in place, which getTokenSigningKey later unscrambles and doubles.
const char kTokenHkdfConstant[8] = {'t', 'o', 'l', 'v', 'e', 'x', 'a', 'r'};

namespace {

constexpr int kReadable = 4;
constexpr size_t kPoolKeyBytes = 64;

// Made on first use: the security policy may ask for the key names while
// other files' static objects are still being constructed.
TokenKeyNameCache& key_names() {
  static TokenKeyNameCache* cache = new TokenKeyNameCache;  // lives until exit
  return *cache;
}

bool is_pool_key_id(const std::string& key_id) {
  // Searching backwards from position 0 can match only at the start, so "quarlo_pool@host" is a
  // pool id and "my_quarlo_pool@host" is not. An empty id counts as the pool key, so it never
  // reaches the file name check.
  return key_id.empty() || key_id == "POOL" || key_id.rfind("quarlo_pool@", 0) == 0;
}

// A named key is one file of the key directory, never a path out of it
// (nor a name that a NUL would cut short into another one).
bool is_plain_file_name(const std::string& name) {
  // The length 3 is spelled out because a string built from the bare literal would end at the NUL
  // and leave that character out of the forbidden set.
  return name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// A null err is allowed and drops the entry. Both texts are passed on even when the format uses
// fewer; printf-style formatting ignores the rest.
void push(ErrorStack* err, const char* tag, const char* format, const char* a = "",
          const char* b = "") {
  if (err) err->pushEntryf(tag, 1, format, a, b);
}

bool readable_as_root(const std::string& path) {
  ScopedPrivSwitch restore;
  set_priv_here(PRIV_ROOT);
  return quarlo_platform::check_effective_access(path.c_str(), kReadable) == 0;
}

// Holds a secret read from a file and wipes it when done.
struct SecretBuffer {
  void* data = nullptr;
  size_t size = 0;
  // The buffer must come from malloc, since it is released with free. Wiping comes first, because
  // freed memory keeps its contents.
  ~SecretBuffer() {
    if (data) OPENSSL_cleanse(data, size);
    free(data);
  }
};

}  // namespace

bool token_signing_key_path(const std::string& key_id, std::string& path, ErrorStack* err,
                            bool* is_pool) {
  path.clear();
  const bool pool = is_pool_key_id(key_id);
  if (pool) {
    // The path was emptied above, so an empty path here means that no pool file is configured.
    config_string_into("SEC_TOKEN_POOL_SIGNING_KEY_FILE", path);
    if (path.empty()) {
      push(err, "TOKEN", "No master pool token key setup in SEC_TOKEN_POOL_SIGNING_KEY_FILE");
      return false;
    }
  } else {
    if (!is_plain_file_name(key_id)) {
      push(err, "TOKEN", "Token signing key id '%s' is not a plain file name", key_id.c_str());
      return false;
    }
    OwnedCString directory(config_string("SEC_PASSWORD_DIRECTORY"));
    if (!directory) {
      push(err, "TOKEN", "SEC_PASSWORD_DIRECTORY is undefined");
      return false;
    }
    join_path_std(directory.get(), key_id.c_str(), path);
  }
  // Written only on success; after a failure the caller's flag keeps its earlier value.
  if (is_pool) *is_pool = pool;
  return true;
}

bool getTokenSigningKey(const std::string& key_id, std::string& contents, ErrorStack* err) {
  // The caller's string may still hold an earlier key, and clear() alone would leave its bytes in
  // memory. From here on, a failed call leaves contents empty.
  OPENSSL_cleanse(contents.data(), contents.size());
  contents.clear();
  std::string path;
  bool pool = false;
  if (!token_signing_key_path(key_id, path, err, &pool)) return false;
  // Only the pool key can be in password mode; for a named key the setting is not even looked up.
  const bool password_mode = pool && config_bool("SEC_TOKEN_POOL_SIGNING_KEY_IS_PASSWORD", false);
  dprintf(D_SECURITY, "getTokenSigningKey(): for id=%s, pool=%d v84mode=%d reading %s\n",
          key_id.c_str(), pool, password_mode, path.c_str());

  SecretBuffer stored;
  if (!read_secure_file(path.c_str(), &stored.data, &stored.size, true)) {
    push(err, "TOKEN", "Failed to read file %s securely.", path.c_str());
    static RepeatedLine key_unread{1000, kPeerLineBurst};
    dprintf_repeated(key_unread, D_ALWAYS, "getTokenSigningKey(): read_secure_file(%s) failed!\n",
                     path.c_str());
    return false;
  }
  char* bytes = static_cast<char*>(stored.data);
  // Unscrambled in place, so no further copy needs wiping: the destructor of stored clears these
  // bytes on each return below.
  scramble_bytes(bytes, bytes, stored.size);
  size_t length = stored.size;
  if (password_mode) {
    // A pool password file serves as the key: its text ends at the first NUL.
    length = strnlen(bytes, stored.size);
    if (length < stored.size) {
      dprintf(D_ALWAYS,
              "WARNING: pool signing key truncated from %d to %d bytes because of internal NUL "
              "characters\n",
              static_cast<int>(stored.size), static_cast<int>(length));
    }
  }
  // An empty key would sign every token with a key anyone can compute.
  if (length == 0) {
    push(err, "TOKEN", "Token signing key file %s is empty.", path.c_str());
    static RepeatedLine key_empty{1000, kPeerLineBurst};
    dprintf_repeated(key_empty, D_ALWAYS, "getTokenSigningKey(): key file %s is empty!\n",
                     path.c_str());
    return false;
  }
  // Reserving the final size first keeps the append from reallocating, which would leave an
  // unwiped copy of the key in freed memory. A 64-byte pool key needs 128 bytes here, a named key
  // of 64 just 64.
  contents.reserve(pool ? 2 * length : length);
  contents.assign(bytes, length);
  if (pool) contents.append(bytes, length);
  return true;
}

const TokenKeyNameCache& list_token_signing_keys(ErrorStack* err) {
  TokenKeyNameCache& cache = key_names();
  const int64_t now = quarlo_platform::wall_clock_seconds();
  const int refresh = config_int("SEC_TOKEN_POOL_SIGNING_DIR_REFRESH_TIME", 0);
  // With a refresh time of 60 and a scan at 1000, a call at 1059 gets the cached list and one at
  // 1060 scans again. The default of 0 scans on each call as long as the clock does not step back.
  if (cache.last_refresh != 0 && now - cache.last_refresh < refresh) {
    return cache;
  }
  // Stamped before the scan, so an attempt that stops at a bad exclude pattern counts too: the old
  // names stay, and the next attempt waits for the refresh time.
  cache.last_refresh = now;

  std::string pool_file;
  config_string_into("SEC_TOKEN_POOL_SIGNING_KEY_FILE", pool_file);
  OwnedCString directory(config_string("SEC_PASSWORD_DIRECTORY"));
  Regex exclude;
  bool excluding = false;
  std::string why;
  if (directory && !compile_token_exclude_pattern(exclude, &excluding, why)) {
    push(err, "TOKEN", "%s", why.c_str());
    return cache;
  }

  // The set gives the sorted order and drops duplicates: a directory file called POOL and the pool
  // key share one entry.
  std::set<std::string> names;
  {
    ScopedPrivSwitch restore;
    set_priv_here(PRIV_ROOT);
    if (!pool_file.empty() &&
        quarlo_platform::check_effective_access(pool_file.c_str(), kReadable) == 0) {
      names.insert("POOL");
    }
    if (directory) {
      quarlo_platform::DirectoryListing probe;
      if (!probe.open(directory.get())) {
        // Saved at once, because the calls that build the message may change errno. A directory
        // that cannot be opened does not end the listing: the pool key found above is still
        // published.
        const int error = errno;
        if (err) {
          err->pushEntryf("CRED", 1, "Cannot open %s: %s (errno=%d)", directory.get(),
                          strerror(error), error);
        }
      } else {
        probe.close();
        Directory dir(directory.get());
        while (const char* name = dir.Next()) {
          if (dir.IsDirectory()) continue;
          if (excluding && exclude.matchText(MyString(name), nullptr)) {
            dprintf(D_SECURITY | D_VERBOSE,
                    "Skipping TOKEN key file based on LOCAL_CONFIG_DIR_EXCLUDE_REGEXP: '%s'\n",
                    name);
            continue;
          }
          if (quarlo_platform::check_effective_access(dir.GetFullPath(), kReadable) == 0) {
            names.insert(name);
          }
        }
      }
    }
  }
  // Replaced only after the scan is over, so the early return above leaves the former list whole.
  cache.names.clear();
  for (const std::string& name : names) {
    if (!cache.names.empty()) cache.names += ", ";
    cache.names += name;
  }
  return cache;
}

void reset_signing_key_cache() {
  TokenKeyNameCache& cache = key_names();
  cache.names.clear();
  // Zero is what gets past the refresh test; with the names cleared alone, an empty list would be
  // served until the refresh time ran out.
  cache.last_refresh = 0;
}

void reset_token_utils_for_tests() { reset_signing_key_cache(); }

bool has_token_signing_key(const std::string& key_id, ErrorStack* err) {
  if (!key_names().names.empty()) {
    const std::string& text = key_names().names;
    size_t start = 0;
    while (start < text.size()) {
      // Splits at a comma or a blank, so "A, POOL" yields "A", an empty piece between the two
      // separators, which is skipped, and "POOL".
      const size_t end = text.find_first_of(", ", start);
      const size_t stop = end == std::string::npos ? text.size() : end;
      if (stop > start && text.compare(start, stop - start, key_id) == 0) return true;
      start = stop + 1;
    }
  }
  // Absence from the list is not final. An empty id or "quarlo_pool@host" does not match the entry
  // "POOL", yet its file may be readable.
  std::string path;
  if (!token_signing_key_path(key_id, path, err)) return false;
  return readable_as_root(path);
}

void ensurePoolSigningKey() {
  if (my_subsystem_type() != SUBSYSTEM_TYPE_COLLECTOR) return;
  std::string path;
  if (!config_string_into("SEC_TOKEN_POOL_SIGNING_KEY_FILE", path)) return;

  ScopedPrivSwitch restore;
  set_priv_here(PRIV_ROOT);
  // Once a key has bytes it stays; an empty file is a key that never came
  // to be and is replaced.
  quarlo_platform::FileStat status{};
  const bool exists = quarlo_platform::stat_path(path.c_str(), &status) == 0;
  if (exists && status.size > 0) return;

  unsigned char key[kPoolKeyBytes];
  if (!crypt_random_bytes(key, sizeof key)) {
    dprintf(D_ALWAYS, "WARNING: Failed to create a POOL token signing keyin file %s\n",
            path.c_str());
    return;
  }
  // The key is written whole beside its place and then linked in, so no
  // reader ever sees a partial or empty key.
  std::string temporary = path + ".";
  // The random suffix keeps processes that start together from writing the same temporary file. It
  // may be null, in which case the fixed "new" is used.
  char* suffix = crypt_random_hex_key(8);
  temporary += suffix ? suffix : "new";
  free(suffix);
  bool created = write_scrambled_secure_file(temporary.c_str(), key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  if (created) {
    // Refusing to replace settles a race between processes: the first key in place wins. Only an
    // empty file found there is overwritten, by the plain rename below.
    if (quarlo_platform::rename_file_no_replace(temporary.c_str(), path.c_str()) != 0) {
      created = false;
      quarlo_platform::FileStat now{};
      // errno is tested first, before stat_path can change it.
      if (errno == EEXIST && quarlo_platform::stat_path(path.c_str(), &now) == 0 && now.size == 0) {
        created = quarlo_platform::rename_file(temporary.c_str(), path.c_str()) == 0;
      }
    }
  }
  // Done after failures too, so that no spare copy of the key stays beside the real file.
  quarlo_platform::remove_file(temporary.c_str());
  if (created) {
    dprintf(D_ALWAYS, "Created a POOL token signing key in file %s\n", path.c_str());
  } else {
    quarlo_platform::FileStat now{};
    // Another process may have put a key in place first: that is a success too.
    if (quarlo_platform::stat_path(path.c_str(), &now) == 0 && now.size > 0) return;
    dprintf(D_ALWAYS, "WARNING: Failed to create a POOL token signing keyin file %s\n",
            path.c_str());
  }
}

}  // namespace quarlo
