// Horizon lists ("1m:60 1h:3600") and publish-flag texts ("DC:2R ALL:1")
// come from configuration files. A configuration that builds must also run:
// a rate probe over it is updated, reconfigured and published.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "quarlo_utils/stats/stats_ema.h"
#include "quarlo_utils/stats/stats_ema_config.h"
#include "quarlo_utils/stats/stats_publish_config.h"

namespace {

// Logging set up with no outputs: messages are dropped, not queued forever.
bool set_up_logging() {
  quarlo::dprintf_install_outputs(nullptr, 0);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool logging_ready = set_up_logging();  // once, on the first input
  (void)logging_ready;
  const std::string text(reinterpret_cast<const char*>(data), size);

  const int32_t flags =
      quarlo::parse_stats_publish_flags(text.c_str(), "DC", "DAEMONCORE", quarlo::PUB_RECENT_ENTRY);
  const int32_t known = quarlo::PUB_RECENT_ENTRY | quarlo::PUB_LEVEL | quarlo::PUB_DEBUG_ENTRY |
                        quarlo::PUB_NONZERO | quarlo::PUB_L_OPTION;
  if (flags & ~known) abort();

  quarlo::classy_counted_ptr<quarlo::stats_ema_config> config;
  std::string error;
  const bool built = quarlo::build_ema_config_from_text(text.c_str(), config, error);
  if (!config || built != error.empty()) abort();
  for (const auto& horizon : config->horizons) {
    if (horizon.horizon_seconds < 0) abort();
  }

  quarlo::stats_ema_rate<uint64_t> rate;
  rate.update(1000);
  rate.setConfig(config);
  rate.add(size);
  rate.update(1060);
  rate.set(size / 2);
  rate.update(1061);
  jovalin::Jovalin record;
  rate.publish(record, "FuzzSeconds", quarlo::PUB_EMA_RATE_DEFAULT | quarlo::PUB_LEVEL_3);
  rate.setConfig(nullptr);
  rate.unpublish(record, "FuzzSeconds");
  return 0;
}
