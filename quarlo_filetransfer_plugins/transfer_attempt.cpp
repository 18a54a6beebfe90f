#include "quarlo_filetransfer_plugins/transfer_attempt.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cinttypes>
#include <cstring>
#include <optional>
#include <string>

#include "quarlo_filetransfer_plugins/download_output.h"
#include "quarlo_filetransfer_plugins/download_sink.h"
#include "quarlo_filetransfer_plugins/file_kinds.h"
#include "quarlo_filetransfer_plugins/file_url_source.h"
#include "quarlo_filetransfer_plugins/local_failures.h"
#include "quarlo_filetransfer_plugins/same_file.h"
#include "quarlo_filetransfer_plugins/stall_limit.h"
#include "quarlo_filetransfer_plugins/unreached_address.h"
#include "quarlo_filetransfer_plugins/upload_source.h"
#include "quarlo_filetransfer_plugins/url_password.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/strings/MyString.h"  // fstat_tz
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/url_text.h"

namespace quarlo {
namespace {

// libcurl receives at most this much per write call. Its default of 16 KiB
// costs about a fifth of the throughput of a fast link; 100 KiB is what the
// curl command line uses.
constexpr long kReceiveBufferBytes = 100 * 1024;

// Sets one option; a refused option is reported and the attempt goes on.
template <typename T>
void set_option(CURL* handle, CURLoption option, T value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
    fprintf(stderr, "Can't setopt %d\n", static_cast<int>(option));
  }
}

// Redirects followed at most, as the curl command line does.
constexpr long kMaxRedirects = 50;

// The mode bits of a FileStat that say what kind of file it is.

// What every attempt asks of the handle: a bounded number of redirects, and
// the end of an attempt that stalls.
void set_common_limits(CURL* handle) {
  set_option(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  set_option(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set_option(handle, CURLOPT_LOW_SPEED_TIME, stall_limit_seconds());
}

bool is_download_scheme(const std::string& scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ftp" || scheme == "file";
}

// SOURCE without a prefixed scheme: "prefix+https://..." is fetched as
// "https://...".
const char* download_url(const char* source) {
  const std::string scheme = url_scheme(source, false);
  size_t plus = scheme.rfind('+');
  return plus == std::string::npos ? source : source + plus + 1;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// The server's reply to an upload is no part of the plugin's output, which
// carries the record alone; with -diagnostic it is shown on standard error,
// without the URLs' credentials, which a server may echo.
size_t reply_body_to_stderr(char* data, size_t size, size_t count, void* user) {
  const auto* redactor = static_cast<const SecretRedactor*>(user);
  const std::string shown = redactor->redact(std::string_view(data, size * count));
  fwrite(shown.data(), 1, shown.size(), stderr);
  return size * count;
}

// The header function of the range check: the lines are inspected as every
// download's are, and a reply that is not 206 ends the check when its header
// is complete, so its body is never fetched. 1xx replies, and redirects that
// will be followed, lead on to the reply that counts.
struct RangeCheck {
  CURL* handle = nullptr;
  bool location = false;  // the reply being read names a Location
};

size_t range_check_header(char* line, size_t size, size_t count, void* user) {
  auto* check = static_cast<RangeCheck*>(user);
  const size_t length = header_line_callback(line, size, count, nullptr);
  if (length >= 9 && quarlo::strnicmp_ascii(line, "Location:", 9) == 0) check->location = true;
  const bool header_end =
      (length == 2 && line[0] == '\r' && line[1] == '\n') || (length == 1 && line[0] == '\n');
  if (!header_end) return length;
  long code = 0;
  curl_easy_getinfo(check->handle, CURLINFO_RESPONSE_CODE, &code);
  const bool redirect = code >= 300 && code < 400 && check->location;
  check->location = false;
  if (code == 206 || (code >= 100 && code < 200) || redirect) return length;
  return 0;  // ends the transfer
}

// The transfer information of the most recent transfer on the handle, added
// to the statistics.
void add_transfer_info(CURL* handle, CURLINFO size_item, TransferStats& stats) {
  curl_off_t bytes = 0;
  double connect_time = 0, total_time = 0;
  long code = 0;
  curl_easy_getinfo(handle, size_item, &bytes);
  curl_easy_getinfo(handle, CURLINFO_CONNECT_TIME, &connect_time);
  curl_easy_getinfo(handle, CURLINFO_TOTAL_TIME, &total_time);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
  stats.total_bytes += static_cast<int64_t>(bytes);
  stats.connection_seconds += total_time - connect_time;
  stats.http_status = static_cast<int32_t>(code);
}

bool is_failure_to_reach(int result) {
  return result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_PROXY ||
         result == CURLE_COULDNT_RESOLVE_HOST;
}

// After a download's failure to connect, what could not be reached (the
// proxy when there is one): ": could not reach HOST port PORT ...".
std::string unreached_suffix(int result, const char* error_buffer, const char* url) {
  if (!is_failure_to_reach(result)) return "";
  const std::string address = unreached_address(error_buffer, url);
  return address.empty() ? "" : ": " + address;
}

void report_failure(bool diagnostic, int result) {
  if (diagnostic && result != 0) {
    fprintf(stderr, "curl_easy_perform returned CURLcode %d: %s\n", result,
            curl_easy_strerror(static_cast<CURLcode>(result)));
  }
}

// An upload that cannot start: the message the callers know, the reason
// beside it, and the end of the process.
[[noreturn]] void refuse_upload_source(const char* source, const char* reason) {
  fprintf(stderr, "ERROR: File %s could not be opened\n", source);
  report_unopened_upload_source(source, reason);
  exit(1);
}

// The outcome of an upload: a success needs every byte of the source sent.
// A source that could not be read ends the run without another try (a
// local disk that failed a read will not be mended by waiting), and says
// why on standard error and in the record.
int judge_upload(int result, const UploadSource& reader, const char* source, const char* dest,
                 const char* error_buffer, TransferStats& stats) {
  if (reader.failed()) {
    stats.success = false;
    stats.error = reader.failure(source);
    fprintf(stderr, "ERROR: %s\n", stats.error.c_str());
    return CURLE_ABORTED_BY_CALLBACK;
  }
  if (result == CURLE_OK && reader.sent != reader.size) {
    // The server answered before it took the whole file.
    stats.success = false;
    stats.error = "Sent " + std::to_string(reader.sent) + " of " + std::to_string(reader.size) +
                  " bytes of " + source;
    return CURLE_SEND_ERROR;
  }
  stats.success = result == CURLE_OK;
  stats.error = result == CURLE_OK ? "" : error_buffer;
  if (is_failure_to_reach(result)) stats.error += unreached_proxy(error_buffer, dest);
  if (result == CURLE_OK) stats.file_bytes = reader.sent;
  return result;
}

int upload(char* const argv[], bool diagnostic, const SecretRedactor& redactor, CURL* handle,
           TransferStats& stats) {
  const char* source = argv[1];
  const char* dest = argv[2];
  if (strcmp(source, "-") == 0) {
    fprintf(stderr, "ERROR: must provide a filename for pellimar uploads\n");
    exit(1);
  }
  // Only a regular file has a known size to send. A directory, a device or
  // a pipe is refused like a file that cannot be opened, before the open,
  // which could wait for ever on a pipe; and again once it is open, in case
  // the path changed in between.
  quarlo_platform::FileStat status;
  const auto not_regular = [&]() { return !is_regular_file_mode(status.mode); };
  const auto kind_reason = [&]() {
    return is_directory_mode(status.mode) ? strerror(EISDIR) : "not a regular file";
  };
  if (quarlo_platform::stat_path(source, &status) == 0 && not_regular()) {
    refuse_upload_source(source, kind_reason());
  }
  FILE* in = fopen(source, "r");
  if (!in) refuse_upload_source(source, strerror(errno));
  if (fstat_tz(quarlo_platform::stream_descriptor(in), &status) == -1) {
    const int error = errno;
    fprintf(stderr, "ERROR: fstat failed to read file %s\n", source);
    report_unopened_upload_source(source, strerror(error));
    exit(1);
  }
  if (not_regular()) refuse_upload_source(source, kind_reason());
  const curl_off_t size = static_cast<curl_off_t>(status.size);
  if (diagnostic) fprintf(stderr, "sending %s to %s\n", source, hide_url_password(dest).c_str());

  UploadSource reader;
  reader.descriptor = quarlo_platform::stream_descriptor(in);
  reader.size = size;
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  set_option(handle, CURLOPT_URL, dest);
  set_option(handle, CURLOPT_UPLOAD, 1L);
  set_option(handle, CURLOPT_READFUNCTION, upload_source_reader);
  set_option(handle, CURLOPT_READDATA, &reader);
  set_option(handle, CURLOPT_FOLLOWLOCATION, -1L);
  set_option(handle, CURLOPT_INFILESIZE_LARGE, size);
  set_option(handle, CURLOPT_FAILONERROR, 1L);
  set_option(handle, CURLOPT_WRITEFUNCTION, diagnostic ? reply_body_to_stderr : discard_body);
  set_option(handle, CURLOPT_WRITEDATA, const_cast<SecretRedactor*>(&redactor));
  set_common_limits(handle);
  if (diagnostic) set_option(handle, CURLOPT_VERBOSE, 1L);
  set_option(handle, CURLOPT_ERRORBUFFER, error_buffer);

  stats.type = "upload";
  stats.tries += 1;
  const int result =
      judge_upload(curl_easy_perform(handle), reader, source, dest, error_buffer, stats);
  add_transfer_info(handle, CURLINFO_SIZE_UPLOAD_T, stats);
  // The buffer dies with this frame; libcurl must not keep writing to it.
  set_option(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  report_failure(diagnostic, result);
  fclose(in);
  return result;
}

// The attempt's end for a file URL that is refused: libcurl's text for an
// unreadable file in the record, the system's reason on standard error. Not
// retried: the next attempt would find the same.
int refuse_file_source(const FileUrlSource& source, TransferStats& stats) {
  stats.type = "download";
  stats.tries += 1;
  stats.success = false;
  stats.error = std::string("Client library encountered an error: ") +
                curl_easy_strerror(CURLE_FILE_COULDNT_READ_FILE);
  report_unreadable_file(source.path(), source.error());
  return CURLE_FILE_COULDNT_READ_FILE;
}

// Reads a file URL's file into the sink, as a transfer of libcurl's would:
// its bytes and time in the statistics, no status.
int read_file_source(FileUrlSource& source, DownloadSink& sink, TransferStats& stats) {
  stats.type = "download";
  stats.tries += 1;
  const int64_t begin = quarlo_platform::monotonic_nanoseconds();
  const int result = source.readInto(sink);
  stats.connection_seconds +=
      static_cast<double>(quarlo_platform::monotonic_nanoseconds() - begin) / 1e9;
  stats.total_bytes += source.bytesRead();
  stats.http_status = 0;
  return result;
}

// Whether a download attempt got its whole body: libcurl finished it and
// the status does not fail it.
bool download_whole(int result, const TransferStats& stats) {
  return result == CURLE_OK && stats.http_status < 400;
}

// The options of one download attempt: the body to the sink (the ftp form
// without headers), the statistics as the header callback's context, the
// range when resuming (null: none), the run's limits.
void set_download_options(CURL* handle, const std::string& scheme, const char* url,
                          DownloadSink& sink, TransferStats& stats, bool diagnostic,
                          const char* range, char* error_buffer) {
  set_option(handle, CURLOPT_URL, url);
  set_option(handle, CURLOPT_CONNECTTIMEOUT, 60L);
  set_option(handle, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  set_option(handle, CURLOPT_WRITEDATA, &sink);
  if (scheme == "ftp") {
    set_option(handle, CURLOPT_WRITEFUNCTION, direct_sink_writer);
    set_option(handle, CURLOPT_HEADERFUNCTION, static_cast<curl_write_callback>(nullptr));
  } else {
    set_option(handle, CURLOPT_FOLLOWLOCATION, 1L);
    set_option(handle, CURLOPT_HEADERFUNCTION, header_line_callback);
    set_option(handle, CURLOPT_WRITEFUNCTION, download_body_writer);
  }
  // The header callback's context is the run's statistics. An ftp download
  // has no header callback, and there the pointer must stay null: libcurl
  // would hand the headers to the body writer with it.
  set_option(handle, CURLOPT_HEADERDATA,
             scheme == "ftp" ? static_cast<void*>(nullptr) : static_cast<void*>(&stats));
  set_option(handle, CURLOPT_FAILONERROR, 0L);
  set_common_limits(handle);
  if (diagnostic) set_option(handle, CURLOPT_VERBOSE, 1L);
  set_option(handle, CURLOPT_RANGE, range);
  set_option(handle, CURLOPT_ERRORBUFFER, error_buffer);
}

// The record's outcome of a download attempt: an error from libcurl (with
// the address it could not reach) or from the server, or the bytes stored.
// Gives the result, an HTTP error status turned into libcurl's code for it.
int record_download_outcome(int result, const char* error_buffer, const char* url,
                            int64_t stored_bytes, TransferStats& stats) {
  if (!download_whole(result, stats)) {
    stats.success = false;
    if (result != CURLE_OK) {
      const char* text = curl_easy_strerror(static_cast<CURLcode>(result));
      stats.error = text ? std::string("Client library encountered an error: ") + text
                         : "Client library encountered an unknown error.";
      stats.error += unreached_suffix(result, error_buffer, url);
    } else {
      stats.error = "Server returned HTTP error code " + std::to_string(stats.http_status);
      result = CURLE_HTTP_RETURNED_ERROR;
    }
  } else {
    stats.success = true;
    stats.error.clear();
    stats.file_bytes = stored_bytes;
  }
  return result;
}

int download(char* const argv[], bool diagnostic, CURL* handle, TransferStats& stats,
             RetryState& retry) {
  ResumeState& resume_state = retry.resume;
  const std::string scheme = url_scheme(argv[1], true);
  const char* url = download_url(argv[1]);
  const char* dest = argv[2];
  const bool to_stdout = strcmp(dest, "-") == 0;
  const std::string shown_url = hide_url_password(url);

  // The download would read the very file it replaces.
  if (!to_stdout && scheme == "file" && file_url_names(url, dest)) {
    fprintf(stderr, "ERROR: source %s is the output file %s\n", shown_url.c_str(), dest);
    return kOutputNotOpened;
  }

  // A file URL's file is read here, not by libcurl (file_url_source), and
  // refused before DEST is opened when it is no regular file that opens. A
  // URL that names no file is left to libcurl's own refusal.
  std::optional<FileUrlSource> file_source;
  if (scheme == "file") {
    file_source.emplace(url);
    if (file_source->path().empty()) {
      file_source.reset();
    } else if (!file_source->open()) {
      return refuse_file_source(*file_source, stats);
    }
  }

  AttemptOutput output =
      open_attempt_output(dest, diagnostic, shown_url, resume_state, retry.staged);
  if (!output.file) return kOutputNotOpened;
  FILE* out = output.file;
  // An output without a position (standard output, a pipe) cannot be cut
  // back: what reaches it stays there.
  const bool rewindable = output.kind != OutputKind::kStandardOutput && ftello(out) >= 0;

  DownloadSink sink;
  sink.out = out;
  sink.handle = handle;
  sink.resumed = output.resuming;
  sink.offset = resume_state.offset;
  sink.store_error_body = output.kind != OutputKind::kStaged && !output.resuming;
  sink.write_ahead = output.kind == OutputKind::kStaged;
  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  char range[32];
  snprintf(range, sizeof range, "%" PRId64 "-", resume_state.offset);

  int result = 0;
  if (file_source) {
    result = read_file_source(*file_source, sink, stats);
  } else {
    set_download_options(handle, scheme, url, sink, stats, diagnostic,
                         output.resuming ? range : nullptr, error_buffer);
    stats.type = "download";
    stats.tries += 1;
    result = curl_easy_perform(handle);
    add_transfer_info(handle, CURLINFO_SIZE_DOWNLOAD_T, stats);
  }
  // The reason of the first write, cut, flush or close of the output that
  // failed, said on standard error beside the record's text.
  int output_error = result == CURLE_WRITE_ERROR ? sink.write_error : 0;
  const auto note_output_error = [&](bool ok) {
    if (!ok && output_error == 0) output_error = errno != 0 ? errno : EIO;
    return ok;
  };
  bool output_ok = true;
  if (sink.unplaceable) {
    // Start again from the beginning, with a retryable result.
    output_ok = note_output_error(cut_output(out, 0));
    resume_state.resume = false;
    resume_state.offset = 0;
    result = CURLE_PARTIAL_FILE;
  } else if (result == CURLE_OK && sink.resumed && !sink.placed) {
    // A reply without a body still decides the output.
    output_ok = sink.place_reply();
    if (!output_ok) output_error = sink.write_error;
  }
  output_ok = note_output_error(fflush(out) == 0) && output_ok;
  if (!output_ok) result = CURLE_WRITE_ERROR;
  if (sink.written > 0 && !rewindable) resume_state.output_spent = true;

  // A body cut short, or one that stalled after some of it arrived, is
  // resumed from the output's end when the server honours ranges; a reply
  // that could not be placed starts over instead.
  const off_t position = rewindable ? ftello(out) : -1;
  const bool resumable =
      !sink.unplaceable &&
      (result == CURLE_PARTIAL_FILE || (result == CURLE_OPERATION_TIMEDOUT && position > 0));
  if (resumable && position >= 0) {
    const int supported = probe_range_support(handle, url);
    add_transfer_info(handle, CURLINFO_SIZE_DOWNLOAD_T, stats);
    if (supported == 1) {
      resume_state.resume = true;
      resume_state.offset = position;
    }
  }

  if (rewindable) fseeko(out, 0, SEEK_END);
  const int64_t end_position = static_cast<int64_t>(ftello(out));
  // A whole body takes DEST's place here, and only here.
  if (!note_output_error(
          finish_attempt_output(output, retry.staged, download_whole(result, stats)))) {
    result = CURLE_WRITE_ERROR;
  }
  if (output_error != 0) {
    const bool no_room = output_error == ENOSPC || output_error == EDQUOT;
    report_unwritten_output(
        dest, output_error,
        output.kind == OutputKind::kStaged && retry.staged.target_existed && no_room);
  }
  result = record_download_outcome(result, error_buffer, url, end_position, stats);
  // The buffer dies with this frame; libcurl must not keep writing to it.
  set_option(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  report_failure(diagnostic, result);
  if (file_source && result == CURLE_FILE_COULDNT_READ_FILE) {
    report_unreadable_file(file_source->path(), file_source->error());
  }
  return result;
}

}  // namespace

int transfer_attempt(char* const argv[], bool diagnostic, const SecretRedactor& redactor,
                     CURL* handle, TransferStats& stats, RetryState& retry) {
  if (is_download_scheme(url_scheme(argv[1], true))) {
    return download(argv, diagnostic, handle, stats, retry);
  }
  return upload(argv, diagnostic, redactor, handle, stats);
}

int probe_range_support(CURL* handle, const char* url) {
  set_option(handle, CURLOPT_URL, url);
  set_option(handle, CURLOPT_CONNECTTIMEOUT, 60L);
  set_option(handle, CURLOPT_RANGE, "0-0");
  // The probe's byte must not reach the output; the next attempt sets its
  // own writer and header function again.
  set_option(handle, CURLOPT_WRITEFUNCTION, discard_body);
  RangeCheck check;
  check.handle = handle;
  set_option(handle, CURLOPT_HEADERFUNCTION, range_check_header);
  set_option(handle, CURLOPT_HEADERDATA, static_cast<void*>(&check));
  const CURLcode result = curl_easy_perform(handle);
  set_option(handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
  char* effective_url = nullptr;
  long code = 0;
  if (result == CURLE_OK &&
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective_url) == CURLE_OK &&
      effective_url && strncmp(effective_url, "http", 4) == 0 &&
      curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code == 206) {
    return 1;
  }
  set_option(handle, CURLOPT_RANGE, static_cast<char*>(nullptr));
  return 0;
}

size_t ftp_body_writer(char* data, size_t size, size_t count, void* stream) {
  return fwrite(data, size, count, static_cast<FILE*>(stream));
}

}  // namespace quarlo
