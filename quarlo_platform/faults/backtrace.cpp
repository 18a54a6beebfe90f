/*
 * Captures the calling thread's stack and looks up addresses through dladdr. The raw lookup hands
 * out the loader's own pointers; describe_address builds on it, copying them into strings and
 * demangling the symbol.
 */
#include "quarlo_platform/faults/backtrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>

namespace quarlo_platform {

int capture_stack(void** frames, int max) {
  if (max <= 0) return 0;
  return backtrace(frames, max);
}

bool describe_address_raw(const void* address, RawFrameInfo* out) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return false;
  out->module_path = info.dli_fname;
  out->module_base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  out->symbol = info.dli_sname;
  out->symbol_address = reinterpret_cast<uintptr_t>(info.dli_saddr);
  return true;
}

FrameInfo describe_address(const void* address) {
  FrameInfo result;
  RawFrameInfo raw;
  if (!describe_address_raw(address, &raw)) return result;
  result.has_module = true;
  if (raw.module_path) result.module_path = raw.module_path;
  result.module_base = raw.module_base;
  // dladdr can find the module yet no symbol, which leaves has_symbol false.
  if (raw.symbol) {
    result.has_symbol = true;
    result.symbol_address = raw.symbol_address;
    int status = 0;
    char* demangled = abi::__cxa_demangle(raw.symbol, nullptr, nullptr, &status);
    // Names that are not mangled, such as main, fail to demangle and are kept as they are.
    result.symbol = (status == 0 && demangled) ? demangled : raw.symbol;
    free(demangled);
  }
  return result;
}

}  // namespace quarlo_platform
