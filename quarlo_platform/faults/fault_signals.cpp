#include "quarlo_platform/faults/fault_signals.h"

#include <pthread.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quarlo_platform {
namespace {

constexpr int kSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

struct SavedAction {
  int signal;
  struct sigaction action;
};

FaultHandler installed_handler = nullptr;
SavedAction previous_actions[kSignalCount];

// Large enough for the report writer and the unwinder, with room to spare
// for instrumented builds.
alignas(16) char alternate_stack[128 * 1024];

const struct sigaction* previous_action_for(int signal) {
  for (const SavedAction& saved : previous_actions) {
    if (saved.signal == signal) return &saved.action;
  }
  return nullptr;
}

void ensure_alternate_stack() {
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
  stack_t ours{};
  ours.ss_sp = alternate_stack;
  ours.ss_size = sizeof alternate_stack;
  ours.ss_flags = 0;
  sigaltstack(&ours, nullptr);
}

uint16_t read_ds() {
  uint16_t value = 0;
#if defined(__x86_64__)
  __asm__ volatile("mov %%ds, %0" : "=r"(value));
#endif
  return value;
}

uint16_t read_es() {
  uint16_t value = 0;
#if defined(__x86_64__)
  __asm__ volatile("mov %%es, %0" : "=r"(value));
#endif
  return value;
}

void fill_registers(const ucontext_t* context, FaultRecord& fault) {
  memset(&fault.registers, 0, sizeof fault.registers);
  fault.access = FaultAccess::Unknown;
#if defined(__x86_64__)
  const greg_t* gregs = context->uc_mcontext.gregs;
  FaultRegisters& r = fault.registers;
  r.rax = static_cast<uint64_t>(gregs[REG_RAX]);
  r.rbx = static_cast<uint64_t>(gregs[REG_RBX]);
  r.rcx = static_cast<uint64_t>(gregs[REG_RCX]);
  r.rdx = static_cast<uint64_t>(gregs[REG_RDX]);
  r.rsi = static_cast<uint64_t>(gregs[REG_RSI]);
  r.rdi = static_cast<uint64_t>(gregs[REG_RDI]);
  r.r8 = static_cast<uint64_t>(gregs[REG_R8]);
  r.r9 = static_cast<uint64_t>(gregs[REG_R9]);
  r.r10 = static_cast<uint64_t>(gregs[REG_R10]);
  r.r11 = static_cast<uint64_t>(gregs[REG_R11]);
  r.r12 = static_cast<uint64_t>(gregs[REG_R12]);
  r.r13 = static_cast<uint64_t>(gregs[REG_R13]);
  r.r14 = static_cast<uint64_t>(gregs[REG_R14]);
  r.r15 = static_cast<uint64_t>(gregs[REG_R15]);
  r.rip = static_cast<uint64_t>(gregs[REG_RIP]);
  r.rsp = static_cast<uint64_t>(gregs[REG_RSP]);
  r.rbp = static_cast<uint64_t>(gregs[REG_RBP]);
  r.eflags = static_cast<uint64_t>(gregs[REG_EFL]);
  // cs, gs, fs and (where the kernel saves it) ss share one 64-bit slot.
  const uint64_t segments = static_cast<uint64_t>(gregs[REG_CSGSFS]);
  r.cs = static_cast<uint16_t>(segments);
  r.gs = static_cast<uint16_t>(segments >> 16);
  r.fs = static_cast<uint16_t>(segments >> 32);
  r.ss = static_cast<uint16_t>(segments >> 48);
  r.ds = read_ds();
  r.es = read_es();

  // A page fault (trap 14) tells through its error code whether the access
  // was a write (bit 1) or an instruction fetch (bit 4).
  constexpr greg_t kPageFaultTrap = 14;
  if (fault.signal == SIGSEGV || fault.signal == SIGBUS) {
    if (gregs[REG_TRAPNO] == kPageFaultTrap) {
      const greg_t error = gregs[REG_ERR];
      fault.access = (error & 0x10)  ? FaultAccess::Execute
                     : (error & 0x2) ? FaultAccess::Write
                                     : FaultAccess::Read;
    }
  }
#else
  (void)context;
#endif
}

void on_fault(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  FaultRecord fault{};
  fault.signal = signal;
  fault.code = info ? info->si_code : 0;
  fault.raised = !info || info->si_code <= 0;
  fault.address = info && !fault.raised ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  fault.context = context;
  fault.info = info;
  fill_registers(static_cast<const ucontext_t*>(context), fault);
  if (fault.raised) fault.access = FaultAccess::Unknown;

  const FaultHandler handler = installed_handler;
  if (handler) {
    handler(fault);
  } else {
    pass_fault_on(fault);
  }
  errno = saved_errno;
}

}  // namespace

bool install_fault_handler(FaultHandler handler) {
  if (installed_handler) return true;
  ensure_alternate_stack();
  struct sigaction ours {};
  ours.sa_sigaction = on_fault;
  ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) {
    previous_actions[i].signal = kFaultSignals[i];
    if (sigaction(kFaultSignals[i], &ours, &previous_actions[i].action) != 0) {
      for (int j = 0; j < i; ++j) sigaction(kFaultSignals[j], &previous_actions[j].action, nullptr);
      return false;
    }
  }
  installed_handler = handler;
  return true;
}

void remove_fault_handler() {
  if (!installed_handler) return;
  for (const SavedAction& saved : previous_actions) sigaction(saved.signal, &saved.action, nullptr);
  installed_handler = nullptr;
}

bool fault_handler_installed() { return installed_handler != nullptr; }

void pass_fault_on(const FaultRecord& fault) {
  const struct sigaction* previous = previous_action_for(fault.signal);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  if (!previous) previous = &fallback;

  if (previous->sa_flags & SA_SIGINFO) {
    if (previous->sa_sigaction) {
      previous->sa_sigaction(fault.signal, fault.info, const_cast<void*>(fault.context));
      return;
    }
  } else if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN) {
    previous->sa_handler(fault.signal);
    return;
  }

  // The default action: the faulting instruction runs again when we return
  // and the kernel ends the process by the signal (an ignored fault signal
  // caused by the CPU is fatal all the same). A sent signal is not repeated
  // by returning, and neither is a trap (the CPU reports it after the
  // trapping instruction), so send those again.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(fault.signal, &default_action, nullptr);
  if (fault.raised || fault.signal == SIGTRAP) {
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, fault.signal);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(fault.signal);
  }
}

}  // namespace quarlo_platform
