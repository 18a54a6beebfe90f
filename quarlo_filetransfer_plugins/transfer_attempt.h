// One attempt to move the file through the shared libcurl easy handle: a
// download when SOURCE is an http, https, ftp or file URL, else an upload of
// the local file SOURCE to the URL DEST.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarlo_filetransfer_plugins/secret_redactor.h"
#include "quarlo_filetransfer_plugins/transfer_stats.h"

namespace quarlo {

// Carried from one attempt to the next: once a partial download has been
// found resumable, later attempts append to the output and ask for the rest.
struct ResumeState {
  bool resume = false;
  int64_t offset = 0;  // where the next attempt asks the server to start
  // Body bytes went to an output that cannot be rewound (standard output, a
  // pipe): another attempt would write them again, so a failure is final.
  bool output_spent = false;
};

// A DEST this run made itself. A run that fails removes it when it is
// still empty: an empty file that was never written is no part of the
// download, only a false trace of one. It removes it too,
// whatever it holds, when a write, flush or close of it failed: its bytes
// are not what the server sent. A DEST that was there before the run stays,
// as does one holding bytes that were all stored. When DEST is a link to a
// file that did not exist, the file created is the link's target: that file
// is removed, and the link, which was there before, stays.
struct CreatedOutput {
  bool looked = false;     // the first attempt looked whether DEST existed
  bool created = false;    // it did not, and the attempt created it
  bool unwritten = false;  // a write, flush or close of it failed
  uint64_t device = 0;     // the file created, so another one put at the
  uint64_t inode = 0;      // name meanwhile is never removed
  std::string path;        // the file created, links resolved; set before `created`
};

// What the attempts of one run hand on: to the next attempt, to the retry
// decision and to the end of the run. The run owns it and passes it to each
// attempt; nothing else reads or writes it.
struct RetryState {
  ResumeState resume;
  CreatedOutput created_output;
};

// Removes the file this run created at DEST (through a link) after a failed
// run, when it is still the same regular file and either empty or
// `unwritten`.
void remove_unwritten_output(const char* dest, const CreatedOutput& created);
// Removes that file whatever it holds, when it is still the same regular
// file. Async-signal-safe.
void remove_created_output(const char* dest, const CreatedOutput& created);

// What an attempt hands back when the download's output cannot be opened.
constexpr int kOutputNotOpened = -1;

// libcurl's result of the attempt; CURLE_HTTP_RETURNED_ERROR (22) for a
// download answered with status 400 or above; CURLE_WRITE_ERROR (23) when a
// write, flush or close of the output failed; kOutputNotOpened when the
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
