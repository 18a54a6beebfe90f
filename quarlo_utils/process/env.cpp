/*
 * Keeps a set of environment variables and converts it to and from V1 and V2 texts, job records,
 * string arrays and Windows blocks. The text readers cut their input into entries and hand them to
 * SetEnvFromAssignment, which ends in SetEnv; that keeps two containers in step, the hash table
 * with the values and name_order_ with the spellings for the block. The V1, V2 and array writers
 * walk the table, while ToWindowsBlock follows name_order_. The table carries its own iteration
 * cursor, so even const writers move shared state and two walks over one object must not overlap.
 */
#include "quarlo_utils/process/env.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

const char ENV_NO_VALUE_MARKER[] = "\x01\x02\x03\x04\x05\x06";

namespace {

// Compares contents, so a variable explicitly set to these six bytes also counts as having no
// value.
bool is_no_value(const MyString& value) { return value == ENV_NO_VALUE_MARKER; }

// The oldest peer that reads "Environment".
bool peer_understands_v2(const VersionStamp* peer) { return peer->isAtLeast(6, 7, 15); }

// The entries in the table's order, as name=value (or the name alone).
std::vector<MyString> entries_of(HashTable<MyString, MyString>* table) {
  std::vector<MyString> entries;
  table->startIterations();
  const MyString* var = nullptr;
  MyString* val = nullptr;
  while (table->iterateRefs(var, val)) {
    MyString entry = *var;
    // A name such as "$$(X)" goes out without '=', and SetEnvFromAssignment turns that bare form
    // back into the marker.
    if (!is_no_value(*val)) {
      entry += '=';
      entry += *val;
    }
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

// "Path" and "PATH" are equivalent here, and "A" sorts before "AB". Upper case matters for the
// characters between the two alphabets: "AB" precedes "a_" because 'B' (0x42) is below '_' (0x5F),
// whereas lower case would reverse them.
bool env_name_less::operator()(const std::string& a, const std::string& b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // toupper is undefined for negative values other than EOF, which a plain char above 0x7F can
    // be; hence the cast.
    const int ca = std::toupper(static_cast<unsigned char>(a[i]));
    const int cb = std::toupper(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb;
  }
  return a.size() < b.size();
}

Env::Env() {
  _envTable = new HashTable<MyString, MyString>(hash_mystring_keyed);
  ASSERT(_envTable);
}

Env::~Env() { delete _envTable; }

void Env::Clear() {
  _envTable->clear();
  name_order_.clear();
}

int Env::Count() const { return _envTable->getNumElements(); }

// Fails for an empty name alone. Setting "Path" and then "PATH" leaves two variables in the table
// but just "PATH" in name_order_, so the block shows the later one.
bool Env::SetEnv(const MyString& var, const MyString& val) {
  if (var.isEmpty()) return false;
  _envTable->insert(var, val, true);
  // One spelling per name ignoring case: the set's order treats case
  // variants as equal, so erasing by this name removes them all.
  name_order_.erase(var.toStdString());
  // std::set::insert keeps an equivalent element that is already there, so without the erase
  // before it the older spelling would stay.
  name_order_.insert(var.toStdString());
  return true;
}

// A null name becomes an empty one and fails; a null value is stored as an empty text.
bool Env::SetEnv(const char* var, const char* val) {
  return SetEnv(MyString(var ? var : ""), MyString(val ? val : ""));
}

// Cuts at the first '=', so "A=b=c" gives A the value "b=c" and "A=" gives it an empty one. A null
// or empty text fails without a message; "=x" and "A" fail with one when error_msg is given.
bool Env::SetEnvFromAssignment(const char* nameValueExpr, MyString* error_msg) {
  if (nameValueExpr == nullptr || nameValueExpr[0] == '\0') return false;
  const std::string expr = nameValueExpr;
  const size_t equals = expr.find('=');
  // Applies without '=' only: "A=$$(X)" is an ordinary assignment whose value is "$$(X)".
  if (equals == std::string::npos && expr.find("$$") != std::string::npos) {
    return SetEnv(MyString(expr), MyString(ENV_NO_VALUE_MARKER));
  }
  if (equals != std::string::npos && equals > 0) {
    return SetEnv(MyString(expr.substr(0, equals)), MyString(expr.substr(equals + 1)));
  }
  if (error_msg) {
    MyString msg;
    if (equals == 0) {
      msg.assignFormatted("ERROR: missing variable in '%s'.", nameValueExpr);
    } else {
      msg.assignFormatted("ERROR: Missing '=' after environment variable '%s'.", nameValueExpr);
    }
    append_error_message(msg.c_str(), error_msg);
  }
  return false;
}

// A variable held by name alone is found as well, and val then receives the marker bytes.
bool Env::GetEnv(const MyString& var, MyString& val) const {
  return _envTable->findValue(var, val) == 0;
}

bool Env::DeleteEnv(const std::string& name) {
  if (name.empty()) return false;
  const bool removed = _envTable->remove(MyString(name)) == 0;
  name_order_.erase(name);
  return removed;
}

bool Env::AcceptImportedVariable(const MyString&, const MyString&) { return true; }

void Env::ImportProcessEnvironment() {
  char** environment = process_environ();
  if (environment == nullptr) return;
  for (char** p = environment; *p; ++p) {
    const char* entry = *p;
    const char* equals = std::strchr(entry, '=');
    // Entries without a name (or without '=') are not variables.
    if (equals == nullptr || equals == entry) continue;
    const MyString var(std::string(entry, static_cast<size_t>(equals - entry)));
    // Later '=' characters belong to the value, as in SetEnvFromAssignment.
    const MyString val(equals + 1);
    // A subclass can refuse a variable here; whatever this object already held under that name
    // then stays.
    if (AcceptImportedVariable(var, val)) {
      // Cannot fail: SetEnv refuses just the empty name, which the test above has ruled out.
      const bool ret = SetEnv(var, val);
      ASSERT(ret);
    }
  }
}

void Env::AddFromEnv(const Env& other) {
  HashTable<MyString, MyString>* table = other._envTable;
  // The pairs are copied before anything is inserted, so the walk is over by the time the table
  // changes. This matters when other is this same object.
  std::vector<std::pair<MyString, MyString>> pairs;
  table->startIterations();
  const MyString* var = nullptr;
  MyString* val = nullptr;
  while (table->iterateRefs(var, val)) pairs.emplace_back(*var, *val);
  for (const auto& [name, value] : pairs) ASSERT(SetEnv(name, value));
}

// Entries lie back to back, each closed by a NUL, and an empty one ends the block: with "A=1",
// "B=2" and the final NUL, p moves four bytes twice and stops. Entries that are not assignments,
// such as "=C:=C:\dir", are passed over without affecting the result.
bool Env::AddFromBlock(const char* block) {
  if (block == nullptr) return false;
  for (const char* p = block; *p; p += std::strlen(p) + 1) SetEnvFromAssignment(p, nullptr);
  return true;
}

bool Env::AddFromArray(const char* const* array) {
  if (array == nullptr) return false;
  bool all = true;
  // An empty string ends the array just as a null pointer does. A bad entry makes the result
  // false, but the ones after it are still added.
  for (int i = 0; array[i] && array[i][0]; ++i) {
    if (!SetEnvFromAssignment(array[i], nullptr)) all = false;
  }
  return all;
}

// With '|', the text "A=1| B=2\nC=3" gives A, B and C: white space before an entry is dropped,
// while blanks at its end stay in the value. Empty entries, as in "A=1||B=2", are skipped.
bool Env::AddFromV1(const char* delimitedString, MyString* error_msg, char delim) {
  input_was_v1_ = true;
  if (delimitedString == nullptr) return true;
  if (delim == 0) delim = '|';
  const char* p = delimitedString;
  std::string entry;
  while (*p) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    entry.clear();
    while (*p && *p != delim && *p != '\n') entry += *p++;
    // At the closing NUL p stays put, so the outer loop sees it and ends.
    if (*p) ++p;  // the delimiter
    if (entry.empty()) continue;
    // Stops at the first bad entry; those before it remain set.
    if (!SetEnvFromAssignment(entry.c_str(), error_msg)) return false;
  }
  return true;
}

bool Env::AddFromV2(const char* delimitedString, MyString* error_msg) {
  if (delimitedString == nullptr) return true;
  SimpleList<MyString> entries;
  // The whole text is split before the first variable is set, so a syntax error adds nothing. A
  // bad assignment further down does leave the earlier entries in place.
  if (!split_args_v2raw(delimitedString, &entries, error_msg)) return false;
  SimpleListWalker<MyString> walker(entries);
  const MyString* entry = nullptr;
  while (walker.next(entry)) {
    if (!SetEnvFromAssignment(entry->c_str(), error_msg)) return false;
  }
  return true;
}

bool Env::AddFromV2Quoted(const char* delimitedString, MyString* error_msg) {
  if (delimitedString == nullptr) return true;
  if (!IsV2QuotedString(delimitedString)) {
    append_error_message("Expecting a double-quoted environment string (V2 format).", error_msg);
    return false;
  }
  MyString v2;
  if (!v2_quoted_to_v2_raw(delimitedString, &v2, error_msg)) return false;
  return AddFromV2(v2.c_str(), error_msg);
}

bool Env::AddFromV1RawOrV2Quoted(const char* delimitedString, MyString* error_msg) {
  if (delimitedString == nullptr) return true;
  if (IsV2QuotedString(delimitedString)) return AddFromV2Quoted(delimitedString, error_msg);
  return AddFromV1(delimitedString, error_msg);
}

bool Env::AddFromV1OrV2Raw(const char* delimitedString, MyString* error_msg) {
  if (delimitedString == nullptr) return true;
  // The leading space is the mark that ToV1OrV2RawString puts before V2 text.
  if (delimitedString[0] == ' ') return AddFromV2(delimitedString, error_msg);
  return AddFromV1(delimitedString, error_msg);
}

bool Env::AddFromJovalin(const jovalin::Jovalin* ad, MyString* error_msg) {
  if (ad == nullptr) return true;
  std::string text;
  // "Environment" wins when both attributes are strings; "Env" is not consulted then, even if the
  // V2 text turns out to be malformed.
  if (ad->ComputeAttrString("Environment", text)) return AddFromV2(text.c_str(), error_msg);
  if (ad->ComputeAttrString("Env", text)) {
    // The V1 text was written with the record's own delimiter.
    std::string delim;
    const char d = ad->ComputeAttrString("EnvDelim", delim) && !delim.empty() ? delim[0] : '|';
    return AddFromV1(text.c_str(), error_msg, d);
  }
  return true;
}

// Does no checking of its own: ToV1RawString has already refused names and values that contain the
// delimiter or a newline.
void Env::write_v1_entry(const MyString& var, const MyString& val, char delim,
                         MyString* result) const {
  (void)delim;
  *result += var;
  if (!is_no_value(val)) {
    *result += '=';
    *result += val;
  }
}

// Appends to *result and gives up at the first entry V1 cannot carry, leaving the entries already
// written there. Callers that go on to use the text must cut it back, as the two fallback writers
// below do.
bool Env::ToV1RawString(MyString* result, MyString* error_msg, char delim) const {
  ASSERT(result);
  if (delim == 0) delim = '|';
  _envTable->startIterations();
  const MyString* var = nullptr;
  MyString* val = nullptr;
  bool first = true;
  while (_envTable->iterateRefs(var, val)) {
    // The V1 reader skips white space before an entry, so a name that
    // starts with it cannot be written either.
    const bool leading_space = std::strchr(" \t\r", (*var)[0]) != nullptr;
    // The newline is absent from the white space list above because is_safe_env_v1_value refuses
    // it anywhere in the name.
    if (leading_space || !is_safe_env_v1_value(var->c_str(), delim) ||
        !is_safe_env_v1_value(val->c_str(), delim)) {
      if (error_msg) {
        MyString msg;
        msg.assignFormatted("Environment entry is not compatible with V1 syntax: %s=%s",
                            var->c_str(), val->c_str());
        append_error_message(msg.c_str(), error_msg);
      }
      return false;
    }
    if (!first) *result += delim;
    first = false;
    write_v1_entry(*var, *val, delim, result);
  }
  return true;
}

bool Env::ToV2RawString(MyString* result, MyString* error_msg, bool mark_v2) const {
  (void)error_msg;
  ASSERT(result);
  const std::vector<MyString> entries = entries_of(_envTable);
  // Lets AddFromV1OrV2Raw recognise the text as V2.
  if (mark_v2) *result += ' ';
  for (const MyString& entry : entries) append_arg_v2raw(entry.c_str(), result);
  return true;
}

bool Env::ToV2RawString(MyString* result) const { return ToV2RawString(result, nullptr, false); }

bool Env::ToV2QuotedString(MyString* result, MyString* error_msg) const {
  ASSERT(result);
  MyString v2_raw;
  // No mark is needed, since the surrounding double quotes identify the syntax.
  ToV2RawString(&v2_raw, error_msg, false);
  v2_raw_to_v2_quoted(v2_raw, result);
  return true;
}

bool Env::ToV1RawOrV2QuotedString(MyString* result, MyString* error_msg) const {
  ASSERT(result);
  // On failure only what this call appended goes, never the caller's text.
  const int old_length = result->length();
  if (ToV1RawString(result, nullptr, '|')) return true;
  result->truncateAt(old_length);
  return ToV2QuotedString(result, error_msg);
}

// The space before V2 text is unambiguous because ToV1RawString refuses names that start with one,
// so V1 text never begins that way. Both forms are appended to what *result already holds.
bool Env::ToV1OrV2RawString(MyString* result, MyString* error_msg, char delim) const {
  ASSERT(result);
  const int old_length = result->length();
  if (ToV1RawString(result, nullptr, delim)) return true;
  result->truncateAt(old_length);
  *result += ' ';
  return ToV2RawString(result, error_msg, false);
}

bool Env::ToV1OrV2RawStringFromJovalin(const jovalin::Jovalin* ad, MyString* result,
                                       MyString* error_msg) {
  // Variables held before the call are discarded, and those of the record remain in this object
  // afterwards.
  Clear();
  if (!AddFromJovalin(ad, error_msg)) return false;
  std::string delim;
  // Writes V1 with the delimiter the record's own "Env" uses; a null record or an empty "EnvDelim"
  // means '|'.
  const char d = ad && ad->ComputeAttrString("EnvDelim", delim) && !delim.empty() ? delim[0] : '|';
  return ToV1OrV2RawString(result, error_msg, d);
}

char** Env::ToStringArray() const {
  const int numVars = Count();
  // One slot more than there are variables, for the closing null pointer.
  char** array = static_cast<char**>(std::malloc((numVars + 1) * sizeof(char*)));
  ASSERT(array);
  int i = 0;
  for (const MyString& entry : entries_of(_envTable)) {
    ASSERT(i < numVars);
    array[i] = strdup(entry.c_str());
    ASSERT(array[i]);
    ++i;
  }
  array[i] = nullptr;
  return array;
}

char* Env::ToWindowsBlock() const {
  std::string block;
  // Walking name_order_ instead of the table gives the sorted order and one entry per name
  // ignoring case.
  for (const std::string& name : name_order_) {
    MyString value;
    if (_envTable->findValue(MyString(name), value) != 0) continue;
    block += name;
    block += '=';
    block += value.c_str();
    block += '\0';
  }
  block += '\0';
  // The text holds NULs inside, so it is copied by size. A=1 and B=2 take 4 + 4 + 1 = 9 bytes.
  char* copy = new char[block.size()];
  std::memcpy(copy, block.data(), block.size());
  return copy;
}

// The attributes already present decide what is written. Without "Env", a V2-capable peer gets
// "Environment" alone; with both attributes, both are rewritten; with "Env" alone, it stays V1. An
// old peer gets V1 in any case. A null peer_version counts as V2-capable.
bool Env::InsertIntoJovalin(jovalin::Jovalin* ad, MyString* error_msg, const char* opsys,
                            const VersionStamp* peer_version) const {
  const bool has_env = ad->LookupExpr("Env") != nullptr;
  const bool has_environment = ad->LookupExpr("Environment") != nullptr;
  const bool v1_only = peer_version != nullptr && !peer_understands_v2(peer_version);
  const bool write_v2 = !v1_only && (has_environment || !has_env);

  if (!has_env && !v1_only) {
    MyString v2;
    ToV2RawString(&v2, error_msg, false);
    ad->InsertCString("Environment", v2.c_str());
    return true;
  }

  char delim = '|';
  bool set_delim = true;
  // A given opsys overrides the record's delimiter. Otherwise an existing "EnvDelim" is reused and
  // need not be stored again.
  if (opsys) {
    delim = env_delimiter_for_opsys(opsys);
  } else {
    std::string existing;
    if (ad->ComputeAttrString("EnvDelim", existing) && !existing.empty()) {
      delim = existing[0];
      set_delim = false;
    }
  }

  // Everything is worked out before the record changes, so a failure leaves
  // it as it was.
  MyString v1;
  const bool v1_ok = ToV1RawString(&v1, error_msg, delim);
  // V1 failure is fatal when "Env" would be the sole carrier. If "Environment" is written too, the
  // call goes on and returns true, with the V1 complaint left in error_msg.
  if (!v1_ok && (v1_only || !has_environment)) {
    append_error_message("Failed to convert to target environment syntax.", error_msg);
    return false;
  }

  // Readers prefer "Environment", so a stale one left here would hide the new "Env".
  if (v1_only && has_environment) ad->DeleteAttr("Environment");
  if (write_v2) {
    MyString v2;
    ToV2RawString(&v2, error_msg, false);
    ad->InsertCString("Environment", v2.c_str());
  }
  // Must accompany "Env": AddFromJovalin splits that text at this character.
  if (set_delim) ad->InsertCString("EnvDelim", std::string(1, delim).c_str());
  if (v1_ok) {
    ad->InsertCString("Env", v1.c_str());
    return true;
  }
  // A new peer reads "Environment"; the old form only records the failure.
  ad->InsertCString("Env", "ENVIRONMENT_CONVERSION_ERROR");
  dprintf(D_FULLDEBUG, "Failed to convert environment to V1 syntax: %s\n",
          error_msg ? error_msg->c_str() : "");
  return true;
}

// The prefix test is case-sensitive: "WINDOWS" gives '|', while "LINUX" and "windows" give ';'.
char env_delimiter_for_opsys(const char* opsys) {
  if (opsys == nullptr || std::strncmp(opsys, "WIN", 3) == 0) return '|';
  return ';';
}

// V1 has no quoting, so either separator inside a text would split the entry on reading. An empty
// text passes, null does not.
bool is_safe_env_v1_value(const char* str, char delim) {
  if (str == nullptr) return false;
  if (delim == 0) delim = '|';
  for (const char* p = str; *p; ++p) {
    if (*p == delim || *p == '\n') return false;
  }
  return true;
}

// The delimiter does not matter here, as V2 entries can be quoted.
bool is_safe_env_v2_value(const char* str) {
  return str != nullptr && std::strchr(str, '\n') == nullptr;
}

}  // namespace quarlo
