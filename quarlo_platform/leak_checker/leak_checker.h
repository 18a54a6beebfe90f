// Allocations that a host library makes and never frees, whatever its
// caller releases, marked as known to the leak checker of a sanitized
// build; nothing in any other build.
#pragma once

namespace quarlo_platform {

// While it lives, allocations made on this thread are not reported as
// leaks. Keep it around the one library call that leaks, not more.
class KnownLibraryLeaks {
 public:
  KnownLibraryLeaks();
  ~KnownLibraryLeaks();
  KnownLibraryLeaks(const KnownLibraryLeaks&) = delete;
  KnownLibraryLeaks& operator=(const KnownLibraryLeaks&) = delete;
};

}  // namespace quarlo_platform
