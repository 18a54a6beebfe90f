// What a file transfer over a socket accounts to a transfer queue: the bytes
// it moved and the microseconds it spent on the file and on the network,
// reported to the queue's manager at the interval the manager asked for.
//
// The queue itself is the transfer-queue client of the daemon clients
// (DCTransferQueue), a layer above this one; it derives from this class so
// that the socket layer can keep its counters without knowing it.
#pragma once

#include <cstdint>
#include <ctime>

namespace quarlo {

class TransferQueueIo {
 public:
  virtual ~TransferQueueIo() = default;

  // Sends the report line, zeroes the six counters and sets the next report
  // time to now plus the interval.
  virtual void ReportIO(time_t now, bool disconnect) = 0;
  // ReportIO(now, false) when an interval is set and now reached the next
  // report time.
  void maybeReportIO(time_t now) {
    if (m_report_interval != 0 && now >= m_next_report) ReportIO(now, false);
  }

  // Microsecond durations; only positive ones count. The counters wrap.
  void add_file_read_usec(int64_t usec) { add(m_recent_usec_file_read, usec); }
  void add_file_write_usec(int64_t usec) { add(m_recent_usec_file_write, usec); }
  void add_net_read_usec(int64_t usec) { add(m_recent_usec_net_read, usec); }
  void add_net_write_usec(int64_t usec) { add(m_recent_usec_net_write, usec); }
  void add_bytes_sent(int64_t bytes) { add(m_recent_bytes_sent, bytes); }
  void add_bytes_received(int64_t bytes) { add(m_recent_bytes_received, bytes); }

  int64_t m_next_report = 0;      // seconds since the epoch
  int32_t m_report_interval = 0;  // seconds; 0: no reports
  uint32_t m_recent_bytes_sent = 0;
  uint32_t m_recent_bytes_received = 0;
  uint32_t m_recent_usec_file_read = 0;
  uint32_t m_recent_usec_file_write = 0;
  uint32_t m_recent_usec_net_read = 0;
  uint32_t m_recent_usec_net_write = 0;

 private:
  static void add(uint32_t& counter, int64_t amount) {
    if (amount > 0) counter += static_cast<uint32_t>(amount);
  }
};

}  // namespace quarlo
