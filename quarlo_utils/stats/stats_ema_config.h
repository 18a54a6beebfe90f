// The time horizons of the moving-average probes ("1m" over 60 seconds, "1h"
// over 3600 ...), shared through counted pointers by every probe configured
// alike. A horizon also caches the weight of the last update interval it
// saw, since probes updated together mostly see the same interval.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace quarlo {

class stats_ema_config : public ClassyCountedPtr {
 public:
  struct horizon_config {
    int64_t horizon_seconds = 0;
    std::string horizon_name;
    double cached_alpha = 0;  // the weight of an update of cached_interval seconds
    int64_t cached_interval = 0;

    // 1 - exp(-interval / horizon_seconds), cached; 1 for a horizon of 0.
    double alpha_for(int64_t interval);
  };

  void addHorizon(int64_t seconds, const std::string& name);
  // Same number of horizons with the same lengths in the same order; names
  // are not compared. False for null.
  bool sameHorizons(const stats_ema_config* other) const;

  std::vector<horizon_config> horizons;
};

// Builds a new configuration from "NAME1:SECONDS1 NAME2:SECONDS2 ..." (items
// separated by blanks or commas) into config. On a bad item it returns false
// with error = "expecting NAME1:SECONDS1 NAME2:SECONDS2 ...", config keeping
// the horizons read before it. A negative length is a bad item: its weight
// would be negative and the averages would diverge. A null text is fatal.
bool build_ema_config_from_text(const char* text, classy_counted_ptr<stats_ema_config>& config,
                                std::string& error);

}  // namespace quarlo
