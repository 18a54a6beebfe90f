/*
 * Drives the one shared timer manager through a real daemon core, with the wall clock pinned so
 * that due times are exact numbers. A World pins the clock and points the global daemon core at
 * its own; its handlers record their names in the order they fire and may run a hook that changes
 * timers mid-call. A table of small cases covers return values and limits. The longer tests keep a
 * model list beside the manager and compare firing order, list order and lookups. Timers fire only
 * when a test moves the clock and calls Timeout.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::TimerManager;

constexpr int64_t kStart = 1700000000;

// What fired, in order, and what the handlers are to do.
struct World : quarlo::Service {
  // The core member is built before this body runs, so it must be in place before the global
  // pointer can name it.
  World() {
    quarlo_platform::fix_wall_clock(kStart);
    quarlo::daemonCore = &core;
  }
  // The body runs before the members are destroyed, so the global pointer is null by the time the
  // core goes.
  ~World() override {
    quarlo::daemonCore = nullptr;
    quarlo_platform::reset_wall_clock();
  }
  quarlo::DaemonCore core;
  // A reference to a process-wide instance: settings given to it outlive this World, which is why
  // the table test resets them for each case.
  TimerManager& timers = TimerManager::Instance();
  std::vector<std::string> fired;
  // Optional hook, called after the name is recorded; a test sets it to act on timers while
  // Timeout is still running.
  std::function<void(World&, const std::string&)> inside;

  // A member handler that records its description.
  int add(unsigned delay, unsigned period, const char* name) {
    // The cast turns a World member pointer into one of the Service base, which is valid here
    // because the object passed along is a World.
    return core.Schedule_PeriodicServiceTimer(
        delay, period, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&World::fire_named),
        name, this);
  }
  void fire_named() {
    // The name comes from the handler data, so a timer meant to fire must be made by add_named. It
    // is copied first, since the hook may cancel the very timer that is running.
    const std::string name = static_cast<const char*>(core.Get_HandlerData());
    fired.push_back(name);
    if (inside) inside(*this, name);
  }
  int add_named(unsigned delay, unsigned period, const char* name) {
    const int id = add(delay, period, name);
    // No id is passed, so this must directly follow the add it belongs to. The text is handed over
    // as a pointer and must stay alive until the timer has fired.
    core.Register_HandlerData(const_cast<char*>(name));
    return id;
  }
  static void advance(int64_t seconds) { quarlo_platform::shift_wall_clock(seconds); }
};

struct TimerCase {
  const char* name;
  std::function<void(World&)> run;
};

const TimerCase kCases[] = {
    {"same due time fires in creation order",
     [](World& w) {
       // The timer made last is due at second 4 and fires first; the two at second 5 keep their
       // creation order. With nothing periodic left, Timeout answers -1.
       w.add_named(5, 0, "a");
       w.add_named(5, 0, "b");
       w.add_named(4, 0, "first");
       World::advance(5);
       int count = 0;
       EXPECT_EQ(-1, w.timers.Timeout(&count));
       EXPECT_EQ(3, count);
       EXPECT_EQ((std::vector<std::string>{"first", "a", "b"}), w.fired);
     }},
    {"period 10 restarts after a 3-second handler",
     [](World& w) {
       const int id = w.add_named(0, 10, "slow");
       // The handler takes the clock to kStart + 3, and the period counts from there: next run at
       // kStart + 13, a wait of 10 from the new present.
       w.inside = [](World&, const std::string&) { World::advance(3); };
       EXPECT_EQ(10, w.timers.Timeout());
       EXPECT_EQ(kStart + 3 + 10, w.timers.NextRunTime(id));
     }},
    {"a handler resetting itself keeps the reset's time",
     [](World& w) {
       // Captured by reference because the hook is installed before add_named has returned the id.
       // An ordinary renewal would give kStart + 10, so kStart + 60 shows that the reset won.
       int id = -1;
       w.inside = [&id](World& world, const std::string&) {
         world.core.Reschedule_Timer(id, 60, 10);
       };
       id = w.add_named(0, 10, "resets");
       w.timers.Timeout();
       EXPECT_EQ(kStart + 60, w.timers.NextRunTime(id));
     }},
    {"a zero-delay timer made by a handler waits for the next call",
     [](World& w) {
       quarlo_test::LogCapture log;
       w.inside = [](World& world, const std::string& name) {
         if (name == "maker") world.add_named(0, 0, "made");
       };
       w.add_named(0, 0, "maker");
       w.add_named(0, 0, "later");
       // The answer is 0, not -1, because the new timer is already due but was held back; the
       // second call fires it and empties the list.
       EXPECT_EQ(0, w.timers.Timeout());
       EXPECT_EQ((std::vector<std::string>{"maker", "later"}), w.fired);
       EXPECT_TRUE(log.has_line_containing("not fired (SKIPPED) cause added"));
       EXPECT_EQ(-1, w.timers.Timeout());
       EXPECT_EQ((std::vector<std::string>{"maker", "later", "made"}), w.fired);
     }},
    {"with MAX_TIMER_EVENTS_PER_CYCLE the made timer fires in the same call",
     [](World& w) {
       quarlo::insert_config_knob("MAX_TIMER_EVENTS_PER_CYCLE", "10");
       // The knob is only text until Reconfigure reads it.
       w.timers.Reconfigure();
       w.inside = [](World& world, const std::string& name) {
         if (name == "maker") world.add_named(0, 0, "made");
       };
       w.add_named(0, 0, "maker");
       EXPECT_EQ(-1, w.timers.Timeout());
       EXPECT_EQ((std::vector<std::string>{"maker", "made"}), w.fired);
     }},
    {"MAX_TIMER_EVENTS_PER_CYCLE 2 fires two of five and answers 0",
     [](World& w) {
       quarlo::insert_config_knob("MAX_TIMER_EVENTS_PER_CYCLE", "2");
       w.timers.Reconfigure();
       for (int i = 0; i < 5; ++i) w.add_named(0, 0, "t");
       int count = 0;
       // Three timers remain that are already due, so the caller is told to come back without
       // waiting.
       EXPECT_EQ(0, w.timers.Timeout(&count));
       EXPECT_EQ(2, count);
       EXPECT_EQ(3, w.timers.timerCount());
     }},
    {"ResetPeriod recomputes from the period's start",
     [](World& w) {
       const int early = w.add_named(100, 100, "early");
       const int late = w.add_named(100, 100, "late");
       World::advance(10);
       EXPECT_EQ(0, w.timers.ResetPeriod(early, 30));
       EXPECT_EQ(kStart + 30, w.timers.NextRunTime(early));
       // The clock is now kStart + 50. The period began at kStart + 100 - 100, so a period of 30
       // puts the due time at kStart + 30, already 20 seconds past, and it is not moved up to the
       // present.
       World::advance(40);
       EXPECT_EQ(0, w.timers.ResetPeriod(late, 30));
       EXPECT_EQ(kStart + 30, w.timers.NextRunTime(late));
       w.timers.Timeout();
       EXPECT_EQ((std::vector<std::string>{"early", "late"}), w.fired);
     }},
    {"delay 4294967295 is never due; Timeout answers 2147483647",
     [](World& w) {
       const int id = w.add_named(quarlo::TIMER_NEVER, 0, "never");
       EXPECT_EQ(quarlo::TIME_T_NEVER, w.timers.NextRunTime(id));
       // A list holding only never-due timers answers the largest int; -1 is kept for an empty
       // list.
       EXPECT_EQ(2147483647, w.timers.Timeout());
       EXPECT_TRUE(w.fired.empty());
     }},
    {"delay 3,000,000,000 gives no negative wait",
     [](World& w) {
       const int id = w.add_named(3000000000u, 0, "far");
       // The due time is kept whole at 4700000000, while the wait of 3000000000 does not fit an
       // int and is answered as 2147483647.
       EXPECT_EQ(kStart + 3000000000LL, w.timers.NextRunTime(id));
       EXPECT_EQ(2147483647, w.timers.Timeout());
     }},
    {"a never-due timer stays never due in 2040",
     [](World& w) {
       // This clock value is larger than 2147483647, the never mark, so a bare comparison of due
       // time with the present would fire these timers.
       quarlo_platform::fix_wall_clock(2208988800);  // 2040-01-01
       w.add_named(quarlo::TIMER_NEVER, 0, "never");
       w.add_named(quarlo::TIMER_NEVER, 5, "never periodic");
       EXPECT_EQ(2147483647, w.timers.Timeout());
       EXPECT_TRUE(w.fired.empty());
       quarlo_test::LogCapture log;
       w.timers.LogTimers(quarlo::D_ALWAYS);
       EXPECT_EQ(2, log.count_containing("when = 2147483647, period ="));
     }},
    {"unknown ids and an empty list",
     [](World& w) {
       EXPECT_EQ(-1, w.timers.CancelTimer(7));
       EXPECT_EQ(-1, w.timers.ResetTimer(7, 1, 1));
       EXPECT_EQ(-1, w.timers.Timeout());
       // With one timer listed, the same unknown-id answers are checked against a list that is not
       // empty.
       w.add_named(5, 0, "one");
       EXPECT_EQ(-1, w.timers.CancelTimer(12345));
       EXPECT_EQ(-1, w.timers.ResetTimer(12345, 1, 1));
       EXPECT_EQ(0, w.timers.NextRunTime(12345));
       EXPECT_EQ(nullptr, w.timers.GetTimer(12345));
     }},
};

TEST(TimerManager, EdgeCasesOverTheSettableClock) {
  for (const TimerCase& c : kCases) {
    SCOPED_TRACE(c.name);
    // Undoes the limit an earlier case may have set; it takes effect at the Reconfigure below.
    quarlo::insert_config_knob("MAX_TIMER_EVENTS_PER_CYCLE", "0");
    World world;
    world.timers.Reconfigure();
    c.run(world);
  }
}

// Insertion finds its place through an index of due times; after any mix of
// new timers, resets and cancels, the timers still fire by due time and, at
// equal times, in the order they were last put in the list.
TEST(TimerManager, ResetsAndCancelsKeepDueAndInsertionOrder) {
  World world;
  struct Listed {
    int id;
    const char* name;
    int64_t when;
    int order;  // when it was last put in the list
  };
  std::vector<Listed> model;
  // A deque leaves its elements in place when it grows, so the c_str pointers given to the timers
  // stay valid.
  std::deque<std::string> names;
  std::mt19937 random(72);
  int order = 0;
  for (int step = 0; step < 600; ++step) {
    // About one in eight is never due. The others get 0 to 19 seconds, so many share a due time
    // and all are due once the clock moves by 20.
    const unsigned delay = random() % 8 == 0 ? quarlo::TIMER_NEVER : random() % 20;
    const int64_t when = delay == quarlo::TIMER_NEVER ? quarlo::TIME_T_NEVER : kStart + delay;
    const unsigned choice = random() % 4;
    if (choice < 2 || model.empty()) {
      names.push_back(std::to_string(step));
      const char* name = names.back().c_str();
      model.push_back({world.add_named(delay, 0, name), name, when, order++});
    } else {
      Listed& picked = model[random() % model.size()];
      if (choice == 2) {
        ASSERT_EQ(0, world.timers.ResetTimer(picked.id, delay, 0));
        picked.when = when;
        // A reset takes a new place even when the due time is unchanged, so it falls behind its
        // equals.
        picked.order = order++;
      } else {
        ASSERT_EQ(0, world.timers.CancelTimer(picked.id));
        // Fills the gap with the last entry; the model's own order does not matter, as it is
        // sorted afterwards.
        picked = model.back();
        model.pop_back();
      }
    }
  }
  std::sort(model.begin(), model.end(), [](const Listed& a, const Listed& b) {
    return a.when != b.when ? a.when < b.when : a.order < b.order;
  });
  std::vector<std::string> expected;
  for (const Listed& listed : model) {
    if (listed.when != quarlo::TIME_T_NEVER) expected.push_back(listed.name);
  }
  // Keeps the comparison from passing on a nearly empty list.
  ASSERT_GT(expected.size(), 100u);
  World::advance(20);
  EXPECT_EQ(2147483647, world.timers.Timeout());
  EXPECT_EQ(expected, world.fired);
  // What is left, the never-due timers, can still be cancelled one by one.
  for (const Listed& listed : model) {
    if (listed.when == quarlo::TIME_T_NEVER) {
      EXPECT_EQ(0, world.timers.CancelTimer(listed.id));
    }
  }
  EXPECT_EQ(-1, world.timers.Timeout());
}

// The ids in list order, each found by its id with the timer before it.
std::vector<int> listed_ids(TimerManager& timers) {
  std::vector<int> ids;
  const quarlo::Timer* before = nullptr;
  for (const quarlo::Timer* timer = timers.firstTimer(); timer; timer = timer->next) {
    quarlo::Timer* previous = nullptr;
    // Checks that lookup by id and walking the links agree on both the timer and its predecessor,
    // which is null for the first.
    EXPECT_EQ(timer, timers.GetTimer(timer->id, &previous));
    EXPECT_EQ(before, previous);
    ids.push_back(timer->id);
    before = timer;
  }
  EXPECT_EQ(static_cast<int>(ids.size()), timers.timerCount());
  return ids;
}

// A cancel or a reset of the first, a middle, the last or the running timer
// of a long list leaves every other timer where it was, under its id.
TEST(TimerManager, CancelAndResetInEveryPositionKeepOrderAndIds) {
  constexpr int kTimers = 60;
  constexpr int kRunning = -1;
  const struct {
    const char* name;
    int position;
    bool cancel;  // else a reset to 7 seconds from now
  } cases[] = {
      {"cancel the first", 0, true},
      {"cancel a middle one", kTimers / 2, true},
      {"cancel the last", kTimers - 1, true},
      {"reset the first", 0, false},
      {"reset a middle one", kTimers / 2, false},
      {"reset the last", kTimers - 1, false},
      {"the running one cancels itself", kRunning, true},
      {"the running one resets itself", kRunning, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    // Delays 1..20 in a scattered order, three timers to each second; each
    // timer's handler data is its index.
    std::deque<std::string> names;
    std::vector<int> ids;
    for (int i = 0; i < kTimers; ++i) {
      names.push_back(std::to_string(i));
      // 7 and 20 share no factor, so 60 indexes hit each delay three times: indexes 0, 1, 2, 3 get
      // delays 1, 8, 15, 2.
      ids.push_back(world.add_named(1 + (i * 7) % 20, 0, names.back().c_str()));
    }
    // The model: ids by due time, equal times in creation order.
    std::vector<int> expected = ids;
    std::stable_sort(expected.begin(), expected.end(), [&](int a, int b) {
      return world.timers.NextRunTime(a) < world.timers.NextRunTime(b);
    });
    ASSERT_EQ(expected, listed_ids(world.timers));

    // Position 30 follows the thirty timers with delays 1 to 10, so it is the first of the three
    // with delay 11.
    const int target = expected[c.position == kRunning ? kTimers / 2 : c.position];
    if (c.position == kRunning) {
      // Everything due up to the target's time fires; the target changes
      // itself from inside its handler and is then no longer listed.
      const int64_t due = world.timers.NextRunTime(target);
      World::advance(due - kStart);
      // Ids and names were filled in step, so an id's position in one is its name's position in
      // the other.
      const std::string target_name =
          names[std::find(ids.begin(), ids.end(), target) - ids.begin()];
      world.inside = [&](World& w, const std::string& name) {
        if (name != target_name) return;
        EXPECT_EQ(0, c.cancel ? w.timers.CancelTimer(target) : w.timers.ResetTimer(target, 7, 0));
        if (c.cancel) {
          EXPECT_EQ(nullptr, w.timers.GetTimer(target)) << "unlinked, destroyed on return";
        }
      };
      std::vector<std::string> due_names;
      // Collected before Timeout runs, because a timer that has fired no longer has a due time to
      // ask for.
      for (int id : expected) {
        if (world.timers.NextRunTime(id) <= due) {
          due_names.push_back(names[std::find(ids.begin(), ids.end(), id) - ids.begin()]);
        }
      }
      world.timers.Timeout();
      EXPECT_EQ(due_names, world.fired);
      // The timers that fired are gone; an unknown id runs at 0.
      std::erase_if(expected,
                    [&](int id) { return id != target && world.timers.NextRunTime(id) == 0; });
    } else {
      EXPECT_EQ(
          0, c.cancel ? world.timers.CancelTimer(target) : world.timers.ResetTimer(target, 7, 0));
    }
    expected.erase(std::remove(expected.begin(), expected.end(), target), expected.end());
    if (!c.cancel) {
      // A reset goes after the timers already due at its new time.
      const int64_t when = world.timers.NextRunTime(target);
      auto after = expected.begin();
      while (after != expected.end() && world.timers.NextRunTime(*after) <= when) ++after;
      // For the running timer, reset at second 11, the new time is second 18, so it lands behind
      // the 21 remaining timers with delays 12 to 18.
      expected.insert(after, target);
    }
    EXPECT_EQ(expected, listed_ids(world.timers));
    if (c.cancel) {
      EXPECT_EQ(nullptr, world.timers.GetTimer(target));
    }
  }
}

TEST(TimerManager, ReleaseRunsOnceWhenAHandlerCancelsItself) {
  World world;
  // Counts its runs and releases; the handler cancels its own timer, so the release must wait for
  // neither a second run nor happen twice.
  struct Self : quarlo::Service {
    TimerManager* timers = nullptr;
    int id = -1;
    int runs = 0;
    int releases = 0;
    void run() {
      ++runs;
      EXPECT_EQ(0, timers->CancelTimer(id));
    }
    void release(void*) { ++releases; }
  } self;
  self.timers = &world.timers;
  self.id = world.timers.NewTimer(
      &self, 0, nullptr, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&Self::run), nullptr,
      static_cast<quarlo::DaemonCore::ServiceTimerRelease>(&Self::release), "cancels itself", 5,
      nullptr);
  EXPECT_EQ(-1, world.timers.Timeout());
  EXPECT_EQ(1, self.runs);
  EXPECT_EQ(1, self.releases);
  // Far beyond the period of 5, so a timer still listed would run again.
  World::advance(100);
  world.timers.Timeout();
  EXPECT_EQ(1, self.runs);
}

TEST(TimerManager, LogTimersDump) {
  World world;
  // Ids count on through the process, whatever ran before in it.
  const std::string five = std::to_string(world.add_named(5, 10, "five"));
  const std::string never = std::to_string(world.add_named(quarlo::TIMER_NEVER, 0, "never"));
  // Descriptions on both sides of what a timer keeps in its own block, each
  // copied: the caller's text is overwritten after the timer is made.
  std::string fits(47, 'f');
  // With the terminating zero, 47 characters take 48 bytes and 48 take 49.
  std::string longer(48, 'l');
  std::string longest(300, 'x');
  // Made by plain add, without handler data, as these timers are only listed and never fired.
  const std::string fits_id = std::to_string(world.add(20, 0, fits.c_str()));
  const std::string longer_id = std::to_string(world.add(20, 0, longer.c_str()));
  const std::string longest_id = std::to_string(world.add(20, 0, longest.c_str()));
  // Saved before the overwrite, which keeps each length, so a timer that had held on to the
  // caller's text would show question marks.
  const std::string written[] = {fits, longer, longest};
  for (std::string* text : {&fits, &longer, &longest}) text->assign(text->size(), '?');
  quarlo_test::LogCapture log;
  log.clear();
  world.timers.LogTimers(quarlo::D_ALWAYS, "> ");
  const std::vector<std::string> lines = log.lines();
  // Listed by due time, not creation: the never-due timer was made second but comes last, and the
  // three at kStart + 20 keep their creation order.
  const std::vector<std::string> expected = {
      "",
      "> Timers",
      "> ~~~~~~",
      "> id = " + five + ", when = 1700000005, period = 10, handler_descrip=<five>",
      "> id = " + fits_id + ", when = 1700000020, period = 0, handler_descrip=<" + written[0] + ">",
      "> id = " + longer_id + ", when = 1700000020, period = 0, handler_descrip=<" + written[1] +
          ">",
      "> id = " + longest_id + ", when = 1700000020, period = 0, handler_descrip=<" + written[2] +
          ">",
      "> id = " + never + ", when = 2147483647, period = 0, handler_descrip=<never>",
      "",
  };
  EXPECT_EQ(expected, lines);
}

}  // namespace
