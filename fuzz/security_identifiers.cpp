// Security identifiers read from stored descriptors: the binary form and
// the "S-1-..." text. Whatever parses must come back unchanged through
// either form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quarlo_platform/identity/identity.h"

using quarlo_platform::Sid;

namespace {

void check_round_trips(const Sid& sid) {
  if (!sid.valid()) __builtin_trap();
  const std::vector<uint8_t> bytes = sid.bytes();
  Sid again;
  if (!Sid::from_bytes(bytes.data(), bytes.size(), &again) || !(again == sid)) __builtin_trap();
  Sid from_text;
  if (!Sid::from_text(sid.text().c_str(), &from_text) || !(from_text == sid)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Sid sid;
  if (Sid::from_bytes(data, size, &sid)) check_round_trips(sid);
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (Sid::from_text(text.c_str(), &sid)) check_round_trips(sid);
  return 0;
}
