// Received packets of any sizes, read back through a chain in any order of
// delimited runs, single bytes and blocks: every byte must come out once,
// in order, exactly as a flat copy of the packets has it.
//
// Input: byte 0 the delimiter, byte 1 seeds the order of reads, then
// packets as a length byte (taken modulo 65) and that many bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "quarlo_io/sockets/buffers.h"

namespace {

[[noreturn]] void chain_wrong(const char* what) {
  fuzz_wrong("packet chain read back wrong", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const char delimiter = static_cast<char>(data[0]);
  uint32_t seed = data[1] | 0x100u;
  quarlo::BufChain chain;
  std::string flat;
  for (size_t at = 2; at < size;) {
    const size_t length = std::min<size_t>(data[at] % 65, size - at - 1);
    ++at;
    // Some packets arrive in buffers larger than their bytes.
    auto* buf = new quarlo::Buf(static_cast<int>(length + (data[at - 1] & 0x40 ? 3 : 0)));
    buf->put_max(data + at, static_cast<int>(length));
    chain.append(buf);
    flat.append(reinterpret_cast<const char*>(data + at), length);
    at += length;
  }

  size_t position = 0;
  for (int step = 0; step < 4096; ++step) {
    seed = seed * 1103515245u + 12345u;
    const unsigned op = (seed >> 16) % 3;
    if (op == 0) {
      char* run = nullptr;
      const int got = chain.get_until(run, delimiter);
      const size_t found = flat.find(delimiter, position);
      if (found == std::string::npos) {
        if (got != -1) chain_wrong("a run without a delimiter");
        continue;
      }
      const size_t expected = found - position + 1;
      if (got != static_cast<int>(expected)) chain_wrong("run length");
      if (memcmp(run, flat.data() + position, expected) != 0) chain_wrong("run bytes");
      position += expected;
    } else if (op == 1) {
      char c = 0;
      const int got = chain.peek_byte(c);
      if (got != (position < flat.size() ? 1 : 0)) chain_wrong("peek result");
      if (got && c != flat[position]) chain_wrong("peeked byte");
    } else {
      char block[8];
      const int wanted = static_cast<int>((seed >> 8) % 8) + 1;
      const int got = chain.get(block, wanted);
      const size_t expected = std::min<size_t>(wanted, flat.size() - position);
      if (got != static_cast<int>(expected)) chain_wrong("block length");
      if (memcmp(block, flat.data() + position, expected) != 0) chain_wrong("block bytes");
      position += expected;
    }
    if (position == flat.size() && step > 8) break;
  }
  return 0;
}
