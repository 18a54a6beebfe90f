// What pellimar reports about its run: outcome, error text, timings, byte
// counts, tries, the HTTP status, what caches said, and where the data came
// from. main owns one instance for the whole run; the attempts and the
// header callback update it, and at the end it becomes the statistics record.
#pragma once

#include <cstdint>
#include <string>

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class TransferStats {
 public:
  TransferStats();
  // Zeroes the counters and outcome; the texts are left as they are.
  void Reset();
  // Writes the statistics as attributes of `record` (typed inserts).
  void ToJovalin(jovalin::Jovalin& record) const;

  bool success;
  double connection_seconds;
  int64_t end_time;    // Unix seconds
  int64_t start_time;  // Unix seconds
  int64_t file_bytes;
  int32_t http_status;
  int64_t total_bytes;
  int32_t tries;
  std::string cache_hit_or_miss;
  std::string cache_host;
  std::string error;
  std::string host_name;
  std::string local_machine_name;
  std::string protocol;
  std::string type;
  std::string url;
};

// Fills protocol, url and host name of `stats` from SOURCE (argv[1]), a URL's
// password hidden, and the local machine's canonical name.
void fill_url_stats(TransferStats& stats, char* const argv[]);

}  // namespace quarlo
