// pellimar: Quarlo's file-transfer plugin. Started once per file with
// SOURCE DEST [-diagnostic], it downloads a URL into DEST (or uploads the
// local file SOURCE to the URL DEST), retrying with a linear back-off, and
// prints its statistics record; "-jovalin" alone prints what it can do,
// "--help" its usage.
#include <curl/curl.h>
#include <errno.h>
#include <stdio.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_filetransfer_plugins/diagnostic_trace.h"
#include "quarlo_filetransfer_plugins/ending_signals.h"
#include "quarlo_filetransfer_plugins/local_failures.h"
#include "quarlo_filetransfer_plugins/secret_redactor.h"
#include "quarlo_filetransfer_plugins/transfer_attempt.h"
#include "quarlo_filetransfer_plugins/transfer_stats.h"
#include "quarlo_filetransfer_plugins/usage.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/time/unix_time.h"

namespace {

const char kCapabilities[] =
    "PluginVersion = \"0.1\"\n"
    "PluginType = \"FileTransfer\"\n"
    "SupportedMethods = \"http,https,ftp,file\"\n";

// The first try comes at once and each later one after a wait a second
// longer than the one before, the last after 20 seconds: 21 tries.
constexpr int kWaitStepMs = 1000;
constexpr int kLongestWaitMs = 20000;
constexpr int kMostTries = kLongestWaitMs / kWaitStepMs + 1;

// libcurl results worth another attempt.
bool is_retryable(int result) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_READ_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return true;
    default: return false;
  }
}

// Whole Unix seconds, through the seconds-and-microseconds clock.
int64_t now_seconds() {
  int usec = 0;
  const int64_t sec = quarlo::unix_time_usec(usec);
  return static_cast<int64_t>(static_cast<double>(sec) + usec * 0.000001);
}

// A wrong call: the usage, exit status 1.
int usage(const char* program) {
  quarlo::print_usage(program ? program : "", kMostTries);
  return 1;
}

bool is_help_request(const char* argument) {
  return strcmp(argument, "--help") == 0 || strcmp(argument, "-h") == 0;
}

// Help asked for: the usage, and success only when all of it was written.
int help(const char* program) {
  quarlo::print_usage(program, kMostTries);
  return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}

// Prints the statistics record: true when all of it reached standard output,
// else false after saying why on standard error.
bool print_record(const quarlo::MyString& printed) {
  // A failed download to "-" was judged and said already; what counts now is
  // whether the record itself gets out.
  clearerr(stdout);
  errno = 0;
  printf("%s", printed.c_str());
  if (fflush(stdout) == 0 && !ferror(stdout)) return true;
  quarlo::report_unwritten_record(errno != 0 ? errno : EIO);
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A standard descriptor closed by the caller would be taken by the next
  // open (a socket of libcurl, the output file) and written to as standard
  // output; held on /dev/null, a write there fails as on the closed one.
  quarlo_platform::hold_standard_descriptors();
  jovalin::Jovalin record;
  quarlo::TransferStats stats;
  quarlo::MyString printed;

  if (argc == 2 && strcmp(argv[1], "-jovalin") == 0) {
    printf("%s", kCapabilities);
    return 0;
  }
  if (argc == 2 && is_help_request(argv[1])) return help(argv[0]);
  if (argc < 3) return usage(argc > 0 ? argv[0] : nullptr);
  bool diagnostic = false;
  if (argc >= 4) {
    if (strcmp(argv[3], "-diagnostic") != 0) return usage(argv[0]);
    diagnostic = true;
  }

  const CURLcode init = curl_global_init(CURL_GLOBAL_ALL);
  if (init != CURLE_OK) {
    fprintf(stderr, "Error: pellimar initialization failed with error code %d\n",
            static_cast<int>(init));
    return -1;
  }
  CURL* handle = curl_easy_init();
  if (!handle) return -1;
  // What libcurl says of the transfer carries the URLs' credentials in other
  // forms than the URL (an Authorization header, an ftp PASS): all are hidden.
  quarlo::SecretRedactor redactor;
  redactor.addUrl(argv[1]);
  redactor.addUrl(argv[2]);
  if (diagnostic) quarlo::show_redacted_trace(handle, redactor);

  quarlo::fill_url_stats(stats, argv);
  stats.start_time = now_seconds();

  // Attempt k waits k seconds first; kMostTries attempts at most.
  quarlo::RetryState retry;
  quarlo::remove_staged_output_on_ending_signals(&retry.staged);
  int result = 0;
  int delay_ms = 0;
  for (int tries = 1;; ++tries) {
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    delay_ms += kWaitStepMs;
    result = quarlo::transfer_attempt(argv, diagnostic, redactor, handle, stats, retry);
    if (result == 0 || !is_retryable(result)) break;
    // Bytes that went out where they cannot be taken back would be sent twice.
    if (retry.resume.output_spent) break;
    if (delay_ms > kLongestWaitMs) {
      if (diagnostic) fprintf(stderr, "try %d of %d, no tries left\n", tries, kMostTries);
      break;
    }
    if (diagnostic) {
      fprintf(stderr, "try %d of %d, next in %d s\n", tries, kMostTries, delay_ms / 1000);
    }
  }
  stats.end_time = now_seconds();
  // A whole download is in DEST's place already; any other leaves nothing.
  quarlo::discard_staged_output(retry.staged);

  // The record is the verdict the caller reads: a record that did not fully
  // reach standard output cannot report success.
  bool record_written = true;
  if (result != quarlo::kOutputNotOpened) {
    stats.error = redactor.redact(stats.error);
    stats.ToJovalin(record);
    quarlo::print_jovalin_public(printed, record, nullptr);
    record_written = print_record(printed);
  }
  curl_easy_cleanup(handle);
  curl_global_cleanup();
  // The last close of standard output can still fail (a file system that
  // reports a lost write only then).
  if (result != quarlo::kOutputNotOpened && fclose(stdout) != 0 && record_written) {
    quarlo::report_unwritten_record(errno);
    record_written = false;
  }
  return result == 0 && record_written ? 0 : 1;
}
