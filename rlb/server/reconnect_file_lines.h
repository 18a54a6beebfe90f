// Reading the broker's reconnect file: one record per line,
// "<peer IP> <id> <cookie>", ids and cookies in decimal.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

namespace quarlo {

struct ReconnectFileLine {
  char peer_ip[128];
  uint32_t id;
  uint32_t cookie;
};

// Three blank-separated fields of at most 127 characters, the second and
// third taken by parse_rlb_id.
bool parse_reconnect_file_line(const char* line, ReconnectFileLine& out);

// Reads fp from where it stands, 127 characters at a time (a longer line
// reads as several), calling take for every valid line and logging
// "RLB: ERROR: line <n> is invalid in <name>." for every other.
void read_reconnect_file_lines(FILE* fp, const char* name,
                               const std::function<void(const ReconnectFileLine&)>& take);

}  // namespace quarlo
