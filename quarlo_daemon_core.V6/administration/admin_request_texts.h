// The texts inside administrative requests, read apart from any socket so
// that they can be tested and fuzzed alone: the log name of DC_FETCH_LOG,
// the key id and its record of DC_INVALIDATE_KEY, the parameter name a
// remote configuration request must be allowed to set, and the query words
// of DC_CONFIG_VAL with the texts its answers carry.
#pragma once

#include <optional>
#include <string>

namespace quarlo {

// DC_FETCH_LOG type 0: "MASTER.old" names the file of MASTER_LOG with ".old"
// added. The parameter is the request name up to its first "." followed by
// "_LOG"; the extension is the rest from that "." on (empty without one).
struct FetchLogName {
  std::string parameter;
  std::string extension;
};
FetchLogName fetch_log_name(const std::string& request_name);

// An extension that could lead out of the log's directory holds a path
// separator: '\\' or this host's '/'.
bool fetch_log_extension_is_safe(const std::string& extension);

// DC_FETCH_LOG type 1: STARTD_HISTORY when the request names exactly that,
// else HISTORY.
const char* fetch_log_history_parameter(const std::string& request_name);

// DC_INVALIDATE_KEY's one string: the key id, optionally followed by a
// newline and a record of "name = value" lines telling who sent it.
struct InvalidateKeyRequest {
  std::string key_id;
  // The record's "ConnectSinful", empty when there is none.
  std::string connect_sinful;
};
// False when a record follows the key id but does not parse.
bool parse_invalidate_key_request(const std::string& text, InvalidateKeyRequest& out);

// DC_CONFIG_PERSIST / DC_CONFIG_RUNTIME: the name the peer must be allowed
// to set. From a non-empty configuration line: the name before "=", or the
// metaknob reference "$CATEGORY.TEMPLATE" of a use line; else the admin
// string. The leading "$" is skipped only when both the admin string and
// that name begin with one. Nothing when the line names nothing.
std::optional<std::string> config_name_to_check(const std::string& admin,
                                                const std::string& config);

// What a DC_CONFIG_VAL request asks for.
enum class ConfigValQueryKind { Parameter, Names, Stats, Unsupported };
struct ConfigValQuery {
  ConfigValQueryKind kind;
  // Names: the regular expression (".*" without one); otherwise the name.
  std::string argument;
};
ConfigValQuery classify_config_val_query(const std::string& name);

// "!error:regex:%d: %s" for an expression of "?names" that did not compile.
std::string config_val_regex_error_text(int offset, const char* error);
// "!error:unsup:1: '%s' is not supported" for any other "?" word.
std::string config_val_unsupported_text(const std::string& word);
// "n / m" with the reference count, "n" when it is 0.
std::string config_val_use_count_text(int uses, int references);

}  // namespace quarlo
