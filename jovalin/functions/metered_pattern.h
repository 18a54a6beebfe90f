// A pattern of the record language, compiled once and matched under the
// evaluation's meter.
//
// PCRE's own limits count the calls of its matcher per starting position,
// so a search over many positions may do that limit's work at each of them,
// and nothing of it reached the meter. A short subject is tried first
// without callouts under a small limit for each position, and the bound of
// that work is charged; any other match uses the pattern compiled with a
// callout before every item: the callouts count the items the matcher
// visits and the bytes it moves between them, and the match charges that
// (kPcreItemsPerStep items a step, and the bytes at a repeat's rate) and
// the bytes its search passed over. Only a back reference or a counted
// repeat of many bytes can work long inside one item, unseen by the
// callouts: a pattern holding one is timed by the thread's processor clock
// as well, and the larger of the two measures is charged. A match whose
// work passes the steps left stops there, spends the meter and gives the
// error value. A pattern too large for PCRE with the callouts is matched
// without them: its limit per starting position is the steps left shared
// among the positions, and the clock measures what it used.
#pragma once

#include <pcre.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "jovalin/expressions/work_charge.h"
#include "jovalin/functions/fn_support.h"
#include "jovalin/functions/pcre_limits.h"

namespace jovalin {

// The evaluator's own processor time per step on the reference machine
// (kWorkBoundSteps of the worst shapes took about 50 ms): what the clock
// measures of a timed match is charged at this rate.
inline constexpr uint64_t kNanosecondsPerStep = 65;

class MeteredPattern {
 public:
  // Compiles text with the given PCRE options, the compile charged by the
  // text's length; false when it does not compile or the meter is spent.
  bool Compile(const std::string& text, int options);
  // Capturing groups of the compiled pattern.
  int CaptureCount() const { return captures_; }
  // pcre_exec with the match and recursion limits taken from the steps
  // left, its work charged; the arguments and the answer are pcre_exec's.
  // PCRE_ERROR_CALLOUT when the work passed the steps left (the meter is
  // then spent).
  int Match(const char* subject, int length, int start, int options, int* ovector, int ovectorSize);

 private:
  // The pattern with the callouts, compiled when a match first needs it;
  // false when the meter is spent.
  bool CompileCounted();

  fn::CompiledPattern plain_;
  fn::CompiledPattern counted_;  // with a callout before every item
  std::string text_;
  int options_ = 0;
  int captures_ = 0;
  // PCRE can hold the pattern with the callouts.
  bool countable_ = true;
  // Its matches are timed too.
  bool timed_ = false;
  WorkCharge charge_;
};

}  // namespace jovalin
