#include "jovalin/functions/pcre_limits.h"

#include <algorithm>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/support/stack_room.h"

namespace jovalin {

namespace {

// Bytes of stack one level of the host library's recursion takes; PCRE
// answers this for a call with no pattern and the length -999.
unsigned long RecursionFrameBytes() {
  static const unsigned long bytes = [] {
    const int answer = pcre_exec(nullptr, nullptr, nullptr, -999, -999, 0, nullptr, 0);
    // Older builds do not answer; a generous guess keeps the bound safe.
    return answer < 0 && answer > -100000 ? static_cast<unsigned long>(-answer) : 2048UL;
  }();
  return bytes;
}

}  // namespace

unsigned long PcreRecursionLimit() {
  // Half of what is left, so the caller's own frames above the match and
  // the library's non-recursive calls keep room too.
  unsigned long budget = kPcreStackBudget;
  const std::size_t spare = FreeStackBytes() / 2;
  if (spare < budget) budget = static_cast<unsigned long>(spare);
  const unsigned long limit = budget / RecursionFrameBytes();
  return limit > 0 ? limit : 1;
}

void SetPcreLimits(pcre_extra& extra) {
  extra.flags |= PCRE_EXTRA_MATCH_LIMIT | PCRE_EXTRA_MATCH_LIMIT_RECURSION;
  extra.match_limit = kPcreMatchLimit;
  extra.match_limit_recursion = PcreRecursionLimit();
  if (const WorkMeter* meter = ActiveMeter()) {
    const uint64_t left = meter->StepsLeft();
    const uint64_t ceiling = left < kPcreMatchLimit / kPcreItemsPerStep
                                 ? (left > 0 ? left * kPcreItemsPerStep : 1)
                                 : kPcreMatchLimit;
    extra.match_limit = std::min<unsigned long>(extra.match_limit, ceiling);
    extra.match_limit_recursion = std::min<unsigned long>(extra.match_limit_recursion, ceiling);
  }
}

int BoundedPcreExec(const pcre* code, const char* subject, int length, int start_offset,
                    int options, int* ovector, int ovector_size) {
  pcre_extra extra{};
  SetPcreLimits(extra);
  return pcre_exec(code, &extra, subject, length, start_offset, options, ovector, ovector_size);
}

}  // namespace jovalin
