// Env: the environment variables meant for a child process or a job.
//
// Filled from the running process, another Env, a Windows environment
// block, an array of name=value texts, V1 or V2 texts, or a job record, and
// written out as V1 or V2 text, record attributes, a text array or a block.
//   V1       name=value entries separated by one delimiter character ('|'
//            unless a record's "EnvDelim" or the caller says otherwise) or a
//            newline; nothing can be quoted.
//   V2 raw   the entries in the V2 raw argument syntax (quarlo_arglist.h).
//   V2 quoted the V2 raw text between double quotes, inner ones doubled.
//   V1-or-V2 raw: V1 when every entry fits, else a space and V2 raw.
// Job records carry "Environment" (V2 raw), "Env" (V1) and "EnvDelim".
//
// Names are case-sensitive in the table. The block for process creation
// holds one spelling per name ignoring case, the one set last, in the order
// of names compared in upper case.
//
// The names come from texts other hosts send (job records, the record
// language's envV1ToV2 and mergeEnvironment), so the table hashes them under
// the process's secret key: names built to share one chain spread instead.
// The V1 and V2 texts and the text array follow the table, so the order of
// their entries differs from one process to the next; only the block's
// order is fixed.
#pragma once

#include <set>
#include <string>

#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/strings/MyString.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class VersionStamp;

// The value of a variable given by name alone with "$$" in it, to be
// resolved later: the bytes 1 to 6.
extern const char ENV_NO_VALUE_MARKER[];

// Order of the names in the Windows block: bytes compared in upper case, a
// proper prefix first.
struct env_name_less {
  bool operator()(const std::string& a, const std::string& b) const;
};

class Env {
 public:
  Env();
  virtual ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  void Clear();
  int Count() const;

  bool SetEnv(const MyString& var, const MyString& val);
  bool SetEnv(const char* var, const char* val);
  // "name=value", or a name holding "$$" alone.
  bool SetEnvFromAssignment(const char* nameValueExpr, MyString* error_msg);
  bool GetEnv(const MyString& var, MyString& val) const;
  bool DeleteEnv(const std::string& name);

  void ImportProcessEnvironment();
  void AddFromEnv(const Env& other);
  bool AddFromBlock(const char* block);
  bool AddFromArray(const char* const* array);
  // Splits at delim ('|' when 0) and at newlines.
  bool AddFromV1(const char* delimitedString, MyString* error_msg, char delim = '|');
  bool AddFromV2(const char* delimitedString, MyString* error_msg);
  bool AddFromV2Quoted(const char* delimitedString, MyString* error_msg);
  bool AddFromV1RawOrV2Quoted(const char* delimitedString, MyString* error_msg);
  bool AddFromV1OrV2Raw(const char* delimitedString, MyString* error_msg);
  // "Environment" when it is a string, else "Env" split at the record's
  // "EnvDelim".
  bool AddFromJovalin(const jovalin::Jovalin* ad, MyString* error_msg);

  bool ToV1RawString(MyString* result, MyString* error_msg, char delim = 0) const;
  bool ToV2RawString(MyString* result, MyString* error_msg, bool mark_v2) const;
  bool ToV2RawString(MyString* result) const;
  bool ToV2QuotedString(MyString* result, MyString* error_msg) const;
  bool ToV1RawOrV2QuotedString(MyString* result, MyString* error_msg) const;
  bool ToV1OrV2RawString(MyString* result, MyString* error_msg, char delim = 0) const;
  bool ToV1OrV2RawStringFromJovalin(const jovalin::Jovalin* ad, MyString* result,
                                    MyString* error_msg);
  // malloc'd name=value texts, NULL last; the caller frees each and the array.
  char** ToStringArray() const;
  // name=value NUL ... NUL; released with delete[].
  char* ToWindowsBlock() const;

  // Stores the environment in the record in the syntax the peer reads; a
  // peer older than 6.7.15 gets V1 in "Env" only. When V1 cannot carry the
  // variables for such a peer the record stays as it was and the call fails.
  bool InsertIntoJovalin(jovalin::Jovalin* ad, MyString* error_msg, const char* opsys = nullptr,
                         const VersionStamp* peer_version = nullptr) const;

  bool InputWasV1() const { return input_was_v1_; }
  // The most variables one bucket of the table holds.
  int LongestChain() const { return _envTable->longestChain(); }

 protected:
  // Asked for each variable of the running process on import.
  virtual bool AcceptImportedVariable(const MyString& var, const MyString& val);

 private:
  void write_v1_entry(const MyString& var, const MyString& val, char delim, MyString* result) const;

  HashTable<MyString, MyString>* _envTable;
  bool input_was_v1_ = false;
  std::set<std::string, env_name_less> name_order_;
};

// '|' for NULL or an opsys starting with "WIN", else ';'.
char env_delimiter_for_opsys(const char* opsys);
bool is_safe_env_v1_value(const char* str, char delim = 0);
bool is_safe_env_v2_value(const char* str);

}  // namespace quarlo
