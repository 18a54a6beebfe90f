// Faults that reach the top of a thread: SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGTRAP.
//
// One process-wide handler may be installed for them. It runs on an
// alternate stack (so that a stack overflow can still be reported; the stack
// is set up for the installing thread, and kept when one is already there),
// gets the fault's record with the registers of the faulting thread, and
// afterwards hands the fault on with pass_fault_on: to the handler that was
// installed before, or to the default action, so that the process still dies
// by its signal.
//
// Everything reachable from the handler's side here is async-signal-safe.
#pragma once

#include <csignal>
#include <cstdint>

namespace quarlo_platform {

// How the faulting instruction touched memory, where the host tells.
enum class FaultAccess { Unknown, Read, Write, Execute };

struct FaultRegisters {
  uint64_t rax, rbx, rcx, rdx, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rip, rsp, rbp, eflags;
  uint16_t cs, ss, ds, es, fs, gs;
};

struct FaultRecord {
  int signal;
  int code;           // the signal's si_code (FPE_INTDIV, SEGV_MAPERR, ...)
  bool raised;        // sent by a process (kill, raise) rather than by the CPU
  uintptr_t address;  // the memory address concerned (si_addr), 0 when none
  FaultAccess access;
  FaultRegisters registers;
  const void* context;  // the thread's ucontext_t, for stack walks
  siginfo_t* info;      // as given to the handler, for passing the fault on
};

using FaultHandler = void (*)(const FaultRecord& fault);

// Installs `handler` for every fault signal, keeping the actions it replaces.
// A second call while installed changes nothing. False when the host refused.
bool install_fault_handler(FaultHandler handler);

// Puts back the actions that were there before install_fault_handler.
void remove_fault_handler();

bool fault_handler_installed();

// Hands a fault on after it was handled: calls the action that was installed
// before ours, or restores the default action (re-raising the signal when it
// was sent rather than caused, since returning would not repeat it).
void pass_fault_on(const FaultRecord& fault);

// The signals treated as faults.
inline constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

}  // namespace quarlo_platform
