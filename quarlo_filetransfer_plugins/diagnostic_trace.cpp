/*
 * Hooks a curl handle's debug callback so that text and header blocks are redacted before they
 * reach standard error.
 */
#include "quarlo_filetransfer_plugins/diagnostic_trace.h"

#include <stdio.h>

#include <string>
#include <string_view>

namespace quarlo {
namespace {

int redacted_trace(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  const char* prefix = nullptr;
  switch (type) {
    case CURLINFO_TEXT: prefix = "* "; break;
    case CURLINFO_HEADER_IN: prefix = "< "; break;
    case CURLINFO_HEADER_OUT: prefix = "> "; break;
    default: return 0;  // bodies and TLS records are not shown
  }
  const auto* redactor = static_cast<const SecretRedactor*>(user);
  // libcurl does not null-terminate data, so size alone bounds the block.
  const std::string shown = redactor->redact(std::string_view(data, size));
  fputs(prefix, stderr);
  fwrite(shown.data(), 1, shown.size(), stderr);
  return 0;
}

}  // namespace

void show_redacted_trace(CURL* handle, const SecretRedactor& redactor) {
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, redacted_trace);
  // libcurl passes the pointer on as a plain void*, hence the const_cast; redacted_trace restores
  // the const.
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, const_cast<SecretRedactor*>(&redactor));
}

}  // namespace quarlo
