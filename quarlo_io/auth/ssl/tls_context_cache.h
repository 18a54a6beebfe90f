// TLS contexts kept from one SSL authentication to the next.
//
// Building a context reads and decodes the certificate, the key and the
// authorities' certificates: the larger part of a client's authentication.
// A built context is kept per set of settings (role, files, cipher list,
// proxy flag) together with a fingerprint of the files it was built from,
// and handed out again while the fingerprint is unchanged; a file that was
// replaced, rewritten or removed makes the next authentication build anew.
// Any thread may use the cache.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace quarlo {

class TlsContextCache {
 public:
  // Adds to fingerprint what a context read from a file: its contents
  // (certificate, key or authority file; a few kilobytes to hash, where
  // decoding them costs far more). False when it cannot be read: a context
  // built then is never kept.
  static bool add_file(const std::string& path, std::string& fingerprint);
  // Adds an authority directory: the name, size, modification time and
  // inode of each entry (the certificates in it are read when a check
  // needs them). False when it cannot be listed.
  static bool add_directory(const std::string& path, std::string& fingerprint);

  // The context kept for the settings when it was built from files with
  // this fingerprint, with a reference for the caller (who frees it);
  // null otherwise.
  static SSL_CTX* find(const std::string& settings, const std::string& fingerprint);
  // Keeps context (taking a reference of its own) for later finds,
  // replacing what the settings had.
  static void keep(const std::string& settings, const std::string& fingerprint, SSL_CTX* context);
  // Drops every kept context (tests, and a process that reconfigures).
  static void clear();
  // How many contexts have been built and kept since the last clear.
  static int builds();
};

}  // namespace quarlo
