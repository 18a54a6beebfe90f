// The text form in which a session travels to another process:
// "[Name=value;Name=value;]", each value in the classic record syntax.
// Values never hold ';', which separates the items.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// The cipher list's single choice for a peer that reads only one name, and
// the whole list with '.' for ',' for a peer that reads both.
void export_crypto_methods(const jovalin::Jovalin& policy, jovalin::Jovalin& exported) {
  std::string list;
  if (!policy.ComputeAttrString(ATTR_SEC_CRYPTO_METHODS, list)) return;
  if (list.find(',') == std::string::npos) {
    if (!list.empty()) exported.InsertString(ATTR_SEC_CRYPTO_METHODS, list);
    return;
  }
  std::string chosen = SecMan::cryptoMethodFromList(list.c_str());
  if (chosen.empty()) chosen = list.substr(0, list.find(','));
  exported.InsertString(ATTR_SEC_CRYPTO_METHODS, chosen);
  std::string dotted = list;
  for (char& c : dotted) {
    if (c == ',') c = '.';
  }
  exported.InsertString(ATTR_SEC_CRYPTO_METHODS_LIST, dotted);
}

void export_short_version(const jovalin::Jovalin& policy, jovalin::Jovalin& exported) {
  std::string remote;
  if (!policy.ComputeAttrString(ATTR_SEC_REMOTE_VERSION, remote)) return;
  const VersionStamp version(remote.c_str());
  int major = version.getMajorVer();
  int minor = version.getMinorVer();
  int sub = version.getSubMinorVer();
  if (major < 6) major = minor = sub = -1;
  char text[64];
  snprintf(text, sizeof text, "%d.%d.%d", major, minor, sub);
  dprintf(D_SECURITY | D_VERBOSE, "EXPORT: Setting short version to %s\n", text);
  exported.InsertString(ATTR_SEC_SHORT_VERSION, text);
}

// Up to three decimal numbers separated by '.'; missing ones are 0. The
// text comes from another process: a number too large for an int is held
// at the int's limit rather than overflowing.
void read_short_version(const std::string& text, int numbers[3]) {
  numbers[0] = numbers[1] = numbers[2] = 0;
  const char* p = text.c_str();
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (*p != '.') return;
      ++p;
    }
    char* end = nullptr;
    long long value = strtoll(p, &end, 10);
    if (end == p) return;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    numbers[i] = static_cast<int>(value);
    p = end;
  }
}

}  // namespace

bool SecMan::ExportSecSessionInfo(const char* session_id, MyString& out) {
  ASSERT(session_id);
  KeyCacheEntry* entry = nullptr;
  if (!sessionCache()->findById(session_id, entry)) {
    dprintf(D_ALWAYS, "SECMAN: ExportSecSessionInfo failed to find session %s\n", session_id);
    return false;
  }
  const jovalin::Jovalin* policy = entry->policyRecord();
  ASSERT(policy);
  dprintf(D_SECURITY | D_VERBOSE, "EXPORT: Exporting session attributes from ad:\n");
  log_jovalin_record(D_SECURITY | D_VERBOSE, *policy, false);

  jovalin::Jovalin exported;
  copyPolicyAttribute(exported, *policy, ATTR_SEC_INTEGRITY);
  copyPolicyAttribute(exported, *policy, ATTR_SEC_ENCRYPTION);
  copyPolicyAttribute(exported, *policy, ATTR_SEC_SESSION_EXPIRES);
  copyPolicyAttribute(exported, *policy, ATTR_SEC_VALID_COMMANDS);
  export_crypto_methods(*policy, exported);
  export_short_version(*policy, exported);

  // The items in a fixed order, so that one session always exports alike.
  static const char* const kOrder[] = {ATTR_SEC_INTEGRITY,       ATTR_SEC_ENCRYPTION,
                                       ATTR_SEC_SESSION_EXPIRES, ATTR_SEC_VALID_COMMANDS,
                                       ATTR_SEC_CRYPTO_METHODS,  ATTR_SEC_CRYPTO_METHODS_LIST,
                                       ATTR_SEC_SHORT_VERSION};
  std::string items;
  for (const char* name : kOrder) {
    const jovalin::ExprTree* tree = exported.LookupOwnExpr(name);
    if (tree == nullptr) continue;
    const std::string value = expr_to_text_buffer(tree);
    // A ';' would split the item in two on import: the peer's list texts
    // could carry one. Refuse the export rather than send a broken text.
    if (value.find(';') != std::string::npos) {
      dprintf(D_ALWAYS,
              "SECMAN: ExportSecSessionInfo cannot export session %s: the value of %s holds "
              "';'\n",
              session_id, name);
      return false;
    }
    items += name;
    items += '=';
    items += value;
    items += ';';
  }
  out += "[";
  out += items;
  out += "]";
  dprintf(D_SECURITY, "SECMAN: exporting session info for %s: %s\n", session_id, out.c_str());
  return true;
}

bool SecMan::ImportSecSessionInfo(const char* session_info, jovalin::Jovalin& policy) {
  if (session_info == nullptr || session_info[0] == '\0') return true;
  const size_t length = strlen(session_info);
  if (session_info[0] != '[' || session_info[length - 1] != ']' || length < 2) {
    dprintf(D_ALWAYS, "ImportSecSessionInfo: invalid session info: %s\n", session_info);
    return false;
  }

  // Everything is parsed into a record of its own first: the caller's
  // policy changes only when the whole text is good.
  jovalin::Jovalin imported;
  const std::string inside(session_info + 1, length - 2);
  size_t start = 0;
  while (start <= inside.size()) {
    size_t end = inside.find(';', start);
    if (end == std::string::npos) end = inside.size();
    const std::string item = inside.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    if (!imported.InsertAssignmentText(item)) {
      dprintf(D_ALWAYS, "ImportSecSessionInfo: invalid imported session info: '%s' in %s\n",
              item.c_str(), session_info);
      return false;
    }
  }
  dprintf(D_SECURITY | D_VERBOSE, "IMPORT: Importing session attributes from ad:\n");
  log_jovalin_record(D_SECURITY | D_VERBOSE, imported, false);

  copyPolicyAttribute(policy, imported, ATTR_SEC_INTEGRITY);
  copyPolicyAttribute(policy, imported, ATTR_SEC_ENCRYPTION);
  copyPolicyAttribute(policy, imported, ATTR_SEC_CRYPTO_METHODS);
  copyPolicyAttribute(policy, imported, ATTR_SEC_SESSION_EXPIRES);
  copyPolicyAttribute(policy, imported, ATTR_SEC_VALID_COMMANDS);
  // The full list, when the exporter sent one, replaces its single choice.
  copyPolicyAttributeAs(policy, ATTR_SEC_CRYPTO_METHODS, imported, ATTR_SEC_CRYPTO_METHODS_LIST);
  std::string methods;
  if (policy.ComputeAttrString(ATTR_SEC_CRYPTO_METHODS, methods)) {
    for (char& c : methods) {
      if (c == '.') c = ',';
    }
    policy.InsertString(ATTR_SEC_CRYPTO_METHODS, methods);
  }

  std::string short_version;
  if (imported.ComputeAttrString(ATTR_SEC_SHORT_VERSION, short_version)) {
    int numbers[3];
    read_short_version(short_version, numbers);
    const VersionStamp version(numbers[0], numbers[1], numbers[2], "ExportedSessionInfo");
    const std::string text = version.toVersionString();
    policy.InsertString(ATTR_SEC_REMOTE_VERSION, text);
    dprintf(D_SECURITY | D_VERBOSE, "IMPORT: Version components are %i:%i:%i, set Version to %s\n",
            numbers[0], numbers[1], numbers[2], text.c_str());
  }
  return true;
}

}  // namespace quarlo
