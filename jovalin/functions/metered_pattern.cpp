#include "jovalin/functions/metered_pattern.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace jovalin {

namespace {

// A subject this short is first matched without the callouts, each
// starting position held to this many calls of the matcher: at most about
// 1,000 calls (some 20 us), charged whole.
constexpr int kShortSubject = 64;
constexpr unsigned long kShortItemsPerPosition = 16;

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
  const char* error = nullptr;
  int errorOffset = 0;
  plain_.re = pcre_compile(text.c_str(), options, &error, &errorOffset, nullptr);
  int backReferences = 0;
  if (plain_.re == nullptr ||
      pcre_fullinfo(plain_.re, nullptr, PCRE_INFO_CAPTURECOUNT, &captures_) != 0 ||
      pcre_fullinfo(plain_.re, nullptr, PCRE_INFO_BACKREFMAX, &backReferences) != 0) {
    return false;
  }
  text_ = text;
  options_ = options;
  // A back reference compares as many bytes as its group holds, inside one item.
  timed_ = backReferences > 0 || HasLongCountedRepeat(text);
  return true;
}

bool MeteredPattern::CompileCounted() {
  if (counted_.re != nullptr || !countable_) return true;
  if (!charge_.Pattern(text_.size())) return false;
  int errorCode = 0;
  const char* error = nullptr;
  int errorOffset = 0;
  counted_.re = pcre_compile2(text_.c_str(), options_ | PCRE_AUTO_CALLOUT, &errorCode, &error,
                              &errorOffset, nullptr);
  if (counted_.re == nullptr) {
    // The callouts take room of their own (the pattern compiled without
    // them): it is matched without them, and timed.
    countable_ = false;
    timed_ = true;
  }
  return true;
}

int MeteredPattern::Match(const char* subject, int length, int start, int options, int* ovector,
                          int ovectorSize) {
  const int rest = length - std::min(start, length);
  if (!timed_ && rest <= kShortSubject) {
    // A short subject is first tried without the callouts, each starting
    // position held to kShortItemsPerPosition: the bound of that work is
    // charged, whatever it was. Most honest matches end here; one that
    // needs more runs again, counted.
    pcre_extra extra{};
    SetPcreLimits(extra);
    extra.match_limit = std::min<unsigned long>(extra.match_limit, kShortItemsPerPosition);
    const int rc =
        pcre_exec(plain_.re, &extra, subject, length, start, options, ovector, ovectorSize);
    const uint64_t bound = static_cast<uint64_t>(rest + 1) * kShortItemsPerPosition;
    if (!charge_.Steps(1 + bound / kPcreItemsPerStep)) return PCRE_ERROR_CALLOUT;
    if (rc != PCRE_ERROR_MATCHLIMIT && rc != PCRE_ERROR_RECURSIONLIMIT) return rc;
  }
  if (!CompileCounted()) return PCRE_ERROR_CALLOUT;

  const uint64_t left = charge_.StepsLeft();
  MatchWork work{left, start, timed_};
  if (timed_) work.started = ThreadNanoseconds();
  pcre_extra extra{};
  SetPcreLimits(extra);
  if (countable_) {
    extra.flags |= PCRE_EXTRA_CALLOUT_DATA;
    extra.callout_data = &work;
  } else {
    // Nothing counts the items, so the limit PCRE keeps for each starting
    // position shares the steps left among the positions.
    const uint64_t share =
        std::max<uint64_t>(1, extra.match_limit / (static_cast<uint64_t>(rest) + 1));
    extra.match_limit = std::min<unsigned long>(extra.match_limit, share);
  }
  const pcre* code = countable_ ? counted_.re : plain_.re;
  const int rc = pcre_exec(code, &extra, subject, length, start, options, ovector, ovectorSize);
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
