/*
 * Times and sends the I/O reports of a held transfer-queue slot. Starting the clock stores the
 * present time and the interval. Each report measures from that stored time, sends one line if a
 * connection is set, zeroes the counters and stores the new time for the next one.
 */
#include "quarlo_daemon_client/transfer_queue/dc_transfer_queue.h"

#include <cstdio>
#include <string>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/time/unix_time.h"

namespace quarlo {

DCTransferQueue::DCTransferQueue() = default;
DCTransferQueue::~DCTransferQueue() = default;

void DCTransferQueue::set_queue_socket(ReliSock* sock) { m_xfer_queue_sock.reset(sock); }

void DCTransferQueue::start_reports(int32_t interval_seconds) {
  int usec = 0;
  const int64_t now = unix_time_usec(usec);
  m_last_report_sec = static_cast<int32_t>(now);
  m_last_report_usec = usec;
  m_report_interval = interval_seconds;
  m_next_report = now + interval_seconds;
}

void DCTransferQueue::ReportIO(time_t now, bool disconnect) {
  int now_usec = 0;
  const int64_t now_sec = unix_time_usec(now_usec);
  // Last report at 100 s 900000 us and now 102 s 100000 us: 2000000 - 800000 = 1200000 us.
  int64_t elapsed_usec =
      (now_sec - m_last_report_sec) * 1000000 + (int64_t{now_usec} - m_last_report_usec);
  // A clock set back between reports would otherwise turn into a huge unsigned number in the line.
  if (elapsed_usec < 0) elapsed_usec = 0;

  char line[200];
  snprintf(line, sizeof line, "%u %u %u %u %u %u %u %u", static_cast<unsigned>(now),
           static_cast<unsigned>(elapsed_usec), m_recent_bytes_sent, m_recent_bytes_received,
           m_recent_usec_file_read, m_recent_usec_file_write, m_recent_usec_net_read,
           m_recent_usec_net_write);

  if (m_xfer_queue_sock) {
    ReliSock& sock = *m_xfer_queue_sock;
    sock.encode();
    std::string text = line;
    if (!sock.code(text) || !sock.end_of_message()) {
      dprintf(D_FULLDEBUG, "Failed to send transfer queue i/o report.\n");
    }
    if (disconnect) {
      std::string empty;
      if (!sock.code(empty) || !sock.end_of_message()) {
        dprintf(D_ALWAYS, "Failed to send disconnect request.\n");
      }
    }
  }

  // Zeroed even when the send failed or no connection is set, so those amounts are not carried
  // into a later report.
  m_recent_bytes_sent = 0;
  m_recent_bytes_received = 0;
  m_recent_usec_file_read = 0;
  m_recent_usec_file_write = 0;
  m_recent_usec_net_read = 0;
  m_recent_usec_net_write = 0;
  m_last_report_sec = static_cast<int32_t>(now_sec);
  m_last_report_usec = now_usec;
  m_next_report = static_cast<int64_t>(now) + m_report_interval;
}

}  // namespace quarlo
