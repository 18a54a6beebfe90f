// Stack back-traces of the calling thread and what the host knows about the
// addresses in them (module, symbol, offsets).
#pragma once

#include <cstdint>
#include <string>

namespace quarlo_platform {

// Fills frames with up to max return addresses of the calling thread, the
// innermost first; returns how many were stored.
int capture_stack(void** frames, int max);

struct FrameInfo {
  bool has_module = false;
  std::string module_path;  // empty when the host cannot name the module
  uintptr_t module_base = 0;
  bool has_symbol = false;
  std::string symbol;  // demangled where possible
  uintptr_t symbol_address = 0;
};

// What is known about one code address.
FrameInfo describe_address(const void* address);

// The same without allocating: module and symbol names point into the
// host's own tables (valid for the life of the module), or are null. Safe to
// use where the heap must not be touched.
struct RawFrameInfo {
  const char* module_path = nullptr;
  uintptr_t module_base = 0;
  const char* symbol = nullptr;
  uintptr_t symbol_address = 0;
};
bool describe_address_raw(const void* address, RawFrameInfo* out);

}  // namespace quarlo_platform
