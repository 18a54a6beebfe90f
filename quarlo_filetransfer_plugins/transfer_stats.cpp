#include "quarlo_filetransfer_plugins/transfer_stats.h"

#include <stdlib.h>

#include <cstring>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_filetransfer_plugins/url_password.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

TransferStats::TransferStats() { Reset(); }

void TransferStats::Reset() {
  success = false;
  connection_seconds = 0;
  end_time = 0;
  start_time = 0;
  file_bytes = 0;
  total_bytes = 0;
  tries = 0;
  http_status = -1;
}

void TransferStats::ToJovalin(jovalin::Jovalin& record) const {
  record.PutReal("ConnectionTimeSeconds", connection_seconds);
  record.PutInt64("TransferEndTime", end_time);
  record.PutInt64("TransferFileBytes", file_bytes);
  record.PutInt64("TransferStartTime", start_time);
  record.PutBool("TransferSuccess", success);
  record.PutInt64("TransferTotalBytes", total_bytes);
  if (!cache_hit_or_miss.empty()) record.InsertString("HttpCacheHitOrMiss", cache_hit_or_miss);
  if (!cache_host.empty()) record.InsertString("HttpCacheHost", cache_host);
  if (!error.empty()) {
    std::string text = error;
    if (const char* proxy = getenv("http_proxy")) {
      text += " using http_proxy=" + hide_url_password(proxy);
    }
    record.InsertString("TransferError", text);
  }
  if (!host_name.empty()) record.InsertString("TransferHostName", host_name);
  if (!local_machine_name.empty()) {
    record.InsertString("TransferLocalMachineName", local_machine_name);
  }
  if (!protocol.empty()) record.InsertString("TransferProtocol", protocol);
  if (http_status > 0) record.InsertLong("TransferHTTPStatusCode", http_status, 0);
  if (tries > 0) record.InsertLong("TransferTries", tries, 0);
  if (!type.empty()) record.InsertString("TransferType", type);
  if (!url.empty()) record.InsertString("TransferUrl", url);
}

namespace {

// The protocol named by the start of SOURCE, compared without regard to case.
std::string protocol_of(const char* source) {
  static const char* const kPrefixes[][2] = {
      {"http://", "http"}, {"https://", "https"}, {"ftp://", "ftp"}, {"file://", "file"}};
  for (const auto& prefix : kPrefixes) {
    if (quarlo::strnicmp_ascii(source, prefix[0], strlen(prefix[0])) == 0) return prefix[1];
  }
  return "";
}

// The next token of `text` from `pos` on, skipping leading separators; the
// position moves past the separator that ends it, as a tokenizer that cuts
// its input in place would leave it.
std::string next_token(const std::string& text, size_t& pos, const char* separators) {
  size_t start = text.find_first_not_of(separators, pos);
  if (start == std::string::npos) {
    pos = text.size();
    return "";
  }
  size_t end = text.find_first_of(separators, start);
  if (end == std::string::npos) end = text.size();
  pos = end < text.size() ? end + 1 : end;
  return text.substr(start, end - start);
}

}  // namespace

void fill_url_stats(TransferStats& stats, char* const argv[]) {
  // A URL is shown with its password hidden; the host name is read from
  // that form, so a password holding a '/' cannot leak into it either.
  std::string source = argv[1];
  if (source.find("://") != std::string::npos) source = hide_url_password(source);
  stats.protocol = protocol_of(argv[1]);
  stats.url = source;
  // The first token is the scheme (of a URL); the second, cut at '/' only,
  // is what lies between "://" and the next '/': host, port and user part.
  size_t pos = 0;
  if (!next_token(source, pos, ":/").empty()) {
    stats.host_name = next_token(source, pos, "/");
  }
  stats.local_machine_name = quarlo_platform::local_canonical_name();
}

}  // namespace quarlo
