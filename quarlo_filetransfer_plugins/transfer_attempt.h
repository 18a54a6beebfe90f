// One attempt to move the file through the shared libcurl easy handle: a
// download when SOURCE is an http, https, ftp or file URL, else an upload of
// the local file SOURCE to the URL DEST.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarlo_filetransfer_plugins/download_output.h"
#include "quarlo_filetransfer_plugins/secret_redactor.h"
#include "quarlo_filetransfer_plugins/staged_output.h"
#include "quarlo_filetransfer_plugins/transfer_stats.h"

namespace quarlo {

// What the attempts of one run hand on: to the next attempt, to the retry
// decision and to the end of the run. The run owns it and passes it to each
// attempt; nothing else reads or writes it, but for the ending-signal
// handler, which removes the staged file.
struct RetryState {
  ResumeState resume;
  // A file DEST's download is written to, beside it, until it is whole
  // (staged_output); the end of a run that failed discards it.
  StagedOutput staged;
};

// What an attempt hands back when the download's output cannot be opened.
constexpr int kOutputNotOpened = -1;

// libcurl's result of the attempt; CURLE_HTTP_RETURNED_ERROR (22) for a
// download answered with status 400 or above; CURLE_WRITE_ERROR (23) when a
// write, flush or close of the output failed, or the whole body could not
// be put in DEST's place; kOutputNotOpened when the
// output cannot be opened or would be the source itself. An upload that
// cannot start ends the process with status 1. With `diagnostic`, an
// upload's reply body is shown on standard error through `redactor`.
int transfer_attempt(char* const argv[], bool diagnostic, const SecretRedactor& redactor,
                     CURL* handle, TransferStats& stats, RetryState& retry);

// 1 when the server of `url` answers a one-byte range request over http or
// https with 206 (the range "0-0" stays set), else 0 (no range is left set).
// A reply other than 206 is given up at the end of its header, before its
// body. The transfer information on the handle is then the check's own.
int probe_range_support(CURL* handle, const char* url);

// The body writer of ftp downloads.
size_t ftp_body_writer(char* data, size_t size, size_t count, void* stream);

// Notes the X-Cache and Via headers in the TransferStats that `stats` (the
// handle's CURLOPT_HEADERDATA) points to.
size_t header_line_callback(char* line, size_t size, size_t count, void* stats);

}  // namespace quarlo
