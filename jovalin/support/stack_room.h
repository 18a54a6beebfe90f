// How much of the calling thread's stack is still free.
//
// The depth budget counts steps from one expression into another, but each
// step may walk a tree up to the parser's height bound, so a long chain of
// tall trees can need more stack than the thread has. Every place that
// spends the budget also asks StackHasRoom, which keeps enough free stack
// for one more walk of the tallest tree the parser builds (and for a parse
// of the deepest text it reads, as eval does).
#pragma once

#include <cstddef>

namespace jovalin {

// Free bytes left below the caller's frame on this thread's stack; a very
// large number when the thread's stack bounds cannot be read.
std::size_t FreeStackBytes();

// True while the free stack exceeds the reserve for one tall-tree walk.
bool StackHasRoom();
// True when it would still be so the given number of bytes further down.
bool StackHasRoomBelow(std::size_t deeper);

}  // namespace jovalin
