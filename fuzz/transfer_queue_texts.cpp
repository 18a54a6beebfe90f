// The transfer-queue client's untrusted texts: the contact text a scheduler
// hands over, through the validating parser, and a manager's reply record,
// through what a poll makes of it. The input is the contact text up to its
// first NUL and the reply's attribute lines after it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "fuzz/quiet_logging.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/transfer_queue/transfer_queue_contact_info.h"
#include "quarlo_daemon_client/transfer_queue/transfer_queue_reply.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"

namespace {

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

void contact_text(const std::string& text) {
  quarlo::TransferQueueContactInfo info;
  std::string error;
  if (!quarlo::parse_transfer_queue_contact_text(text.c_str(), info, error)) {
    trap_unless(starts_with(error, "Invalid transfer queue contact info: ") ||
                starts_with(error, "Unexpected value ") ||
                starts_with(error, "unexpected TransferQueueContactInfo: "));
    return;
  }
  std::string written;
  if (!info.toText(written)) {
    trap_unless(info.unlimitedUploads() && info.unlimitedDownloads());
    return;
  }
  // What is written reads back the same, unless the address itself holds
  // the entry separator.
  if (info.address().find(';') != std::string::npos) return;
  quarlo::TransferQueueContactInfo again;
  trap_unless(quarlo::parse_transfer_queue_contact_text(written.c_str(), again, error));
  trap_unless(again.address() == info.address());
  trap_unless(again.unlimitedUploads() == info.unlimitedUploads());
  trap_unless(again.unlimitedDownloads() == info.unlimitedDownloads());
}

void reply_record(const std::string& lines) {
  jovalin::Jovalin reply;
  quarlo::parse_jovalin_text_lines(lines.c_str(), reply);
  const quarlo::TransferQueueReply answer =
      quarlo::interpret_transfer_queue_reply(&reply, "<127.0.0.1:9>", "1.0", "f");
  switch (answer.outcome) {
    case quarlo::TransferQueueReply::GRANTED: trap_unless(answer.reason.empty()); break;
    case quarlo::TransferQueueReply::REJECTED:
      trap_unless(
          starts_with(answer.reason, "Request to transfer files for 1.0 (f) was rejected by "));
      break;
    case quarlo::TransferQueueReply::INVALID:
      trap_unless(starts_with(answer.reason, "Invalid transfer queue response from "));
      break;
    case quarlo::TransferQueueReply::NOT_RECEIVED: trap_unless(false);  // a reply was read
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::quiet_logging();
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  contact_text(input.substr(0, split));
  if (split != std::string::npos) reply_record(input.substr(split + 1));
  return 0;
}
