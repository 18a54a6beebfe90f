// Forward name lookups: the lookup hints that follow ENABLE_IPV4 and
// ENABLE_IPV6, the timing of every lookup into the name-resolution probes,
// and the answer reordered so that one protocol's addresses come first.
//
// An answer is shared by reference count between the cursors that walk it;
// it is copied once, only when it is reordered.
#pragma once

#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/stats/stats_summary.h"
#include "quarlo_utils/stats/stats_windowed.h"

namespace quarlo {

// Lookups slower than these (strictly) are warned about.
inline constexpr double slow_getaddrinfo_seconds = 2.0;
inline constexpr double slow_getnameinfo_seconds = 2.0;

// One resolver answer and the cursors that share it.
struct shared_addrinfo {
  int count = 0;
  addrinfo* list = nullptr;
  bool copied = false;  // built here from copies, else the resolver's own list
};

class addrinfo_cursor {
 public:
  addrinfo_cursor() = default;
  // Shares the holder (its count goes up) and starts before the first entry.
  explicit addrinfo_cursor(shared_addrinfo* holder);
  addrinfo_cursor(addrinfo_cursor&& other) noexcept;
  addrinfo_cursor& operator=(addrinfo_cursor&& other) noexcept;
  addrinfo_cursor(const addrinfo_cursor&) = delete;
  addrinfo_cursor& operator=(const addrinfo_cursor&) = delete;
  ~addrinfo_cursor();

  // The next entry of a family in use (IPv4, IPv6, Unix), or NULL at the end.
  // The first entry returned always carries the canonical name.
  addrinfo* next();
  void rewind() { current_ = nullptr; }

 private:
  void release();

  shared_addrinfo* holder_ = nullptr;
  addrinfo* current_ = nullptr;
};

// AI_CANONNAME, SOCK_STREAM, IPPROTO_TCP; AF_INET when ENABLE_IPV6 is false,
// else AF_INET6 when ENABLE_IPV4 is false, else AF_UNSPEC.
addrinfo default_lookup_hints();

// Looks node up (timed, counted in the probes); 0 with the ordered answer in
// out, or the resolver's error code with out unchanged.
int ipv6_getaddrinfo(const char* node, const char* service, addrinfo_cursor& out,
                     const addrinfo& hints);

// The four lookup-timing probes, registered later by the daemon core as
// "DCNameResolve", "DCNameResolveFast", "DCNameResolveSlow" and
// "DCNameResolveFail".
struct name_resolve_stats {
  stats_windowed<stats_summary> all;
  stats_windowed<stats_summary> fast;
  stats_windowed<stats_summary> slow;
  stats_windowed<stats_summary> fail;
};
name_resolve_stats& name_resolution_stats();
// For tests: every probe back to empty.
void reset_name_resolution_stats();

}  // namespace quarlo
