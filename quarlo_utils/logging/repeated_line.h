// A log line that a peer, or the host, can make come again at will (a full
// table, a refused accept, a bound reached, an exchange a peer broke off):
// written when it first comes, then at most once per interval, each time
// with how often it came in between unwritten. A flood then costs the log
// a line a second, not a line an attempt. With a burst of n, the first n
// are written as they come and each interval gives back one more, up to
// n. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace quarlo {

// The burst of a line a peer can cause before it is authorized: a few
// refusals in a row are each worth reading whole; a flood is not.
constexpr int kPeerLineBurst = 64;

class RepeatedLine {
 public:
  explicit RepeatedLine(int64_t interval_ms = 1000, int burst = 1)
      : interval_ms_(interval_ms), burst_(burst) {}

  // Whether to write the line now; left_out gets the times it came since
  // the last one written without being written.
  bool due(int64_t& left_out);

 private:
  std::mutex mutex_;
  const int64_t interval_ms_;
  const int burst_;
  int64_t tokens_ = 0;
  bool written_ = false;
  int64_t last_ms_ = 0;
  int64_t left_out_ = 0;
};

// dprintf of a line kept to its RepeatedLine: when it is due, a note of
// the times left out comes first, then the line as it stands. Whether it
// was written, for lines that belong with it.
bool dprintf_repeated(RepeatedLine& line, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// The same for a line that both a peer not yet authorized and an
// authorized one can cause: kept to its limit while limited holds (the
// peer is not yet authorized), written every time otherwise.
bool dprintf_repeated_if(bool limited, RepeatedLine& line, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace quarlo
