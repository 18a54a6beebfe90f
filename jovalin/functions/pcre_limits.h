// Bounded pattern matching.
//
// The host's PCRE matches by recursion on the thread's stack and, left to
// its defaults, lets one match recurse ten million levels deep and take ten
// million steps: '^(a|b)*$' against a long subject overflows any stack, and
// '(a+)+$' backtracks for a tenth of a second on thirty characters. Every
// match of the runtime and of the record language goes through this one
// call, which bounds both: the depth by the stack the calling thread has
// left, the steps by a fixed count, and within an evaluation both by the
// steps its meter has left. A bound reached is PCRE_ERROR_MATCHLIMIT or
// PCRE_ERROR_RECURSIONLIMIT, never a crash.
#pragma once

#include <pcre.h>

#include <cstdint>

namespace jovalin {

// Steps one match may take (PCRE's match limit).
inline constexpr unsigned long kPcreMatchLimit = 1000000;

// Items PCRE's matcher visits for one step of evaluation: a call of the
// matcher took about 14 to 19 ns on the reference machine (Release), a step
// about 65. Within an evaluation a match may take this many for each step
// left, and its depth is held to as many.
inline constexpr uint64_t kPcreItemsPerStep = 4;

// Stack one match may use at most; less where the thread has less to spare.
inline constexpr unsigned long kPcreStackBudget = 1UL << 20;

// The recursion limit for a match started from the caller's frame.
unsigned long PcreRecursionLimit();

// Sets both limits in extra (and their flags) for a match started from the
// caller's frame.
void SetPcreLimits(pcre_extra& extra);

// pcre_exec with both limits set; the arguments are pcre_exec's.
int BoundedPcreExec(const pcre* code, const char* subject, int length, int start_offset,
                    int options, int* ovector, int ovector_size);

}  // namespace jovalin
