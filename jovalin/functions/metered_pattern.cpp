#include "jovalin/functions/metered_pattern.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "jovalin/expressions/evaluation_bounds.h"

namespace jovalin {

namespace {

// Calls of the matcher each starting position may take in a try: at most
// about 8,000 calls on the longest subject tried (some 150 us).
constexpr unsigned long kTryItemsPerPosition = 16;

// Bytes the matcher moves over for one step: a repeat's scan took about a
// third of a nanosecond a byte on the reference machine (Release).
constexpr uint64_t kPcreBytesPerStep = 64;

// A counted repeat that must match at least this many times may scan that
// many bytes and fail inside one item, unseen by the callouts; below it,
// what they miss is a few bytes an item.
constexpr unsigned long kLeastRepeatWorthTiming = 16;

// Items between two looks at the clocks in a counted match.
constexpr uint64_t kItemsBetweenClockLooks = 1024;

// pcre_compile2's code for a pattern whose compiled form passes PCRE's size.
constexpr int kPatternTooLarge = 20;

// What a pattern may set at its head that the language does not offer: the
// UTF-8 and Unicode-property modes, the start and possessive optimisations
// off, another newline or \R convention. (*UTF8) itself never compiles
// (PCRE_NEVER_UTF).
constexpr unsigned long kModesOfItsOwn = PCRE_UTF8 | PCRE_UCP | PCRE_NO_START_OPTIMIZE |
                                         PCRE_NO_AUTO_POSSESS | PCRE_NEWLINE_CR | PCRE_NEWLINE_LF |
                                         PCRE_NEWLINE_ANY | PCRE_BSR_ANYCRLF | PCRE_BSR_UNICODE;

thread_local uint64_t patterns_compiled = 0;

// What one counted or shared match has done so far, kept by the callout.
struct MatchWork {
  uint64_t ceiling;  // steps the match may take
  int lastPosition;
  bool timed;
  WorkMeter* meter;
  uint64_t items = 0;
  uint64_t travelled = 0;  // bytes moved between callouts, either way
  uint64_t started = 0;
  uint64_t clockSteps = 0;
  bool ranOut = false;

  uint64_t Steps() const {
    return std::max(items / kPcreItemsPerStep + travelled / kPcreBytesPerStep, clockSteps);
  }
  void StartClock() {
    if (timed) started = ThreadProcessorNanoseconds();
  }
  void ReadClock() {
    if (timed) clockSteps = (ThreadProcessorNanoseconds() - started) / kNanosecondsPerStep;
  }
};

int CountWork(pcre_callout_block* block) {
  auto* work = static_cast<MatchWork*>(block->callout_data);
  if (work == nullptr) return 0;  // a try, or another caller's callout: carry on
  ++work->items;
  const int at = block->current_position;
  work->travelled += static_cast<uint64_t>(at > work->lastPosition ? at - work->lastPosition
                                                                   : work->lastPosition - at);
  work->lastPosition = at;
  if (work->items % kItemsBetweenClockLooks == 0) {
    work->ReadClock();
    if (work->meter != nullptr && !work->meter->ClockHolds()) work->ranOut = true;
  }
  if (work->ranOut || work->Steps() > work->ceiling) {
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

pcre* CompileText(const std::string& text, int options, int& errorCode) {
  ++patterns_compiled;
  const char* error = nullptr;
  int errorOffset = 0;
  return pcre_compile2(text.c_str(), options, &errorCode, &error, &errorOffset, nullptr);
}

// The end of a counted or shared match: its work charged, or the meter spent
// when it passed the steps left.
int Settle(WorkCharge& charge, MatchWork& work, const pcre_extra& extra, int rc, int start,
           int length, const int* ovector) {
  work.ReadClock();
  // A limit taken from the steps left that the match reached spends them.
  const bool limitFromSteps = extra.match_limit < kPcreMatchLimit;
  const bool reachedStepLimit =
      limitFromSteps &&
      (rc == PCRE_ERROR_MATCHLIMIT ||
       (rc == PCRE_ERROR_RECURSIONLIMIT && extra.match_limit_recursion == extra.match_limit));
  if (work.ranOut || work.Steps() > work.ceiling || reachedStepLimit) {
    charge.SpendAll();
    return PCRE_ERROR_CALLOUT;
  }
  // The bytes the search passed over: those it matched, or all that were left.
  const int end = rc >= 0 ? std::max(ovector[1], start) : length;
  charge.Steps(1 + work.Steps());
  charge.Bytes(static_cast<std::size_t>(end - start));
  return rc;
}

}  // namespace

uint64_t PatternsCompiled() { return patterns_compiled; }

bool MeteredPattern::Compile(const std::string& text, int options, std::size_t subjectLength) {
  InstallCallout();
  if (!charge_.Pattern(text.size())) return false;
  text_ = &text;
  options_ = options | PCRE_NEVER_UTF;
  int errorCode = 0;
  if (subjectLength > static_cast<std::size_t>(kTrySubject)) {
    counted_.re = CompileText(text, options_ | PCRE_AUTO_CALLOUT, errorCode);
    if (counted_.re == nullptr && errorCode != kPatternTooLarge) return false;
  }
  if (counted_.re == nullptr) {
    if (subjectLength > static_cast<std::size_t>(kTrySubject) && !charge_.Pattern(text.size())) {
      return false;
    }
    plain_.re = CompileText(text, options_, errorCode);
    if (plain_.re == nullptr) return false;
    // Compiled plainly for a long subject: the callouts did not fit.
    countable_ = subjectLength <= static_cast<std::size_t>(kTrySubject);
  }
  return Inspect(counted_.re != nullptr ? counted_.re : plain_.re);
}

bool MeteredPattern::Inspect(const pcre* code) {
  int backReferences = 0;
  if (pcre_fullinfo(code, nullptr, PCRE_INFO_CAPTURECOUNT, &captures_) != 0 ||
      pcre_fullinfo(code, nullptr, PCRE_INFO_BACKREFMAX, &backReferences) != 0) {
    return false;
  }
  const std::string& text = *text_;
  // Settings of its own are read only at a pattern's head, as "(*NAME)".
  if (text.size() >= 2 && text[0] == '(' && text[1] == '*') {
    unsigned long modes = 0;
    uint32_t limit = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_OPTIONS, &modes) != 0 ||
        (modes & kModesOfItsOwn) != 0 ||
        pcre_fullinfo(code, nullptr, PCRE_INFO_MATCHLIMIT, &limit) != PCRE_ERROR_UNSET ||
        pcre_fullinfo(code, nullptr, PCRE_INFO_RECURSIONLIMIT, &limit) != PCRE_ERROR_UNSET) {
      return false;
    }
  }
  // A counted repeat of a group copies the group as many times: what the
  // compile built is charged by its size.
  const bool counts = text.find('{') != std::string::npos;
  if (counts) {
    std::size_t size = 0;
    if (pcre_fullinfo(code, nullptr, PCRE_INFO_SIZE, &size) != 0 || !charge_.Bytes(size)) {
      return false;
    }
  }
  // A back reference compares as many bytes as its group holds, inside one item.
  timed_ = !countable_ || backReferences > 0 || (counts && HasLongCountedRepeat(text));
  return true;
}

bool MeteredPattern::CompileCounted() {
  if (counted_.re != nullptr || !countable_) return true;
  if (!charge_.Pattern(text_->size())) return false;
  int errorCode = 0;
  counted_.re = CompileText(*text_, options_ | PCRE_AUTO_CALLOUT, errorCode);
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
  const Call call{subject, length, start, options, ovector, ovectorSize};
  const int rest = length - std::min(start, length);
  if (!timed_ && rest <= kTrySubject) {
    const int rc = MatchTried(call);
    if (rc != PCRE_ERROR_MATCHLIMIT && rc != PCRE_ERROR_RECURSIONLIMIT) return rc;
  }
  if (!CompileCounted()) return PCRE_ERROR_CALLOUT;
  return countable_ ? MatchCounted(call) : MatchShared(call);
}

int MeteredPattern::MatchTried(const Call& call) {
  pcre_extra extra{};
  SetPcreLimits(extra);
  extra.match_limit = std::min<unsigned long>(extra.match_limit, kTryItemsPerPosition);
  // The counted form serves as well: without callout data its callouts
  // only return.
  const pcre* code = plain_.re != nullptr ? plain_.re : counted_.re;
  const int rc = pcre_exec(code, &extra, call.subject, call.length, call.start, call.options,
                           call.ovector, call.ovectorSize);
  // The positions the search tried: up to the match, or all that were left;
  // at each, its calls of the matcher and the bytes a repeat may scan.
  const uint64_t rest = static_cast<uint64_t>(call.length - std::min(call.start, call.length));
  const uint64_t tried =
      rc >= 0 ? static_cast<uint64_t>(std::max(call.ovector[0], call.start) - call.start) + 1
              : rest + 1;
  const uint64_t bound =
      tried * kTryItemsPerPosition / kPcreItemsPerStep + tried * rest / (2 * kPcreBytesPerStep);
  if (!charge_.Steps(1 + bound)) return PCRE_ERROR_CALLOUT;
  return rc;
}

int MeteredPattern::MatchCounted(const Call& call) {
  MatchWork work{charge_.StepsLeft(), call.start, timed_, ActiveMeter()};
  pcre_extra extra{};
  SetPcreLimits(extra);
  extra.flags |= PCRE_EXTRA_CALLOUT_DATA;
  extra.callout_data = &work;
  work.StartClock();
  const int rc = pcre_exec(counted_.re, &extra, call.subject, call.length, call.start, call.options,
                           call.ovector, call.ovectorSize);
  return Settle(charge_, work, extra, rc, call.start, call.length, call.ovector);
}

int MeteredPattern::MatchShared(const Call& call) {
  MatchWork work{charge_.StepsLeft(), call.start, true, ActiveMeter()};
  pcre_extra extra{};
  SetPcreLimits(extra);
  // Nothing counts the items, so the limit PCRE keeps for each starting
  // position shares the steps left among the positions.
  const uint64_t rest = static_cast<uint64_t>(call.length - std::min(call.start, call.length));
  const uint64_t share = std::max<uint64_t>(1, extra.match_limit / (rest + 1));
  extra.match_limit = std::min<unsigned long>(extra.match_limit, share);
  work.StartClock();
  const int rc = pcre_exec(plain_.re, &extra, call.subject, call.length, call.start, call.options,
                           call.ovector, call.ovectorSize);
  return Settle(charge_, work, extra, rc, call.start, call.length, call.ovector);
}

}  // namespace jovalin
