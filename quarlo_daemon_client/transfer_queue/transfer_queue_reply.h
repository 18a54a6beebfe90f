// What a transfer-queue manager's reply to a slot request means: the slot
// granted (with the report interval the manager asks for, if any), refused,
// or a reply the client cannot use. Kept apart from the connection so that
// any record can be put through it.
#pragma once

#include <cstdint>
#include <string>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

struct TransferQueueReply {
  enum Outcome { GRANTED, REJECTED, INVALID, NOT_RECEIVED };
  Outcome outcome = NOT_RECEIVED;
  // Set by a grant whose reply holds a numeric "ReportInterval" (a negative
  // one makes the reply INVALID).
  bool has_report_interval = false;
  int32_t report_interval = 0;
  // Empty for a grant; else the failure text for the caller and the log.
  std::string reason;
};

// The reply as read from the manager (null when none could be read); peer,
// job id and file name only shape the failure texts.
TransferQueueReply interpret_transfer_queue_reply(const jovalin::Jovalin* reply, const char* peer,
                                                  const char* jobid, const char* fname);

}  // namespace quarlo
