/*
 * Collects the call stack of a faulting thread in two independent ways. prepare_stack_walk must
 * succeed before the fault, because walk_fault_stack only uses the function pointers it stored and
 * returns 0 without them; record_frame is then called once per frame and fills the caller's array
 * through a WalkState. walk_frame_pointers needs no preparation and checks each frame record
 * before reading it.
 */
#include "quarlo_platform/faults/stack_walk.h"

#include <dlfcn.h>
#include <ucontext.h>
#include <unwind.h>

#include "quarlo_platform/faults/modules.h"

namespace quarlo_platform {
namespace {

// The unwinder's entry points, looked up once: the walk must not load
// anything from inside a fault handler.
using BacktraceFn = _Unwind_Reason_Code (*)(_Unwind_Trace_Fn, void*);
using GetIpInfoFn = _Unwind_Ptr (*)(_Unwind_Context*, int*);
using GetCfaFn = _Unwind_Word (*)(_Unwind_Context*);
BacktraceFn unwind_backtrace = nullptr;
GetIpInfoFn unwind_get_ip_info = nullptr;
GetCfaFn unwind_get_cfa = nullptr;

struct WalkState {
  uintptr_t fault_pc;
  StackFrame* frames;
  size_t capacity;
  size_t count;
  bool reached_fault;
};

_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* data) {
  auto* state = static_cast<WalkState*>(data);
  int before_instruction = 0;
  const uintptr_t pc = unwind_get_ip_info(context, &before_instruction);
  if (pc == 0) return _URC_END_OF_STACK;
  // Frames of the handler itself come first; the report starts at the
  // frame of the faulting instruction.
  if (!state->reached_fault) {
    if (pc != state->fault_pc) return _URC_NO_REASON;
    state->reached_fault = true;
  }
  // A full array ends the walk early; the frames already recorded still count.
  if (state->count == state->capacity) return _URC_END_OF_STACK;
  state->frames[state->count++] = StackFrame{pc, static_cast<uintptr_t>(unwind_get_cfa(context))};
  return _URC_NO_REASON;
}

}  // namespace

bool prepare_stack_walk() {
  if (unwind_backtrace) return true;
  auto backtrace = reinterpret_cast<BacktraceFn>(dlsym(RTLD_DEFAULT, "_Unwind_Backtrace"));
  auto get_ip_info = reinterpret_cast<GetIpInfoFn>(dlsym(RTLD_DEFAULT, "_Unwind_GetIPInfo"));
  auto get_cfa = reinterpret_cast<GetCfaFn>(dlsym(RTLD_DEFAULT, "_Unwind_GetCFA"));
  if (!backtrace || !get_ip_info || !get_cfa) return false;
  unwind_get_ip_info = get_ip_info;
  unwind_get_cfa = get_cfa;
  // Stored last because this pointer alone marks the unwinder as ready: the other two must be set
  // by the time it is seen non-null.
  unwind_backtrace = backtrace;
  return true;
}

size_t walk_fault_stack(const void* context, StackFrame* frames, size_t capacity) {
  if (!unwind_backtrace || !context || capacity == 0) return 0;
#if defined(__x86_64__)
  const auto* thread = static_cast<const ucontext_t*>(context);
  WalkState state{static_cast<uintptr_t>(thread->uc_mcontext.gregs[REG_RIP]), frames, capacity, 0,
                  false};
  unwind_backtrace(record_frame, &state);
  // Without a frame whose program counter equals the interrupted one, nothing was recorded and the
  // result is 0.
  return state.reached_fault ? state.count : 0;
#else
  (void)frames;
  return 0;
#endif
}

size_t walk_frame_pointers(uintptr_t program_counter, uintptr_t frame_pointer, StackFrame* frames,
                           size_t capacity) {
  size_t count = 0;
  uintptr_t pc = program_counter;
  uintptr_t frame = frame_pointer;
  // The frame holds the caller's frame pointer and then the return address.
  constexpr size_t kFrameRecord = 2 * sizeof(uintptr_t);
  while (count < capacity) {
    // Recorded before any check, so the starting pair is reported even when its frame pointer is
    // unusable.
    frames[count++] = StackFrame{pc, frame};
    if (frame % sizeof(uintptr_t) != 0 || !is_writable_memory(frame, kFrameRecord)) break;
    const uintptr_t next_frame = reinterpret_cast<const uintptr_t*>(frame)[0];
    const uintptr_t next_pc = reinterpret_cast<const uintptr_t*>(frame)[1];
    // Each frame must lie strictly above the last, so a corrupt chain cannot loop: from frame
    // 0x7ff0, a saved pointer of 0x8010 may continue, while 0x7ff0 or 0 ends the walk.
    if (next_frame % sizeof(uintptr_t) != 0 || next_frame <= frame ||
        !is_writable_memory(next_frame, kFrameRecord)) {
      break;
    }
    pc = next_pc;
    frame = next_frame;
  }
  return count;
}

}  // namespace quarlo_platform
