// TimerIdIndex: every listed timer by its id, in one flat table.
//
// Ids are handed out in sequence and most timers live briefly, so the ids
// listed at any moment crowd into a narrow window: slot = id modulo the
// table's size puts neighbours side by side, and a lookup is mostly one
// probe in memory already touched, where a node-based hash table takes a
// bucket and a node apart. Open addressing with linear probing; an erase
// moves later members of its run back, so no tombstones pile up. The table
// doubles at half full and keeps its size, as the timer manager keeps the
// blocks of its timers: at most twice the most timers listed at once,
// rounded up to a power of two.
#pragma once

#include <cstddef>
#include <vector>

namespace quarlo {

struct Timer;

class TimerIdIndex {
 public:
  TimerIdIndex();

  // The timer listed under id, or null.
  Timer* find(int id) const;
  // Lists timer under its id, replacing one listed there.
  void insert(Timer* timer);
  // Unlists id; false when it was not listed.
  bool erase(int id);
  void clear();
  size_t size() const { return count_; }

 private:
  size_t slotOf(int id) const { return static_cast<unsigned>(id) & mask_; }
  void resize(size_t slots);

  std::vector<Timer*> slots_;
  size_t mask_ = 0;
  size_t count_ = 0;
};

}  // namespace quarlo
