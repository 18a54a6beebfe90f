#include "jovalin/functions/metered_pattern.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace jovalin {

namespace {

// pcre_compile2's code for a pattern whose compiled form passes PCRE's size.
constexpr int kPatternTooLarge = 20;

// Bytes the matcher moves over for one step: a repeat's scan took about a
// third of a nanosecond a byte on the reference machine (Release).
constexpr uint64_t kPcreBytesPerStep = 64;

// A counted repeat that must match at least this many times may scan that
// many bytes and fail inside one item, unseen by the callouts; below it,
// what they miss is a few bytes an item.
constexpr unsigned long kLeastRepeatWorthTiming = 16;

// Items between two reads of the clock in a timed match.
constexpr uint64_t kItemsBetweenClockReads = 1024;

// The processor time the calling thread has used, in nanoseconds: what
// another thread runs meanwhile is not this match's work.
uint64_t ThreadNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(now.tv_nsec);
}

// What one match has done so far, kept by the callout.
struct MatchWork {
  uint64_t ceiling;  // steps the match may take
  int lastPosition;
  bool timed;
  uint64_t items = 0;
  uint64_t travelled = 0;  // bytes moved between callouts, either way
  uint64_t started = 0;
  uint64_t clockSteps = 0;
  bool ranOut = false;

  uint64_t Steps() const {
    return std::max(items / kPcreItemsPerStep + travelled / kPcreBytesPerStep, clockSteps);
  }
  void ReadClock() { clockSteps = (ThreadNanoseconds() - started) / kNanosecondsPerStep; }
};

int CountWork(pcre_callout_block* block) {
  auto* work = static_cast<MatchWork*>(block->callout_data);
  if (work == nullptr) return 0;  // another caller's callout: carry on, as without one
  ++work->items;
  const int at = block->current_position;
  work->travelled += static_cast<uint64_t>(at > work->lastPosition ? at - work->lastPosition
                                                                   : work->lastPosition - at);
  work->lastPosition = at;
  if (work->timed && work->items % kItemsBetweenClockReads == 0) work->ReadClock();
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

// Whether the text holds a counted repeat ({m}, {m,} or {m,n}) of at least
// kLeastRepeatWorthTiming; a brace that is a literal may count too, which
// costs only the clock's reads.
bool HasLongCountedRepeat(const std::string& text) {
  for (size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    const char* digits = text.c_str() + at + 1;
    if (!std::isdigit(static_cast<unsigned char>(*digits))) continue;
    if (std::strtoul(digits, nullptr, 10) >= kLeastRepeatWorthTiming) return true;
  }
  return false;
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
  int backReferences = 0;
  if (compiled_.re == nullptr ||
      pcre_fullinfo(compiled_.re, nullptr, PCRE_INFO_CAPTURECOUNT, &captures_) != 0 ||
      pcre_fullinfo(compiled_.re, nullptr, PCRE_INFO_BACKREFMAX, &backReferences) != 0) {
    return false;
  }
  // A back reference compares as many bytes as its group holds, inside one item.
  timed_ = !counted_ || backReferences > 0 || HasLongCountedRepeat(text);
  return true;
}

int MeteredPattern::Match(const char* subject, int length, int start, int options, int* ovector,
                          int ovectorSize) {
  const uint64_t left = charge_.StepsLeft();
  MatchWork work{left, start, timed_};
  if (timed_) work.started = ThreadNanoseconds();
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
  if (timed_) work.ReadClock();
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
