// DCTransferQueue: the client side of a transfer-queue slot. While a slot
// is held, the file transfers of the socket layer add their bytes and
// microseconds to the queue's counters, and the queue reports them on its
// connection to the manager at the interval the manager asked for.
//
// This is the accounting and report part of the client; its owner installs
// the connection (a connected ReliSock, which the queue then owns) and the
// report interval.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/tcp/transfer_queue_io.h"

namespace quarlo {

class DCTransferQueue : public TransferQueueIo {
 public:
  DCTransferQueue();
  ~DCTransferQueue() override;
  DCTransferQueue(const DCTransferQueue&) = delete;
  DCTransferQueue& operator=(const DCTransferQueue&) = delete;

  // Takes over the connection to the manager; reports go out on it.
  void set_queue_socket(ReliSock* sock);
  ReliSock* queue_socket() const { return m_xfer_queue_sock.get(); }
  // Starts the report clock: the next report is due interval seconds from
  // now (0: no reports).
  void start_reports(int32_t interval_seconds);

  // Sends "%u %u %u %u %u %u %u %u": now, the microseconds since the last
  // report, bytes sent, bytes received, then file-read, file-write,
  // network-read and network-write microseconds. With disconnect, an empty
  // string follows as the request to end the connection. Then the counters
  // are zeroed and the next report is due at now plus the interval. A failed
  // send is only logged.
  void ReportIO(time_t now, bool disconnect) override;

 private:
  std::unique_ptr<ReliSock> m_xfer_queue_sock;
  int32_t m_last_report_sec = 0;
  int32_t m_last_report_usec = 0;
};

}  // namespace quarlo
