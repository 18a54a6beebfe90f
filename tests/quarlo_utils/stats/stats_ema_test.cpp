/*
 * Tests exponential moving averages kept over several named horizons. A text is parsed into a
 * shared, reference-counted configuration, which is attached to a probe; values are then added or
 * set, and update folds them in for the time since the previous update. The average probe folds
 * the held value, the rate probe the pending amount divided by the elapsed seconds. Most tests
 * pass small made-up times to update, so results can be computed by hand, and a horizon of 0 gives
 * the newest sample full weight.
 */
#include "quarlo_utils/stats/stats_ema.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/stats/publish_flags.h"
#include "tests/quarlo_utils/stats/published_attrs.h"

namespace {

using namespace quarlo;
using statstest::published;

// Each malformed text gives this same message, whatever is wrong with it.
constexpr char kExpecting[] = "expecting NAME1:SECONDS1 NAME2:SECONDS2 ...";

classy_counted_ptr<stats_ema_config> config_of(const char* text) {
  classy_counted_ptr<stats_ema_config> config;
  std::string error;
  EXPECT_TRUE(build_ema_config_from_text(text, config, error)) << text << ": " << error;
  return config;
}

// Flattens the horizons into pairs, which can be compared in one step and keep the configured
// order.
std::vector<std::pair<std::string, int64_t>> horizons_of(const stats_ema_config& config) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& h : config.horizons) out.emplace_back(h.horizon_name, h.horizon_seconds);
  return out;
}

TEST(StatsEmaConfigTest, HorizonTexts) {
  using Horizons = std::vector<std::pair<std::string, int64_t>>;
  const Horizons minute_and_hour = {{"1m", 60}, {"1h", 3600}};
  struct Case {
    const char* text;
    bool ok;
    Horizons horizons;  // as built, also the part kept before a bad item
  };
  const Case cases[] = {
      {"1m:60, 1h:3600", true, minute_and_hour},
      {"  1m:60 1h:3600  ", true, minute_and_hour},
      {",1m:+60,,\t1h:3600,", true, minute_and_hour},
      {"", true, {}},
      {"now:0", true, {{"now", 0}}},  // a horizon of 0 is allowed
      {"1m60", false, {}},
      {"1m:x", false, {}},
      {"1m:", false, {}},
      {"1m:60x", false, {}},
      {"1m:60 1h:-3600", false, {{"1m", 60}}},  // a negative horizon would diverge
      {"1m:60 tail", false, {{"1m", 60}}},
  };
  for (const Case& c : cases) {
    classy_counted_ptr<stats_ema_config> config;
    std::string error;
    EXPECT_EQ(build_ema_config_from_text(c.text, config, error), c.ok) << c.text;
    EXPECT_EQ(error, c.ok ? "" : kExpecting) << c.text;
    // A configuration is built even when parsing fails; it holds the items before the bad one, so
    // callers must look at the result and not at the pointer.
    ASSERT_TRUE(config) << c.text;
    EXPECT_EQ(horizons_of(*config), c.horizons) << c.text;
  }
}

TEST(StatsEmaConfigTest, SameHorizonsComparesLengthsOnly) {
  auto a = config_of("1m:60 1h:3600");
  EXPECT_TRUE(a->sameHorizons(config_of("x:60 y:3600").get()));
  // The lengths are compared position by position, so the same two in another order do not match.
  EXPECT_FALSE(a->sameHorizons(config_of("1h:3600 1m:60").get()));
  EXPECT_FALSE(a->sameHorizons(config_of("1m:60").get()));
  EXPECT_FALSE(a->sameHorizons(nullptr));
}

TEST(StatsEmaConfigDeathTest, NullTextIsFatal) {
  // A null text ends the process, unlike a malformed one, which is reported through the return
  // value.
  EXPECT_EXIT(
      {
        classy_counted_ptr<stats_ema_config> config;
        std::string error;
        build_ema_config_from_text(nullptr, config, error);
      },
      testing::ExitedWithCode(4), "Assertion ERROR on \\(ema_conf\\)");
}

// The configuration is shared by counts: it outlives the builder's pointer
// and goes with the last probe (AddressSanitizer sees a leak or a use after
// free otherwise).
TEST(StatsEmaConfigTest, ConfigurationLivesAsLongAsItsLastProbe) {
  auto* first = new stats_ema_average<double>;
  auto* second = new stats_ema_rate<int32_t>;
  // A plain pointer adds no count, so it can watch the configuration without keeping it alive.
  stats_ema_config* raw = nullptr;
  {
    classy_counted_ptr<stats_ema_config> built = config_of("1m:60");
    raw = built.get();
    first->setConfig(built);
    second->setConfig(built);
    // One count for the local pointer and one for each of the two probes.
    EXPECT_EQ(raw->refCount(), 3);
  }
  EXPECT_EQ(raw->refCount(), 2);
  delete first;
  EXPECT_EQ(raw->refCount(), 1);
  // Read after the builder's pointer and the first probe are gone: the second probe's count alone
  // keeps the horizons valid.
  EXPECT_EQ(raw->horizons.at(0).horizon_name, "1m");
  delete second;
}

TEST(StatsEmaAverageTest, HeldValueApproachesItOverOneHorizon) {
  stats_ema_average<int32_t> probe;
  probe.setConfig(config_of("1m:60"));
  // Construction sets last_update to the wall clock, so this first call just moves the start to
  // 1000 and folds nothing in. That is why total_elapsed ends at 180.
  probe.update(1000);
  probe.set(10);
  std::vector<double> averages;
  for (int64_t t = 1060; t <= 1180; t += 60) {
    // Each step covers one full horizon and closes 1 - 1/e, about 63.2%, of the remaining gap: 0
    // to 6.32, then 6.32 + 0.632 * 3.68 = 8.65, then 9.50.
    probe.update(t);
    averages.push_back(probe.valueForHorizon("1m").average);
  }
  ASSERT_EQ(averages.size(), 3u);
  EXPECT_NEAR(averages[0], 6.32, 0.005);
  EXPECT_NEAR(averages[1], 8.65, 0.005);
  EXPECT_NEAR(averages[2], 9.50, 0.005);
  EXPECT_EQ(probe.valueForHorizon("1m").total_elapsed, 180);
  EXPECT_EQ(probe.add(5), 15);
}

TEST(StatsEmaRateTest, AmountOverIntervalIsTheRate) {
  stats_ema_rate<double> probe;
  probe.setConfig(config_of("now:0 1m:60"));
  probe.update(2000);
  probe.add(100);
  probe.add(20);
  // The pending 120 over 60 s is a rate of 2. Folding it in empties recent_sum but leaves the
  // lifetime value at 120.
  probe.update(2060);
  EXPECT_DOUBLE_EQ(probe.valueForHorizon("now").average, 2.0);  // weight 1 on a 0 horizon
  EXPECT_NEAR(probe.valueForHorizon("1m").average, 2.0 * (1 - std::exp(-1.0)), 1e-12);
  EXPECT_EQ(probe.value, 120);
  EXPECT_EQ(probe.recent_sum, 0);
}

TEST(StatsEmaRateTest, SecondUpdateInTheSameSecondFoldsNothingAndDropsThePending) {
  stats_ema_rate<int32_t> rate;
  stats_ema_average<int32_t> average;
  for (stats_ema_horizons* probe :
       {static_cast<stats_ema_horizons*>(&rate), static_cast<stats_ema_horizons*>(&average)}) {
    probe->setConfig(config_of("now:0"));
  }
  rate.update(500);
  average.update(500);
  rate.add(30);
  average.set(7);
  rate.update(530);
  average.update(530);
  EXPECT_EQ(rate.valueForHorizon("now").average, 1);
  rate.add(1000);
  average.set(99);
  // No time has passed since the last update, so there is no interval to divide by. The pending
  // 1000 is discarded and the averages stay as they were.
  rate.update(530);
  average.update(530);
  EXPECT_EQ(rate.recent_sum, 0);
  EXPECT_EQ(rate.valueForHorizon("now").average, 1);
  EXPECT_EQ(average.valueForHorizon("now").average, 7);
  EXPECT_EQ(rate.valueForHorizon("now").total_elapsed, 30);
  // Nothing is pending over these 10 s, so the rate drops to 0; a late fold would have given 1000
  // / 10 = 100.
  rate.update(540);  // the 1000 was dropped, not folded late
  EXPECT_EQ(rate.valueForHorizon("now").average, 0);
}

TEST(StatsEmaRateTest, SetReplacesThePendingAmount) {
  stats_ema_rate<int32_t> probe;
  probe.setConfig(config_of("now:0"));
  probe.update(100);
  probe.add(7);
  // The pending amount becomes the difference to the current value, 50 - 7 = 43, and the earlier 7
  // is not kept on top. The next set gives 80 - 50 = 30 in the same way.
  probe.set(50);  // replaces the 7 added before
  EXPECT_EQ(probe.recent_sum, 43);
  probe.set(80);  // and the last set replaces the one before it
  EXPECT_EQ(probe.recent_sum, 30);
  probe.update(110);
  EXPECT_EQ(probe.valueForHorizon("now").average, 3);
  // A signed counter may go down: 60 - 80 = -20 over 10 s is a rate of -2.
  probe.set(60);
  probe.update(120);
  EXPECT_EQ(probe.valueForHorizon("now").average, -2);
}

// An unsigned counter that goes down was restarted: what it shows is the new
// amount, never a wrapped difference near 1.8e19.
TEST(StatsEmaRateTest, UnsignedCounterBelowItsValueIsARestart) {
  stats_ema_rate<uint64_t> probe;
  probe.setConfig(config_of("now:0"));
  probe.update(100);
  probe.set(1000);
  probe.update(110);
  EXPECT_EQ(probe.valueForHorizon("now").average, 100);
  // 40 - 1000 would wrap in uint64_t, so the pending amount is the new value itself, and 40 over
  // 10 s gives 4.
  probe.set(40);
  EXPECT_EQ(probe.recent_sum, 40u);
  probe.update(120);
  EXPECT_EQ(probe.valueForHorizon("now").average, 4);
  EXPECT_EQ(probe.value, 40u);
}

TEST(StatsEmaAverageTest, ReconfiguringKeepsTheLengthsThatStay) {
  stats_ema_average<double> probe;
  probe.setConfig(config_of("1m:60 1h:3600"));
  probe.update(0);
  probe.set(100);
  probe.update(600);
  // A copy, because setConfig below rearranges the averages. After 600 s it is 100 * (1 -
  // e^(-1/6)), about 15.35.
  const ema_horizon_value hour = probe.valueForHorizon("1h");
  ASSERT_GT(hour.average, 0);

  // Averages follow their length, not their position: 3600 s moves from second place to first with
  // its history, 86400 s starts at zero and 60 s is dropped.
  probe.setConfig(config_of("1h:3600 1d:86400"));
  EXPECT_EQ(probe.valueForHorizon("1h").average, hour.average);
  EXPECT_EQ(probe.valueForHorizon("1h").total_elapsed, 600);
  EXPECT_EQ(probe.valueForHorizon("1d").average, 0);
  EXPECT_EQ(probe.valueForHorizon("1d").total_elapsed, 0);
  EXPECT_FALSE(probe.hasHorizonNamed("1m"));

  // The same lengths under new names keep everything.
  probe.setConfig(config_of("hour:3600 day:86400"));
  EXPECT_EQ(probe.valueForHorizon("hour").average, hour.average);
  EXPECT_TRUE(probe.hasHorizonNamed("day"));
  EXPECT_FALSE(probe.hasHorizonNamed("Day"));  // names are case-sensitive

  // Detaching the configuration also drops the averages, and the queries must then cope with
  // having no horizon at all.
  probe.setConfig(nullptr);
  EXPECT_TRUE(probe.averages.empty());
  EXPECT_EQ(probe.shortestHorizonName(), nullptr);
  EXPECT_EQ(probe.largestAverage(), 0);
}

TEST(StatsEmaAverageTest, HorizonQueries) {
  stats_ema_average<double> probe;
  probe.setConfig(config_of("b:60 a:10 c:10 d:300"));
  EXPECT_STREQ(probe.shortestHorizonName(), "c");  // the last of equals
  probe.update(0);
  probe.set(-5);
  probe.update(10);
  // The longest horizon has moved least from 0: about -0.16 for 300 s against -3.16 for 10 s. A
  // search that started from 0 would wrongly return 0.
  EXPECT_LT(probe.largestAverage(), 0);  // all averages negative: the largest is
  EXPECT_EQ(probe.largestAverage(), probe.valueForHorizon("d").average);
  EXPECT_EQ(probe.valueForHorizon("nope").average, 0);
}

TEST(StatsEmaAverageTest, ClearZeroesAndRestartsAtTheWallClock) {
  // Must come before the probe is made, since its constructor reads the clock.
  quarlo_platform::fix_wall_clock(777);
  stats_ema_rate<double> probe;
  EXPECT_EQ(probe.last_update, 777);
  probe.setConfig(config_of("1m:60"));
  probe.add(60);
  probe.update(800);
  quarlo_platform::fix_wall_clock(900);
  // Leaves an amount pending, so that clear has something to drop besides the folded average.
  probe.add(5);
  probe.clear();
  // The fixed clock is shared by the whole process, so it is released before later tests read the
  // real time.
  quarlo_platform::reset_wall_clock();
  EXPECT_EQ(probe.value, 0);
  EXPECT_EQ(probe.recent_sum, 0);
  EXPECT_EQ(probe.last_update, 900);
  EXPECT_EQ(probe.valueForHorizon("1m").average, 0);
  EXPECT_EQ(probe.valueForHorizon("1m").total_elapsed, 0);
}

// advance() reads the real wall clock: bounded by readings on both sides.
TEST(StatsEmaAverageTest, AdvanceUpdatesAtTheWallClockSecond) {
  stats_ema_average<int32_t> probe;
  probe.setConfig(config_of("1m:60"));
  // An early second set by hand, so an unwanted update by advance(0) would be plain to see.
  probe.last_update = 5;
  probe.advance(0);
  EXPECT_EQ(probe.last_update, 5);
  probe.set(3);
  const int64_t before = quarlo_platform::wall_clock_seconds();
  probe.advance(2);
  const int64_t after = quarlo_platform::wall_clock_seconds();
  EXPECT_GE(probe.last_update, before);
  EXPECT_LE(probe.last_update, after);
  EXPECT_EQ(probe.valueForHorizon("1m").total_elapsed, probe.last_update - 5);
}

class StatsEmaPublishTest : public testing::Test {
 protected:
  // One hour and one minute, run for two minutes.
  template <typename Probe>
  void run_two_minutes(Probe& probe) {
    // 120 s cover the one-minute horizon but not the one-hour one. A held 240 averages 240 * (1 -
    // e^-2) = 207.5 over a minute and 7.87 over an hour; as a rate, 240 / 120 = 2 gives 2 * (1 -
    // e^-2) = 1.73.
    probe.setConfig(config_of("1h:3600 1m:60"));
    probe.update(0);
    probe.add(240);
    probe.update(120);
  }
  jovalin::Jovalin record;
};

TEST_F(StatsEmaPublishTest, DefaultFlagsPublishCoveredHorizonsLevelThreeAll) {
  stats_ema_average<int32_t> average;
  run_two_minutes(average);
  // With flags 0 the one-hour average is left out, since the probe has run for less than that
  // horizon.
  average.publish(record, "Busy", 0);
  EXPECT_EQ(published(record), "Busy_1m=real:207.51953202321295\n");
  record.RemoveAll();
  average.publish(record, "Busy", PUB_EMA_AVERAGE_DEFAULT | PUB_LEVEL_3);
  EXPECT_EQ(published(record),
            "Busy_1h=real:7.8681358843185834\n"
            "Busy_1m=real:207.51953202321295\n");
  record.RemoveAll();
  // Without PUB_DECORATE the value and both averages share one attribute name, so each write
  // replaces the one before and the one-hour average remains.
  average.publish(record, "Busy", PUB_VALUE | PUB_RECENT);  // plain names: every horizon
  // The value, then every horizon from the last configured to the first.
  EXPECT_EQ(published(record), "Busy=real:7.8681358843185834\n");
}

TEST_F(StatsEmaPublishTest, RateNames) {
  struct Case {
    const char* name;
    int32_t flags;
    const char* attributes;
  };
  // By default a name ending in Seconds turns into Load, because seconds per second is a load,
  // while other names get PerSecond. With explicit flags the Load form needs PUB_LOAD_NAMES.
  const Case cases[] = {
      {"CPUSeconds", 0, "CPULoad_1m=real:1.7293294335267746\nCPUSeconds=int:240\n"},
      {"Seconds", PUB_RECENT | PUB_DECORATE | PUB_LOAD_NAMES, "Load_1m=real:1.7293294335267746\n"},
      {"CPUSeconds", PUB_RECENT | PUB_DECORATE, "CPUSecondsPerSecond_1m=real:1.7293294335267746\n"},
      {"Bytes", 0, "Bytes=int:240\nBytesPerSecond_1m=real:1.7293294335267746\n"},
      {"Bytes", PUB_VALUE, "Bytes=int:240\n"},
  };
  for (const Case& c : cases) {
    stats_ema_rate<int32_t> rate;
    run_two_minutes(rate);
    // The record belongs to the fixture and is reused, so the previous row's attributes must go
    // first.
    record.RemoveAll();
    rate.publish(record, c.name, c.flags);
    EXPECT_EQ(published(record), c.attributes) << c.name << " " << c.flags;
  }
}

TEST_F(StatsEmaPublishTest, UnsignedRateValueIsPublishedInFull) {
  stats_ema_rate<uint64_t> rate;
  rate.set(5000000000ull);
  rate.publish(record, "Bytes", PUB_VALUE);
  EXPECT_EQ(published(record), "Bytes=int:5000000000\n");
}

TEST_F(StatsEmaPublishTest, UnpublishRemovesTheDecoratedNames) {
  stats_ema_average<double> average;
  stats_ema_rate<double> rate;
  run_two_minutes(average);
  run_two_minutes(rate);
  record.InsertInt("Other", 1);
  const int32_t all = PUB_VALUE | PUB_RECENT | PUB_DECORATE | PUB_LEVEL_3;
  average.publish(record, "Busy", all);
  rate.publish(record, "CPUSeconds", all);                   // ...PerSecond_ names
  rate.publish(record, "CPUSeconds", all | PUB_LOAD_NAMES);  // ...Load_ names
  // One for Other, three for Busy (value and two horizons), one for the CPUSeconds value and two
  // for each of its two naming styles.
  EXPECT_EQ(record.size(), 9u);
  average.unpublish(record, "Busy");
  // No flags are passed, so unpublish cannot know which style was used and has to remove both.
  rate.unpublish(record, "CPUSeconds");
  EXPECT_EQ(published(record), "Other=int:1\n");
}

}  // namespace
