// The texts inside administrative requests. The first byte picks the text
// (log name, key id with record, admin and configuration line, DC_CONFIG_VAL
// query); the rest is the text as the peer sent it, up to its NUL.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quarlo_daemon_core.V6/administration/admin_request_texts.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/Regex.h"

namespace {

void fetch_log_text(const std::string& text) {
  const quarlo::FetchLogName name = quarlo::fetch_log_name(text);
  // The name comes back whole from its parameter and extension.
  const std::string stem = name.parameter.substr(0, name.parameter.size() - 4);
  if (name.parameter.size() < 4 || stem + name.extension != text) __builtin_trap();
  const bool safe = quarlo::fetch_log_extension_is_safe(name.extension);
  if (safe != (name.extension.find_first_of("/\\") == std::string::npos)) __builtin_trap();
  quarlo::fetch_log_history_parameter(text);
}

void invalidate_key_text(const std::string& text) {
  quarlo::InvalidateKeyRequest request;
  quarlo::parse_invalidate_key_request(text, request);
  if (request.key_id.find('\n') != std::string::npos) __builtin_trap();
  if (text.compare(0, request.key_id.size(), request.key_id) != 0) __builtin_trap();
}

void config_text(const std::string& text) {
  // The admin string up to the first newline, the configuration line after.
  const size_t newline = text.find('\n');
  const std::string admin = text.substr(0, newline);
  const std::string config = newline == std::string::npos ? "" : text.substr(newline + 1);
  quarlo::config_name_to_check(admin, config);
}

void config_val_text(const std::string& text) {
  const quarlo::ConfigValQuery query = quarlo::classify_config_val_query(text);
  if (query.kind != quarlo::ConfigValQueryKind::Names) return;
  quarlo::Regex pattern;
  const char* error = nullptr;
  int offset = 0;
  if (pattern.compilePattern(quarlo::MyString(query.argument.c_str()), &error, &offset,
                             PCRE_CASELESS)) {
    pattern.matchText(quarlo::MyString("SEC_DEFAULT_ENCRYPTION"), nullptr);
  } else {
    quarlo::config_val_regex_error_text(offset, error);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string whole(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string text = whole.substr(0, whole.find('\0'));  // strings end at their NUL
  switch (data[0] % 4) {
    case 0: fetch_log_text(text); break;
    case 1: invalidate_key_text(text); break;
    case 2: config_text(text); break;
    default: config_val_text(text); break;
  }
  return 0;
}
