// For tests: every cache of system information back to its state at start
// (settings unread, counts and names not detected, interface list stale).
#pragma once

namespace quarlo {

void sysapi_reset_caches();

}  // namespace quarlo
