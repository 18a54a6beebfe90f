// The publishing mode of the test daemon (TESTD_PUBLISH_COUNT above 0):
// from its loop, once a second, the daemon sends its own record to its
// configured collectors through UpdateCollectors, non-blocking, as
// UPDATE_MASTER_AD, TESTD_PUBLISH_COUNT times. The record carries the
// daemon's attributes, Name "publisher" and "UpdateCount" (1, 2, ...), so
// that DAEMON_SHUTDOWN expressions can name an update. Each update logs
// "test daemon: published update <n> to <k> collectors". With
// TESTD_PUBLISH_TOKEN_REQUESTS true a failed update may start an automatic
// token request (identity the default, authorization ADVERTISE_MASTER),
// whose outcome logs "test daemon: token request callback <true|false>, <n>
// cached sessions" (the sessions of the current cache at that moment).
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

void start_publishing_mode(quarlo::DaemonCore& core);

}  // namespace quarlo_test
