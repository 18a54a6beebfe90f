/*
 * Takes apart the strings carried by administrative requests and builds some of the texts that
 * answer them. The functions share no state and can be called in any order; results come back as
 * values, except that the key request fills a caller's struct. Malformed input is reported through
 * false, an empty optional or the Unsupported kind, leaving the handler to choose its answer.
 */
#include "quarlo_daemon_core.V6/administration/admin_request_texts.h"

#include <cstdio>
#include <cstdlib>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/config/language/metaknob_use.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

FetchLogName fetch_log_name(const std::string& request_name) {
  // Splits at the first dot: "MASTER.old.1" gives MASTER_LOG and ".old.1".
  const size_t dot = request_name.find('.');
  if (dot == std::string::npos) return {request_name + "_LOG", ""};
  return {request_name.substr(0, dot) + "_LOG", request_name.substr(dot)};
}

bool fetch_log_extension_is_safe(const std::string& extension) {
  return extension.find_first_of("\\/") == std::string::npos;
}

const char* fetch_log_history_parameter(const std::string& request_name) {
  // The match is exact and case-sensitive, and the request's own text never becomes the parameter
  // name.
  return request_name == "STARTD_HISTORY" ? "STARTD_HISTORY" : "HISTORY";
}

bool parse_invalidate_key_request(const std::string& text, InvalidateKeyRequest& out) {
  out = {};
  const size_t newline = text.find('\n');
  // Without a newline, substr takes the whole text as the key id. It is set before the record is
  // parsed, so it is filled even when false is returned.
  out.key_id = text.substr(0, newline);
  if (newline == std::string::npos) return true;
  // The record's text ends at the string's NUL like the key id does.
  const std::string record_text = text.substr(newline + 1);
  jovalin::Jovalin record;
  if (!parse_jovalin_text_lines(record_text.c_str(), record)) return false;
  record.ComputeAttrString("ConnectSinful", out.connect_sinful);
  return true;
}

std::optional<std::string> config_name_to_check(const std::string& admin,
                                                const std::string& config) {
  std::string name;
  if (!config.empty()) {
    // The returned text belongs to this function, hence the copy before free.
    char* ref = use_line_to_template_ref(config.c_str());
    if (!ref) return std::nullopt;
    name = ref;
    std::free(ref);
  } else {
    name = admin;
  }
  // With "$A.B" on both sides the result is "A.B"; with admin "A" and a line giving "$A.B" the "$"
  // stays.
  if (!admin.empty() && admin[0] == '$' && !name.empty() && name[0] == '$') name.erase(0, 1);
  return name;
}

ConfigValQuery classify_config_val_query(const std::string& name) {
  if (name.empty() || name[0] != '?') return {ConfigValQueryKind::Parameter, name};
  constexpr char kNames[] = "?names";
  constexpr size_t kNamesLength = sizeof kNames - 1;
  if (name.size() >= kNamesLength && strnicmp_ascii(name.c_str(), kNames, kNamesLength) == 0) {
    if (name.size() == kNamesLength) return {ConfigValQueryKind::Names, ".*"};
    if (name[kNamesLength] == ':') {
      // "?names:^LOG" yields "^LOG", and "?names:" yields an empty expression, not ".*". "?namesX"
      // falls through to Unsupported.
      return {ConfigValQueryKind::Names, name.substr(kNamesLength + 1)};
    }
  }
  if (stricmp_ascii(name.c_str(), "?stats") == 0) return {ConfigValQueryKind::Stats, name};
  return {ConfigValQueryKind::Unsupported, name};
}

std::string config_val_regex_error_text(int offset, const char* error) {
  // Appending a null char pointer to a string is undefined, so a missing error text becomes empty.
  return "!error:regex:" + std::to_string(offset) + ": " + (error ? error : "");
}

std::string config_val_unsupported_text(const std::string& word) {
  return "!error:unsup:1: '" + word + "' is not supported";
}

std::string config_val_use_count_text(int uses, int references) {
  if (references == 0) return std::to_string(uses);
  return std::to_string(uses) + " / " + std::to_string(references);
}

}  // namespace quarlo
