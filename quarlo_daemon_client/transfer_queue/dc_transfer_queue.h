// DCTransferQueue: the client side of a transfer-queue slot. Before a
// process uploads or downloads a job's sandbox it asks the scheduler's
// transfer-queue manager for a slot (RequestTransferQueueSlot), waits for
// the answer (pollSlot), reports its i/o at the interval the manager asked
// for while it transfers, and releases the slot when done (releaseSlot).
//
// The handle is a daemon handle on the scheduler that holds one TCP
// connection to the manager for the life of the slot. A direction the
// contact information leaves unlimited never opens a connection. While a
// slot is held, the file transfers of the socket layer add their bytes and
// microseconds to the counters (TransferQueueIo) and call maybeReportIO.
//
// Wire, client to manager: TRANSFER_QUEUE_REQUEST, the request record
// (Downloading, FileName, JobId, optional User, SandboxSize), then one
// report line per interval and, on release, the last line and an empty
// string. Manager to client: one reply record (Result, ErrorString,
// ReportInterval); the manager closes the connection to revoke the slot.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/transfer_queue/transfer_queue_contact_info.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/tcp/transfer_queue_io.h"

namespace quarlo {

class DCTransferQueue : public Daemon, public TransferQueueIo {
 public:
  // A schedd handle whose contact is the information's address, with its
  // two unlimited flags; no connection yet.
  explicit DCTransferQueue(const TransferQueueContactInfo& contact_info);
  // Copies the daemon handle and the two unlimited flags; the copy holds no
  // connection and no request.
  DCTransferQueue(const DCTransferQueue& other);
  // Releases this handle's slot first.
  DCTransferQueue& operator=(const DCTransferQueue& other);
  // Releases the slot.
  ~DCTransferQueue() override;

  bool isUnlimited(bool downloading) const {
    return downloading ? m_unlimited_downloads : m_unlimited_uploads;
  }

  // Sends a slot request (fname and jobid must be given); true when the
  // request went out, the direction is unlimited, or a slot of this
  // direction is held already (asking for the other direction while one is
  // held is fatal). The answer comes through pollSlot. timeout in seconds,
  // 0 for none. On failure error_desc holds the reason, which is logged.
  bool RequestTransferQueueSlot(bool downloading, int64_t sandbox_size, const char* fname,
                                const char* jobid, const char* queue_user, int32_t timeout,
                                std::string& error_desc);
  // Waits at most timeout seconds for the manager's answer. True when the
  // slot is granted (or the direction is unlimited); false with pending set
  // when no answer came in time; false with error_desc on a refusal or a
  // bad or missing answer.
  bool pollSlot(int32_t timeout, bool& pending, std::string& error_desc);
  // Whether a granted slot is still held: false without a connection, while
  // a request is pending, or when the manager closed the connection.
  bool slotStillValid();
  // Sends the last report and the disconnect request (when reports are
  // on), drops the connection and forgets the request.
  void releaseSlot();

  // Sends "%u %u %u %u %u %u %u %u": now, the microseconds since the last
  // report, bytes sent, bytes received, then file-read, file-write,
  // network-read and network-write microseconds. With disconnect, an empty
  // string follows as the request to end the connection. Then the counters
  // are zeroed and the next report is due at now plus the interval. A failed
  // send is only logged.
  void ReportIO(time_t now, bool disconnect) override;

  // The two steps of a grant, open to tests: take over a connection to the
  // manager (reports go out on it), and start the report clock (the next
  // report is due interval seconds from now; 0: no reports).
  void set_queue_socket(ReliSock* sock);
  ReliSock* queue_socket() const { return m_xfer_queue_sock.get(); }
  void start_reports(int32_t interval_seconds);

 private:
  // Keeps the failure in the rejection reason and the caller's text, and
  // logs it.
  void fail(const std::string& reason, std::string& error_desc);
  // Waits at most timeout seconds for the connection to turn readable,
  // waiting again after a signal; whether it did.
  bool waitForReply(int32_t timeout);
  void clearCounters();

  bool m_unlimited_uploads = true;
  bool m_unlimited_downloads = true;
  std::unique_ptr<ReliSock> m_xfer_queue_sock;
  std::string m_xfer_fname;
  std::string m_xfer_jobid;
  bool m_xfer_downloading = false;
  bool m_xfer_queue_pending = false;
  bool m_xfer_queue_go_ahead = false;
  std::string m_xfer_rejected_reason;
  int32_t m_last_report_sec = 0;
  int32_t m_last_report_usec = 0;
};

}  // namespace quarlo
