// Record evaluation as a configured process has it: a name that a record
// does not hold is looked up in the record it is matched against. Put back
// to strict when the guard goes, for the next case of the same process.
#pragma once

#include "jovalin/expressions/jovalin.h"

namespace quarlo_test {

struct LenientEvaluation {
  LenientEvaluation() { jovalin::Jovalin::SetLenientSemantics(true); }
  ~LenientEvaluation() { jovalin::Jovalin::SetLenientSemantics(false); }
  LenientEvaluation(const LenientEvaluation&) = delete;
  LenientEvaluation& operator=(const LenientEvaluation&) = delete;
};

}  // namespace quarlo_test
