// Walking the call stack of a thread that took a fault.
//
// walk_fault_stack follows the unwind tables of every module from inside the
// fault handler, through the signal frame, and returns the frames from the
// faulting instruction outwards. walk_frame_pointers follows the chain of
// saved frame pointers instead, for code the unwinder cannot walk; it stops
// at the first frame that does not lie in writable memory above the last.
// Both are async-signal-safe once prepare_stack_walk has run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlo_platform {

struct StackFrame {
  uintptr_t program_counter;  // the faulting instruction, then return addresses
  uintptr_t frame;            // the frame's address (its canonical frame address)
};

// Resolves the unwinder; false when the host has none.
bool prepare_stack_walk();

// `context` is the faulting thread's ucontext_t as the fault handler got it.
// Returns the number of frames written, 0 when the walk could not reach the
// faulting frame.
size_t walk_fault_stack(const void* context, StackFrame* frames, size_t capacity);

size_t walk_frame_pointers(uintptr_t program_counter, uintptr_t frame_pointer, StackFrame* frames,
                           size_t capacity);

}  // namespace quarlo_platform
