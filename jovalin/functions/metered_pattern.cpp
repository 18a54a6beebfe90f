#include "jovalin/functions/metered_pattern.h"

#include <algorithm>
#include <chrono>

namespace jovalin {

namespace {

// pcre_compile2's code for a pattern whose compiled form passes PCRE's size.
constexpr int kPatternTooLarge = 20;

// A subject at least this long, or a match that has visited this many
// items, is timed: below both, what no callout sees is a few microseconds.
constexpr int kLengthWorthTiming = 4096;
constexpr uint64_t kItemsBetweenClockReads = 64;

using Clock = std::chrono::steady_clock;

// What one match has done so far, kept by the callout.
struct MatchWork {
  uint64_t ceiling;  // steps the match may take
  int lastPosition;
  bool timed;
  uint64_t items = 0;
  uint64_t travelled = 0;  // bytes moved between callouts, either way
  uint64_t clockSteps = 0;
  Clock::time_point started{};
  bool ranOut = false;

  uint64_t CountedSteps() const { return items / kPcreItemsPerStep + travelled / kBytesPerStep; }
  uint64_t Steps() const { return std::max(CountedSteps(), clockSteps); }

  void ReadClock() {
    const Clock::time_point now = Clock::now();
    if (started == Clock::time_point{}) {
      started = now;
      return;
    }
    const auto spent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - started);
    clockSteps = static_cast<uint64_t>(spent.count()) / kNanosecondsPerStep;
  }
};

int CountWork(pcre_callout_block* block) {
  auto* work = static_cast<MatchWork*>(block->callout_data);
  if (work == nullptr) return 0;  // another caller's callout: carry on, as without one
  ++work->items;
  const int at = block->current_position;
  work->travelled += static_cast<uint64_t>(at > work->lastPosition ? at - work->lastPosition
                                                                   : work->lastPosition - at);
  work->lastPosition = at;
  if (work->timed ? work->items % kItemsBetweenClockReads == 1
                  : work->items == kItemsBetweenClockReads) {
    work->timed = true;
    work->ReadClock();
  }
  if (work->Steps() > work->ceiling) {
    work->ranOut = true;
    return PCRE_ERROR_CALLOUT;
  }
  return 0;
}

// PCRE calls one function for every callout of the process; others' patterns
// carry no callout data and go on as they would without it.
void InstallCallout() {
  static const bool installed = [] {
    pcre_callout = CountWork;
    return true;
  }();
  (void)installed;
}

}  // namespace

bool MeteredPattern::Compile(const std::string& text, int options) {
  InstallCallout();
  if (!charge_.Pattern(text.size())) return false;
  int errorCode = 0;
  const char* error = nullptr;
  int errorOffset = 0;
  compiled_.re = pcre_compile2(text.c_str(), options | PCRE_AUTO_CALLOUT, &errorCode, &error,
                               &errorOffset, nullptr);
  if (compiled_.re == nullptr && errorCode == kPatternTooLarge) {
    // The callouts take room of their own: a pattern that fits PCRE's limit
    // only without them is matched without them, and timed.
    counted_ = false;
    if (!charge_.Pattern(text.size())) return false;
    compiled_.re = pcre_compile(text.c_str(), options, &error, &errorOffset, nullptr);
  }
  return compiled_.re != nullptr &&
         pcre_fullinfo(compiled_.re, nullptr, PCRE_INFO_CAPTURECOUNT, &captures_) == 0;
}

int MeteredPattern::Match(const char* subject, int length, int start, int options, int* ovector,
                          int ovectorSize) {
  const uint64_t left = charge_.StepsLeft();
  MatchWork work{left, start, !counted_ || length >= kLengthWorthTiming};
  if (work.timed) work.ReadClock();
  pcre_extra extra{};
  SetPcreLimits(extra);
  if (counted_) {
    extra.flags |= PCRE_EXTRA_CALLOUT_DATA;
    extra.callout_data = &work;
  } else {
    // Nothing counts the items, so the limit PCRE keeps for each starting
    // position shares the steps left among the positions.
    const uint64_t positions = static_cast<uint64_t>(length - std::min(start, length)) + 1;
    const uint64_t share = std::max<uint64_t>(1, extra.match_limit / positions);
    extra.match_limit = std::min<unsigned long>(extra.match_limit, share);
  }
  const int rc =
      pcre_exec(compiled_.re, &extra, subject, length, start, options, ovector, ovectorSize);
  if (work.timed) work.ReadClock();
  // A limit taken from the steps left that the match reached spends them.
  const bool limitFromSteps = extra.match_limit < kPcreMatchLimit;
  const bool reachedStepLimit =
      limitFromSteps &&
      (rc == PCRE_ERROR_MATCHLIMIT ||
       (rc == PCRE_ERROR_RECURSIONLIMIT && extra.match_limit_recursion == extra.match_limit));
  if (work.ranOut || work.Steps() > left || reachedStepLimit) {
    charge_.SpendAll();
    return PCRE_ERROR_CALLOUT;
  }
  // The bytes the search passed over: those it matched, or all that were left.
  const int end = rc >= 0 ? std::max(ovector[1], start) : length;
  charge_.Steps(1 + work.Steps());
  charge_.Bytes(static_cast<std::size_t>(end - start));
  return rc;
}

}  // namespace jovalin
