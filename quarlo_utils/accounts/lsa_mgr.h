// The stored-password store: the passwords of local accounts, kept so that
// a daemon can log on as those users without asking anybody.
//
// Every record lives in one LSA private data key, sealed as protected
// data. The clear text is UTF-16: a line feed, then per record the login,
// "|", the password and a line feed. Logins match without regard to case.
// Each public operation loads what it needs; changes load, edit and store
// under the key's exclusive lock, so writers in different processes keep
// each other's records.
#pragma once

#include <cstddef>
#include <string>

namespace quarlo {

class lsa_mgr {
 public:
  // Sealed values above this size are refused, never cut.
  static constexpr size_t kMaxStoredBytes = 65535;

  lsa_mgr() = default;
  ~lsa_mgr();
  lsa_mgr(const lsa_mgr&) = delete;
  lsa_mgr& operator=(const lsa_mgr&) = delete;

  // True when the store holds the record afterwards; a record of the same
  // login (in any letter case) is replaced.
  bool storePassword(const char16_t* login, const char16_t* password);
  // A new copy of the login's password (free with delete[]), or null.
  char16_t* lookupPassword(const char16_t* login);
  bool isStored(const char16_t* login);
  // True when a record was removed and the store written.
  bool removePassword(const char16_t* login);
  bool loadDataFromRegistry();
  // Seals and stores text (length in bytes, without a terminator).
  bool storeDataToRegistry(const char16_t* text, size_t bytes);
  bool clearAll();
  void printAll();
  void extractDataString();

 private:
  void freeData();
  // Position of the login's record (its leading line feed) in text_, or npos.
  size_t findRecord(const char16_t* login) const;
  // Cuts the record found at `at` out of a copy of the clear text.
  static void cutRecord(std::u16string* text, size_t at);

  std::string* data_ = nullptr;  // the retrieved bytes, then their clear form
  char16_t* text_ = nullptr;     // NUL-terminated copy of the clear text
  bool no_store_ = false;        // the last load found no store at all
};

// The administrator's dialogue on standard input and output; returns 0.
int lsa_console_menu();

}  // namespace quarlo
