#include "tests/support/test_daemon/publishing_mode.h"

#include <cstdlib>
#include <memory>

#include "jovalin/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo_test {
namespace publishing_mode {
namespace {

class Publisher : public quarlo::Service {
 public:
  Publisher(quarlo::DaemonCore& core, int count) : core_(core), left_(count) {}

  void publish() {
    if (left_ <= 0) return;
    --left_;
    ++sent_;
    jovalin::Jovalin record;
    core_.publishDaemonAttributes(record);
    record.InsertString("MyType", "DaemonMaster");
    record.InsertString("Name", "publisher");
    record.InsertInt("UpdateCount", sent_);
    const int handed = core_.UpdateCollectors(quarlo::UPDATE_MASTER_AD, &record, nullptr, true);
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: published update %d to %d collectors\n",
                    sent_, handed);
    if (left_ > 0) {
      core_.Schedule_ServiceTimer(
          1, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&Publisher::publish),
          "Publisher::publish", this);
    }
  }

 private:
  quarlo::DaemonCore& core_;
  int left_;
  int sent_ = 0;
};

std::unique_ptr<Publisher> publisher;

}  // namespace
}  // namespace publishing_mode

void start_publishing_mode(quarlo::DaemonCore& core) {
  const int count = quarlo::config_int("TESTD_PUBLISH_COUNT", 0, 0, 1000);
  if (count <= 0) return;
  using publishing_mode::Publisher;
  using publishing_mode::publisher;
  publisher = std::make_unique<Publisher>(core, count);
  // Gone at exit, when no timer can call it any more.
  std::atexit(+[] { publisher.reset(); });
  core.Schedule_ServiceTimer(
      0, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&Publisher::publish),
      "Publisher::publish", publisher.get());
}

}  // namespace quarlo_test
