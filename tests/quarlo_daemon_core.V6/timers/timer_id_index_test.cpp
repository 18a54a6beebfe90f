#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

#include "quarlo_daemon_core.V6/timers/timer_id_index.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"

namespace {

using quarlo::Timer;
using quarlo::TimerIdIndex;

// Timers by id, each made once, for the index to point at.
struct Timers {
  Timer* of(int id) {
    auto& made = by_id[id];
    if (!made) {
      made = std::make_unique<Timer>();
      made->id = id;
    }
    return made.get();
  }
  std::map<int, std::unique_ptr<Timer>> by_id;
};

// The index against a plain map through random inserts and erases. The ids
// are drawn so that they collide in the table (multiples of its size and
// neighbours of them), runs wrap past the table's end, and the table grows
// while it is full of erased places.
TEST(TimerIdIndex, FindsWhatAMapFindsThroughCollisionsWrapsAndResizes) {
  const struct {
    const char* name;
    int ids;   // ids are drawn from [0, ids) ...
    int step;  // ... times step, plus 0 or 63
  } rows[] = {{"dense", 3000, 1}, {"colliding", 200, 64}, {"wrapping", 200, 1024}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937 generator(112);
    std::uniform_int_distribution<int> pick(0, row.ids - 1);
    Timers timers;
    TimerIdIndex index;
    std::map<int, Timer*> model;
    for (int round = 0; round < 40000; ++round) {
      const int id = pick(generator) * row.step + (generator() % 2 ? 63 : 0);
      // Mostly inserts for a while, then mostly erases.
      const bool grow = (round / 5000) % 2 == 0;
      if (generator() % 4 < (grow ? 3u : 1u)) {
        index.insert(timers.of(id));
        model[id] = timers.of(id);
      } else {
        ASSERT_EQ(model.erase(id) == 1, index.erase(id)) << "id " << id;
      }
      ASSERT_EQ(model.size(), index.size());
      if (round % 97 == 0) {
        for (const auto& [made, timer] : timers.by_id) {
          const auto listed = model.find(made);
          ASSERT_EQ(listed == model.end() ? nullptr : listed->second, index.find(made))
              << "id " << made << " at round " << round;
        }
      }
    }
    index.clear();
    EXPECT_EQ(0u, index.size());
    for (const auto& [made, timer] : timers.by_id) EXPECT_EQ(nullptr, index.find(made));
  }
}

}  // namespace
