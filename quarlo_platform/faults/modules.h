// Loaded modules: the program's own image and the shared libraries mapped
// into the process.
//
// A module is made of loadable segments, numbered from 1 in the order of its
// program headers; an address inside a module is named by that number and
// the offset within the segment. Symbols are read from the module's file
// (its full symbol table when it has one, else the dynamic one).
//
// The address and symbol look-ups only use system calls and the loader's
// module list, so a fault handler may call them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlo_platform {

struct AddressLocation {
  uintptr_t load_bias;      // what the module's own addresses are shifted by
  unsigned segment;         // 1-based number of the loadable segment
  uintptr_t offset;         // from the start of that segment
  const char* module_path;  // the loader's name; "" for the program itself
};

// Finds the module and segment that hold `address`; false when no module
// holds it.
bool locate_address(uintptr_t address, AddressLocation& location);

// The name of the function symbol that covers `address` in the module file
// `path` (loaded with `load_bias`), copied into `name` (cut to fit,
// terminated), with the distance from the symbol's start. False when the
// file has no symbol there.
bool find_symbol(const char* path, uintptr_t load_bias, uintptr_t address, char* name, size_t size,
                 uintptr_t& displacement);

// True when [address, address + length) lies in writable memory of the
// process.
bool is_writable_memory(uintptr_t address, size_t length);

// Dynamic loading: a handle, or null when the module cannot be loaded.
void* load_module(const char* name);
void* module_symbol(void* module, const char* name);
void unload_module(void* module);

}  // namespace quarlo_platform
