// The description texts that the rows of the daemon core's tables own.
#pragma once

#include <cstdlib>
#include <cstring>

namespace quarlo {

// Replaces an owned description with a copy of text ("<NULL>" for none).
inline void assign_description(char*& slot, const char* text) {
  std::free(slot);
  slot = strdup(text ? text : "<NULL>");
}

}  // namespace quarlo
