/*
 * Answers a waiting credential store client once its completion file appears or its retries run
 * out. Each check is a one-shot step: the timer handler fetches its record, looks for the file,
 * and either schedules the next check with the same record or sends the reply and deletes the
 * record. The count of live records follows their construction and destruction.
 */
#include "quarlo_daemon_client/credentials/credmon_completion_poll.h"

#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/root_scope.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

int live_records = 0;

bool schedule_check(CredmonPollRecord* record, unsigned delay) {
  if (!daemonCore) return false;
  // The record is attached only once a timer exists; the handler gets it back through
  // Get_HandlerData.
  if (daemonCore->Schedule_Timer(delay, poll_credmon_completion, kCredmonPollTimerName) < 0) {
    return false;
  }
  return daemonCore->Register_HandlerData(record);
}

void send_reply(CredmonPollRecord& record, long long result) {
  ReliSock& sock = *record.connection;
  sock.encode();
  int64_t reply = result;
  if (!sock.code(reply) || !emitJovalin(sock, record.return_record)) {
    dprintf(D_ALWAYS, "store_cred: Failed to send result.\n");
  } else if (!sock.end_of_message()) {
    dprintf(D_ALWAYS, "store_cred: Failed to send end of message.\n");
  }
}

}  // namespace

CredmonPollRecord::CredmonPollRecord() { ++live_records; }

CredmonPollRecord::~CredmonPollRecord() {
  delete connection;
  --live_records;
}

int credmon_waits_in_progress() { return live_records; }

bool start_credmon_completion_poll(CredmonPollRecord* record) { return schedule_check(record, 0); }

void poll_credmon_completion() {
  if (!daemonCore) return;
  auto* record = static_cast<CredmonPollRecord*>(daemonCore->Get_HandlerData());
  if (!record) return;
  dprintf(D_FULLDEBUG, "Checking for completion file: %s, retries: %i, sock: %p\n",
          record->completion_file.c_str(), record->retries_left,
          static_cast<void*>(record->connection));
  quarlo_platform::FileStat status{};
  int found;
  {
    // The braces end the root scope right after the file check, before any timer or socket work.
    RootScope as_root(true);
    found = stat_tz(record->completion_file.c_str(), &status) == 0;
  }
  long long result;
  if (!found) {
    if (record->retries_left > 0) {
      dprintf(D_FULLDEBUG, "Re-registering completion timer and dptr\n");
      record->retries_left -= 1;
      // Returning here keeps the record for the next check. With retries_left at 2, the file is
      // looked for three times: at once and after each of two further delays.
      if (schedule_check(record, 1)) return;
    }
    // Out of retries, or no further check could be set: the client learns
    // now rather than never.
    result = STORE_CRED_MONITOR_TIMEOUT;
  } else {
    dprintf(D_ALWAYS, "Completion file %s exists. mtime=%lld\n", record->completion_file.c_str(),
            static_cast<long long>(status.modification_time));
    // The file's modification time is itself the success result.
    result = status.modification_time;
  }
  send_reply(*record, result);
  // A failed send is only logged, so the record and its connection go either way.
  delete record;
}

}  // namespace quarlo
