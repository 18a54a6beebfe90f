/*
 * Sorts a manager's reply into one outcome and composes the failure text. A missing record is
 * handled first, then one without a usable "Result", then a grant, and what remains is a refusal.
 * The caller's record is only read.
 */
#include "quarlo_daemon_client/transfer_queue/transfer_queue_reply.h"

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

TransferQueueReply interpret_transfer_queue_reply(const jovalin::Jovalin* reply, const char* peer,
                                                  const char* jobid, const char* fname) {
  TransferQueueReply out;
  // The outcome keeps its default, NOT_RECEIVED.
  if (!reply) {
    sprintf_into(out.reason,
                 "Failed to receive transfer queue response from %s for job %s (initial file %s).",
                 peer, jobid, fname);
    return out;
  }
  int32_t result = 0;
  if (!reply->ComputeAttrInt("Result", result)) {
    std::string printed;
    print_jovalin_public_to_string(printed, *reply, nullptr);
    out.outcome = TransferQueueReply::INVALID;
    sprintf_into(out.reason, "Invalid transfer queue response from %s for job %s (%s): %s", peer,
                 jobid, fname, printed.c_str());
    return out;
  }
  if (result == 1) {
    out.outcome = TransferQueueReply::GRANTED;
    // A grant without the attribute leaves the flag false, which pollSlot turns into an interval
    // of 0.
    out.has_report_interval = reply->ComputeAttrInt("ReportInterval", out.report_interval);
    // A negative interval would have a report sent with every block.
    if (out.has_report_interval && out.report_interval < 0) {
      // The flag and the negative interval stay set, so callers must test the outcome before using
      // them.
      out.outcome = TransferQueueReply::INVALID;
      sprintf_into(out.reason,
                   "Invalid transfer queue response from %s for job %s (%s): ReportInterval %d is "
                   "negative",
                   peer, jobid, fname, static_cast<int>(out.report_interval));
    }
    return out;
  }
  // Reached for each number other than 1, for example 0 or 2. The lookup's result is ignored: a
  // refusal that gives no reason is still a refusal.
  std::string error_string;
  reply->ComputeAttrString("ErrorString", error_string);
  out.outcome = TransferQueueReply::REJECTED;
  sprintf_into(out.reason, "Request to transfer files for %s (%s) was rejected by %s: %s", jobid,
               fname, peer, error_string.c_str());
  return out;
}

}  // namespace quarlo
