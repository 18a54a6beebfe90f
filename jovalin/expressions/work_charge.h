// How a built-in function pays for the work it does itself, beside the
// steps the evaluator charges for the tree it walks (builtins.h says when
// each charge applies).
//
// The evaluator charges a step per node and the bytes of every value a step
// gives. What a built-in does inside (a loop over a list's items, a scan of
// a string's bytes, a pattern compiled) the evaluator cannot see: the
// built-in charges it here, where the work happens, in proportion to it.
// Once a charge spends the meter the built-in may stop where it is: the call
// then gives the error value whatever the built-in answers (FunctionCall),
// as a step of the tree does once the meter is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "jovalin/expressions/evaluation_bounds.h"

namespace jovalin {

// Bytes of pattern text one step pays for when the pattern is compiled: a
// compile took about 26 ns a byte on the reference machine (Release), a
// step about 65.
inline constexpr std::size_t kPatternBytesPerStep = 2;

// The work of one built-in call, charged to the evaluation under way (or
// to nothing outside an evaluation).
class WorkCharge {
 public:
  WorkCharge() : meter_(ActiveMeter()) {}

  // One step per item visited: a list element, a split item, an attribute
  // copied, a name walked.
  bool Items(uint64_t count) { return Steps(count); }
  // One step per kBytesPerStep bytes scanned, copied or compared, the part
  // of one rounded up.
  bool Bytes(std::size_t count) { return Steps((count + kBytesPerStep - 1) / kBytesPerStep); }
  // The compile of a pattern of the given length.
  bool Pattern(std::size_t length) { return Steps(1 + length / kPatternBytesPerStep); }
  // Steps measured some other way (a pattern match's work).
  bool Steps(uint64_t steps) { return steps == 0 || meter_ == nullptr || meter_->Charge(steps); }
  // Spends what is left: work that ran into a limit taken from the steps left.
  void SpendAll() {
    if (meter_ != nullptr) meter_->Charge(meter_->StepsLeft() + 1);
  }

  bool Spent() const { return meter_ != nullptr && meter_->Spent(); }
  // Steps left to spend; without a meter, more than any work could need.
  uint64_t StepsLeft() const {
    return meter_ != nullptr ? meter_->StepsLeft() : std::numeric_limits<uint64_t>::max();
  }

 private:
  WorkMeter* meter_;
};

// The items of a container, one step each as a loop reaches it:
//   for (const ExprTree* element : ChargedItems(elements, charge)) ...
// ends the loop early once the meter is spent (and the call then gives the
// error value), so no loop over a peer's items runs past the bound. A
// container given as a temporary is kept for the loop's life.
template <typename Container>
class ChargedItems {
 public:
  using Inner = typename std::remove_cvref_t<Container>::const_iterator;

  class Iterator {
   public:
    Iterator(Inner at, Inner end, WorkCharge* charge) : at_(at), end_(end), charge_(charge) {
      Pay();
    }
    decltype(auto) operator*() const { return *at_; }
    Iterator& operator++() {
      ++at_;
      Pay();
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    // The item about to be visited costs its step; a spent meter ends the
    // walk there.
    void Pay() {
      if (charge_ != nullptr && at_ != end_ && !charge_->Items(1)) at_ = end_;
    }

    Inner at_;
    Inner end_;
    WorkCharge* charge_;
  };

  ChargedItems(Container&& items, WorkCharge& charge)
      : items_(std::forward<Container>(items)), charge_(charge) {}
  Iterator begin() const { return Iterator(items_.begin(), items_.end(), &charge_); }
  Iterator end() const { return Iterator(items_.end(), items_.end(), nullptr); }

 private:
  Container items_;
  WorkCharge& charge_;
};

template <typename Container>
ChargedItems(Container&&, WorkCharge&) -> ChargedItems<Container>;

}  // namespace jovalin
