// A pattern of the record language, compiled once and matched under the
// evaluation's meter.
//
// The language's patterns never switch PCRE into a mode the language does
// not offer: PCRE_NEVER_UTF is always set (in UTF-8 mode a caseless class
// range walks every code point when compiled, and every match validates the
// whole subject again), and a pattern that opens with a setting of its own
// ((*UCP), (*NO_START_OPT), (*NO_AUTO_POSSESS), (*LIMIT_MATCH=n), a newline
// or \R convention) does not compile. A compile is charged by the pattern's
// length, and by the size of what it built where a counted repeat may have
// copied a group many times: without UTF-8 its work grows with no more.
//
// PCRE's own limits count the calls of its matcher per starting position,
// so a search over many positions may do that limit's work at each of them,
// and nothing of it would reach the meter. A match is charged in one of
// three ways:
// - tried: a subject of at most kTrySubject bytes is first matched on the
//   code at hand without counting, each starting position held to a few
//   calls of the matcher, and the bound of that work for the positions it
//   tried is charged, whatever it was. Most honest matches end here, on the
//   pattern compiled plainly.
// - counted: any other match uses the pattern compiled with a callout
//   before every item: the callouts count the items the matcher visits and
//   the bytes it moves between them, and the match charges that
//   (kPcreItemsPerStep items a step, and the bytes at a repeat's rate) and
//   the bytes its search passed over. Only a back reference or a counted
//   repeat of many bytes can work long inside one item, unseen by the
//   callouts: a pattern holding one is timed by the thread's processor
//   clock as well, and the larger of the two measures is charged.
// - shared: a pattern too large for PCRE with the callouts is matched
//   without them: its limit per starting position is the steps left shared
//   among the positions, and the clock measures what it used.
// A counted or shared match whose work passes the steps left stops there,
// spends the meter and gives the error value; the callouts also look at
// the evaluation's processor clock (evaluation_bounds.h) as they go.
//
// A pattern is compiled once a call: plainly, or with the callouts at once
// when the caller says the subject is too long to be tried. Only a pattern
// that needs more than the try allows, on a short subject, is compiled a
// second time, with the callouts.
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

// Longest subject (from the starting offset) a match tries first without
// counting.
inline constexpr int kTrySubject = 512;

// How many patterns the calling thread compiled since it started, each
// compile of PCRE counted (the plain and the counted form each once).
uint64_t PatternsCompiled();

class MeteredPattern {
 public:
  // Compiles text with the given PCRE options (never UTF-8), the compile
  // charged; false when it does not compile, opens with a setting of its
  // own, or the meter is spent. subjectLength is the longest subject the
  // caller will match, when it knows: past kTrySubject the pattern is
  // compiled with the callouts at once. The text must outlive the pattern
  // (a second compile reads it again).
  bool Compile(const std::string& text, int options, std::size_t subjectLength = 0);
  bool Compile(std::string&& text, int options, std::size_t subjectLength = 0) = delete;
  // Capturing groups of the compiled pattern.
  int CaptureCount() const { return captures_; }
  // pcre_exec with the match and recursion limits taken from the steps
  // left, its work charged; the arguments and the answer are pcre_exec's.
  // PCRE_ERROR_CALLOUT when the work passed the steps left or the
  // processor allowance (the meter is then spent).
  int Match(const char* subject, int length, int start, int options, int* ovector, int ovectorSize);

 private:
  struct Call {
    const char* subject;
    int length;
    int start;
    int options;
    int* ovector;
    int ovectorSize;
  };
  // The three ways of charging a match (see the head of this file). Tried
  // gives PCRE_ERROR_MATCHLIMIT or PCRE_ERROR_RECURSIONLIMIT when the try
  // was not enough.
  int MatchTried(const Call& call);
  int MatchCounted(const Call& call);
  int MatchShared(const Call& call);

  // Compiles the text with the callouts into counted_; false when the
  // meter is spent or the compile fails for another reason than its size
  // (then the plain form serves, unless there is none).
  bool CompileCounted();
  // Reads the compiled pattern's facts and refuses a pattern that set a
  // mode of its own; false when it is refused.
  bool Inspect(const pcre* code);

  fn::CompiledPattern plain_;
  fn::CompiledPattern counted_;  // with a callout before every item
  const std::string* text_ = nullptr;
  int options_ = 0;
  int captures_ = 0;
  // PCRE can hold the pattern with the callouts.
  bool countable_ = true;
  // Its matches are timed too.
  bool timed_ = false;
  WorkCharge charge_;
};

}  // namespace jovalin
