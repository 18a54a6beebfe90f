/*
 * Holds built TLS contexts in one process-wide map and makes the fingerprints that tell whether an
 * entry still fits its files. A caller gathers a fingerprint with add_file and add_directory,
 * tries find, and after a miss builds a context and passes it to keep. The map owns one reference
 * per entry and find adds one for its caller, so dropping an entry does not disturb
 * authentications still using the context. One mutex guards the map and counters; files are read
 * and hashed outside it.
 */
#include "quarlo_io/auth/ssl/tls_context_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/files/files.h"

namespace quarlo {

namespace {

// Distinct settings a process uses are few; past this many the oldest go.
constexpr size_t kMostContexts = 16;

// Owns one reference to context, released wherever the entry is removed. used is the store's
// running counter at the last keep or find, so the smallest value marks the entry unused longest.
struct Kept {
  std::string fingerprint;
  SSL_CTX* context = nullptr;
  unsigned long long used = 0;
};

struct Contexts {
  std::mutex lock;
  std::map<std::string, Kept> by_settings;
  unsigned long long uses = 0;
  int builds = 0;
};

// Never destroyed: a context may be asked for during static destruction.
Contexts& contexts() {
  static Contexts* const store = new Contexts;
  return *store;
}

// Removes the least recently used entry, not the first built. The caller holds the lock and makes
// sure the map is not empty, as the iterator is used unchecked.
void drop_oldest(Contexts& store) {
  auto oldest =
      std::min_element(store.by_settings.begin(), store.by_settings.end(),
                       [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
  SSL_CTX_free(oldest->second.context);
  store.by_settings.erase(oldest);
}

}  // namespace

bool TlsContextCache::add_file(const std::string& path, std::string& fingerprint) {
  const int fd = quarlo_platform::open_regular_file_to_read(path.c_str());
  if (fd < 0) return false;
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  bool ok = digest && EVP_DigestInit_ex(digest, EVP_sha256(), nullptr) == 1;
  unsigned char block[16384];
  // Reading ends at 0 bytes. An interrupted read leaves ok true and is tried again; another error
  // clears ok and ends the loop.
  for (int64_t n; ok && (n = quarlo_platform::read_descriptor(fd, block, sizeof block)) != 0;) {
    if (n < 0) {
      ok = errno == EINTR;
      continue;
    }
    ok = EVP_DigestUpdate(digest, block, static_cast<size_t>(n)) == 1;
  }
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(digest, value, &length) == 1;
  EVP_MD_CTX_free(digest);
  quarlo_platform::close_descriptor(fd);
  // The key file's bytes passed through here.
  OPENSSL_cleanse(block, sizeof block);
  if (!ok) return false;
  // Appended after the whole file was read, so a failure leaves fingerprint as it was.
  fingerprint += path;
  fingerprint += '\0';
  fingerprint.append(reinterpret_cast<const char*>(value), length);
  return true;
}

bool TlsContextCache::add_directory(const std::string& path, std::string& fingerprint) {
  quarlo_platform::DirectoryListing listing;
  if (!listing.open(path.c_str())) return false;
  std::vector<std::string> entries;
  quarlo_platform::DirectoryEntry listed;
  while (listing.next(&listed)) {
    // What a link in the directory points at is what the context reads.
    quarlo_platform::FileStat status{};
    // An entry that cannot be examined, such as a dangling link, is left out instead of failing
    // the directory.
    if (quarlo_platform::stat_path((path + '/' + listed.name).c_str(), &status) != 0) continue;
    entries.push_back(listed.name + '\0' + std::to_string(status.size) + ':' +
                      std::to_string(status.modification_time) + ':' +
                      std::to_string(status.change_time) + ':' + std::to_string(status.inode));
  }
  // Listing order is not fixed; unsorted, an unchanged directory could give a different
  // fingerprint.
  std::sort(entries.begin(), entries.end());
  fingerprint += path;
  for (const std::string& entry : entries) fingerprint += '\n' + entry;
  fingerprint += '\0';
  return true;
}

SSL_CTX* TlsContextCache::find(const std::string& settings, const std::string& fingerprint) {
  Contexts& store = contexts();
  const std::lock_guard<std::mutex> guard(store.lock);
  const auto found = store.by_settings.find(settings);
  // An outdated entry stays until keep replaces it.
  if (found == store.by_settings.end() || found->second.fingerprint != fingerprint) return nullptr;
  // Done under the lock, so another thread cannot drop the last reference between lookup and use.
  if (SSL_CTX_up_ref(found->second.context) != 1) return nullptr;
  found->second.used = ++store.uses;
  return found->second.context;
}

void TlsContextCache::keep(const std::string& settings, const std::string& fingerprint,
                           SSL_CTX* context) {
  if (!context || SSL_CTX_up_ref(context) != 1) return;
  Contexts& store = contexts();
  const std::lock_guard<std::mutex> guard(store.lock);
  ++store.builds;
  auto found = store.by_settings.find(settings);
  // Also the case when two threads built for the same settings: the later context stays. Replacing
  // does not grow the map, so just a new key at 16 entries pushes one out.
  if (found != store.by_settings.end()) {
    SSL_CTX_free(found->second.context);
    store.by_settings.erase(found);
  } else if (store.by_settings.size() >= kMostContexts) {
    drop_oldest(store);
  }
  store.by_settings[settings] = Kept{fingerprint, context, ++store.uses};
}

void TlsContextCache::clear() {
  Contexts& store = contexts();
  const std::lock_guard<std::mutex> guard(store.lock);
  for (auto& [settings, kept] : store.by_settings) SSL_CTX_free(kept.context);
  // The uses counter runs on; only builds starts again from 0.
  store.by_settings.clear();
  store.builds = 0;
}

int TlsContextCache::builds() {
  Contexts& store = contexts();
  const std::lock_guard<std::mutex> guard(store.lock);
  return store.builds;
}

}  // namespace quarlo
