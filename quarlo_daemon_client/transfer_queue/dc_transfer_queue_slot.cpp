// The slot exchange of DCTransferQueue: the request, the wait for the
// manager's answer, and the check that a held slot is still held.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/timed_out_waits.h"
#include "quarlo_daemon_client/transfer_queue/dc_transfer_queue.h"
#include "quarlo_daemon_client/transfer_queue/transfer_queue_reply.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

void DCTransferQueue::fail(const std::string& reason, std::string& error_desc) {
  m_xfer_rejected_reason = reason;
  error_desc = reason;
  dprintf(D_ALWAYS, "%s\n", reason.c_str());
}

bool DCTransferQueue::RequestTransferQueueSlot(bool downloading, int64_t sandbox_size,
                                               const char* fname, const char* jobid,
                                               const char* queue_user, int32_t timeout,
                                               std::string& error_desc) {
  ASSERT(fname);
  ASSERT(jobid);
  if (isUnlimited(downloading)) {
    m_xfer_downloading = downloading;
    m_xfer_fname = fname;
    m_xfer_jobid = jobid;
    return true;
  }

  slotStillValid();
  if (m_xfer_queue_sock) {
    if (m_xfer_queue_pending || m_xfer_queue_go_ahead) {
      // The slot is held (or asked for) already.
      ASSERT(m_xfer_downloading == downloading);
      m_xfer_fname = fname;
      m_xfer_jobid = jobid;
      return true;
    }
    // The connection of a refused, failed or broken request holds no slot:
    // ask again on a new one.
    m_xfer_queue_sock.reset();
    m_report_interval = 0;
  }

  const time_t started = time(nullptr);
  ErrorStack errstack;
  ReliSock* sock = makeTcpSocket(timeout, 0, &errstack, false, false);
  if (!sock) {
    std::string reason;
    sprintf_into(reason, "Failed to connect to transfer queue manager for job %s (%s): %s.", jobid,
                 fname, errstack.fullText().c_str());
    fail(reason, error_desc);
    return false;
  }
  m_xfer_queue_sock.reset(sock);

  if (timeout) {
    timeout -= static_cast<int32_t>(time(nullptr) - started);
    if (timeout <= 0) timeout = 1;
  }

  if (dprintf_category_enabled(D_COMMAND)) {
    const char* manager = address();
    dprintf(D_COMMAND,
            "DCTransferQueue::RequestTransferQueueSlot(%s,...) making connection to %s\n",
            command_name_or_number(TRANSFER_QUEUE_REQUEST), manager ? manager : "NULL");
  }

  if (!startCommand(TRANSFER_QUEUE_REQUEST, sock, timeout, &errstack)) {
    m_xfer_queue_sock.reset();
    std::string reason;
    sprintf_into(reason, "Failed to initiate transfer queue request for job %s (%s): %s.", jobid,
                 fname, errstack.fullText().c_str());
    fail(reason, error_desc);
    return false;
  }

  m_xfer_downloading = downloading;
  m_xfer_fname = fname;
  m_xfer_jobid = jobid;

  jovalin::Jovalin request;
  request.PutBool("Downloading", downloading);
  request.InsertString("FileName", fname);
  request.InsertString("JobId", jobid);
  if (queue_user) request.InsertString("User", queue_user);
  request.InsertInt64("SandboxSize", sandbox_size);

  sock->encode();
  if (!emitJovalin(*sock, request) || !sock->end_of_message()) {
    std::string reason;
    sprintf_into(reason, "Failed to write transfer request to %s for job %s (initial file %s).",
                 sock->peer_text(), jobid, fname);
    // Gone as after a failed start, so that the next request connects again
    // instead of taking this connection for a slot it never got.
    m_xfer_queue_sock.reset();
    fail(reason, error_desc);
    return false;
  }
  sock->decode();
  m_xfer_queue_pending = true;
  return true;
}

bool DCTransferQueue::waitForReply(int32_t timeout) {
  ReliSock& sock = *m_xfer_queue_sock;
  if (sock.msgReady()) return true;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout > 0 ? timeout : 0);
  Selector selector;
  selector.add_fd(sock.get_file_desc(), Selector::IO_READ);
  for (;;) {
    int64_t remaining_usec =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    if (remaining_usec < 0) remaining_usec = 0;
    selector.arm_timeout(remaining_usec / 1000000, remaining_usec % 1000000);
    selector.run();
    if (selector.was_signalled()) continue;
    // A failed wait lets the read find out what is wrong.
    return !selector.did_time_out();
  }
}

bool DCTransferQueue::pollSlot(int32_t timeout, bool& pending, std::string& error_desc) {
  if (isUnlimited(m_xfer_downloading)) return true;

  slotStillValid();
  if (!m_xfer_queue_pending) {
    pending = false;
    if (!m_xfer_queue_go_ahead) error_desc = m_xfer_rejected_reason;
    return m_xfer_queue_go_ahead;
  }

  // A poll is a call of its own: the wait for the answer's first byte and
  // its reading end at one deadline, the poll's time-out (a poll without
  // one reads an answer that has begun under the default).
  ReliSock& sock = *m_xfer_queue_sock;
  sock.begin_call(timeout > 0 ? timeout : client_default_wait_seconds());
  if (!waitForReply(timeout)) {
    pending = true;
    return false;
  }

  sock.decode();
  jovalin::Jovalin reply;
  const bool received = getJovalin(sock, reply) && sock.end_of_message();
  TransferQueueReply answer = interpret_transfer_queue_reply(
      received ? &reply : nullptr, sock.peer_text(), m_xfer_jobid.c_str(), m_xfer_fname.c_str());
  if (!received) {
    const std::string timed_out = note_timed_out_wait(nullptr, sock, "the transfer queue's answer");
    if (!timed_out.empty()) answer.reason += " (" + timed_out + ")";
  }

  m_xfer_queue_pending = false;
  pending = false;
  if (answer.outcome == TransferQueueReply::GRANTED) {
    m_xfer_queue_go_ahead = true;
    // Reports only when the manager asks for them.
    start_reports(answer.has_report_interval ? answer.report_interval : 0);
    return true;
  }
  m_xfer_queue_go_ahead = false;
  fail(answer.reason, error_desc);
  return false;
}

bool DCTransferQueue::slotStillValid() {
  if (!m_xfer_queue_sock || m_xfer_queue_pending) return false;
  // The manager sends nothing while a slot is held: anything to read means
  // it closed the connection or revoked the slot.
  Selector selector;
  selector.add_fd(m_xfer_queue_sock->get_file_desc(), Selector::IO_READ);
  selector.arm_timeout(0, 0);
  selector.run();
  if (!selector.fds_are_ready()) return true;
  std::string reason;
  sprintf_into(reason, "Connection to transfer queue manager %s for %s has gone bad.",
               m_xfer_queue_sock->peer_text(), m_xfer_fname.c_str());
  m_xfer_rejected_reason = reason;
  dprintf(D_ALWAYS, "%s\n", reason.c_str());
  m_xfer_queue_go_ahead = false;
  return false;
}

}  // namespace quarlo
