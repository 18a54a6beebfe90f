#include "quarlo_daemon_core.V6/timers/timer_id_index.h"

#include "quarlo_daemon_core.V6/timers/timer_manager.h"

namespace quarlo {

namespace {

constexpr size_t kFewestSlots = 64;

}  // namespace

TimerIdIndex::TimerIdIndex() { resize(kFewestSlots); }

Timer* TimerIdIndex::find(int id) const {
  for (size_t at = slotOf(id);; at = (at + 1) & mask_) {
    Timer* listed = slots_[at];
    if (!listed || listed->id == id) return listed;
  }
}

void TimerIdIndex::insert(Timer* timer) {
  size_t at = slotOf(timer->id);
  while (slots_[at] && slots_[at]->id != timer->id) at = (at + 1) & mask_;
  if (!slots_[at]) ++count_;
  slots_[at] = timer;
  if (count_ * 2 > slots_.size()) resize(slots_.size() * 2);
}

bool TimerIdIndex::erase(int id) {
  size_t hole = slotOf(id);
  while (slots_[hole] && slots_[hole]->id != id) hole = (hole + 1) & mask_;
  if (!slots_[hole]) return false;
  slots_[hole] = nullptr;
  --count_;
  // A later member of the run whose home lies at or before the hole (going
  // round the table) moves into it, or a find would stop at the hole.
  for (size_t at = (hole + 1) & mask_; slots_[at]; at = (at + 1) & mask_) {
    const size_t home = slotOf(slots_[at]->id);
    if (((at - home) & mask_) >= ((at - hole) & mask_)) {
      slots_[hole] = slots_[at];
      slots_[at] = nullptr;
      hole = at;
    }
  }
  return true;
}

void TimerIdIndex::clear() {
  slots_.assign(kFewestSlots, nullptr);
  mask_ = kFewestSlots - 1;
  count_ = 0;
}

void TimerIdIndex::resize(size_t slots) {
  std::vector<Timer*> listed(slots, nullptr);
  listed.swap(slots_);
  mask_ = slots - 1;
  count_ = 0;
  for (Timer* timer : listed) {
    if (timer) insert(timer);
  }
}

}  // namespace quarlo
