// The bounds of work and of built size that every evaluation keeps, so that a
// record from outside costs at most a fixed amount however it is written: a
// chain of attributes that each use the next twice doubles the work at every
// level, and a kilobyte of such a record would otherwise hold its evaluator
// for ever (as an unbounded entity expansion holds an XML parser).
#pragma once

#include <cstdint>

namespace jovalin {

// How many evaluations on the calling thread ended at the work or the size
// bound since the thread started. A caller that evaluates a record from a peer
// reads it before and after, and tells the operator when it moved.
uint64_t EvaluationsCutShort();

}  // namespace jovalin
