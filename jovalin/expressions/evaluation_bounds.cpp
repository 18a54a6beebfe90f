#include "jovalin/expressions/evaluation_bounds.h"

namespace jovalin {

namespace {
thread_local uint64_t evaluations_cut_short = 0;
}  // namespace

uint64_t EvaluationsCutShort() { return evaluations_cut_short; }

}  // namespace jovalin
