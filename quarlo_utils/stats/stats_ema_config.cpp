/*
 * Parses the horizon list of the moving averages and computes the weight of a sample for its
 * interval. The order of the items matters, since probes pair averages with horizons by index and
 * sameHorizons compares position by position. alpha_for writes its cache into the configuration,
 * which several probes may share.
 */
#include "quarlo_utils/stats/stats_ema_config.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

double stats_ema_config::horizon_config::alpha_for(int64_t interval) {
  // The cache is keyed by the interval alone, so horizon_seconds must not change once a weight is
  // cached. For 5 seconds of 60 the weight is 1 - exp(-5/60), about 0.08.
  if (interval != cached_interval) {
    cached_interval = interval;
    // A length of 0 would divide by zero; weight 1 makes the average equal the latest sample.
    cached_alpha =
        horizon_seconds == 0
            ? 1.0
            : 1.0 - std::exp(-static_cast<double>(interval) / static_cast<double>(horizon_seconds));
  }
  return cached_alpha;
}

void stats_ema_config::addHorizon(int64_t seconds, const std::string& name) {
  horizon_config horizon;
  horizon.horizon_seconds = seconds;
  horizon.horizon_name = name;
  horizons.push_back(horizon);
}

bool stats_ema_config::sameHorizons(const stats_ema_config* other) const {
  if (other == nullptr || other->horizons.size() != horizons.size()) return false;
  for (size_t i = 0; i < horizons.size(); ++i) {
    if (horizons[i].horizon_seconds != other->horizons[i].horizon_seconds) return false;
  }
  return true;
}

bool build_ema_config_from_text(const char* ema_conf, classy_counted_ptr<stats_ema_config>& config,
                                std::string& error) {
  ASSERT(ema_conf);
  config = classy_counted_ptr<stats_ema_config>(new stats_ema_config);
  const char* p = ema_conf;
  for (;;) {
    while (std::isspace(static_cast<unsigned char>(*p)) || *p == ',') ++p;
    if (*p == '\0') return true;
    const char* colon = std::strchr(p, ':');
    if (colon == nullptr) break;
    const std::string name(p, colon);
    char* end = nullptr;
    const long long seconds = std::strtoll(colon + 1, &end, 10);
    const bool digits_read = end != colon + 1;
    const bool item_ends =
        *end == '\0' || *end == ',' || std::isspace(static_cast<unsigned char>(*end));
    // In "1m:60,1h:3600" the first number ends at the comma and is accepted; "1m:60s" stops at the
    // s and is refused.
    if (!digits_read || !item_ends || seconds < 0) break;
    config->addHorizon(seconds, name);
    p = end;
  }
  error = "expecting NAME1:SECONDS1 NAME2:SECONDS2 ...";
  return false;
}

}  // namespace quarlo
