// A session key expanded for a feedback cipher (Blowfish or triple DES).
//
// Expanding a Blowfish key costs some five hundred block encryptions, far
// more than a datagram's own bytes: a session key keeps its expansion
// (CryptKey::schedule_for) and every cipher state made from the key reads
// it. The expansion never changes once made, so states share it; its bytes
// are zeroed when the last one lets go.
#pragma once

#include <memory>

namespace quarlo {

class CryptKey;

class KeySchedule {
 public:
  // The key expanded for protocol: a Blowfish key of one byte or more, or a
  // triple-DES key of any length fitted to 24 bytes. Null for an empty
  // Blowfish key or another protocol; an empty triple-DES key is a
  // programming error.
  static std::shared_ptr<const KeySchedule> expand(int protocol, const CryptKey& key);

  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  ~KeySchedule();

  int protocol() const { return protocol_; }
  // BF_KEY, or three DES_key_schedule in a row.
  const void* bytes() const { return bytes_; }
  int length() const { return length_; }

 private:
  KeySchedule(int protocol, int length);

  int protocol_;
  int length_;
  unsigned char* bytes_;
};

}  // namespace quarlo
