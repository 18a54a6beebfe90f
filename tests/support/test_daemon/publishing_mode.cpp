/*
 * Publishes a daemon record to the collectors from a timer. start_publishing_mode reads the
 * settings once, creates the single Publisher and schedules its publish method; each call to that
 * method sends one update and schedules the next while updates are left. Outcomes of token
 * requests do not come back to the Publisher but go to a free function that only logs them.
 */
#include "tests/support/test_daemon/publishing_mode.h"

#include <cstdlib>
#include <memory>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/tokens/token_requester.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo_test {
namespace publishing_mode {
namespace {

// The outcome of an automatic token request, with the number of sessions
// the current cache still holds.
void log_token_outcome(bool success, void*) {
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: token request callback %s, %d cached sessions\n",
                  success ? "true" : "false", quarlo::SecMan::sessionCache()->sessionCount());
}

// One requester serves each update that may ask for a token. It is passed by address to a
// non-blocking send, so it needs a lifetime longer than the publish call.
quarlo::CollectorUpdateTokenRequester token_requester(&log_token_outcome, nullptr);

class Publisher : public quarlo::Service {
 public:
  Publisher(quarlo::DaemonCore& core, int count, bool token_requests)
      : core_(core), left_(count), token_requests_(token_requests) {}

  // Counts left_ down and sent_ up together: with a count of 3 the records carry UpdateCount 1, 2
  // and 3, and the third call schedules no further timer.
  void publish() {
    if (left_ <= 0) return;
    --left_;
    ++sent_;
    jovalin::Jovalin record;
    core_.publishDaemonAttributes(record);
    record.InsertString("MyType", "DaemonMaster");
    record.InsertString("Name", "publisher");
    record.InsertInt("UpdateCount", sent_);
    const int handed = core_.UpdateCollectors(quarlo::UPDATE_MASTER_AD, &record, nullptr, true,
                                              token_requests_ ? &token_requester : nullptr, "",
                                              "ADVERTISE_MASTER");
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: published update %d to %d collectors\n", sent_,
                    handed);
    if (left_ > 0) {
      core_.Schedule_ServiceTimer(
          1, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&Publisher::publish),
          "Publisher::publish", this);
    }
  }

 private:
  quarlo::DaemonCore& core_;
  int left_;
  bool token_requests_;
  int sent_ = 0;
};

std::unique_ptr<Publisher> publisher;

}  // namespace
}  // namespace publishing_mode

void start_publishing_mode(quarlo::DaemonCore& core) {
  const int count = quarlo::config_int("TESTD_PUBLISH_COUNT", 0, 0, 1000);
  // Zero is also the default, so without the setting no publisher exists and no timer is set.
  if (count <= 0) return;
  using publishing_mode::Publisher;
  using publishing_mode::publisher;
  publisher = std::make_unique<Publisher>(
      core, count, quarlo::config_bool("TESTD_PUBLISH_TOKEN_REQUESTS", false));
  // Gone at exit, when no timer can call it any more.
  std::atexit(+[] { publisher.reset(); });
  // A delay of 0 sends the first update from the loop, not from inside this function.
  core.Schedule_ServiceTimer(
      0, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&Publisher::publish),
      "Publisher::publish", publisher.get());
}

}  // namespace quarlo_test
