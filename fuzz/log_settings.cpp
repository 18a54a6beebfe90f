// Category lists and size or duration values come from configuration files.
#include <cstddef>
#include <cstdint>
#include <string>

#include "quarlo_utils/logging/dprintf.h"

// Passes the same text to each parser in turn and checks no result, so only a crash, hang or
// sanitizer report counts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint32_t header = 0, basic = 0, verbose = 0;
  quarlo::parse_debug_flags(text.c_str(), 0, &header, &basic, &verbose);
  quarlo::debug_categories_text(basic, header, true);
  int64_t value = 0;
  // Length parity sets the starting flag without spending an input byte: 3 bytes give true, 4 give
  // false.
  bool is_time = (size & 1) != 0;
  quarlo::parse_size_or_duration(text.c_str(), &value, &is_time);
  // The text is const, so the call below gets a writable copy.
  std::string name = text;
  quarlo::camel_case_name(name.data());
  return 0;
}
