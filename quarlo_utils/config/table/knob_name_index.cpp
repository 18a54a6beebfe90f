#include "quarlo_utils/config/table/knob_name_index.h"

namespace quarlo {

namespace {

// FNV-1a over the bytes, ASCII letters as lower case.
constexpr uint32_t kFnvOffset = 2166136261u;
constexpr uint32_t kFnvPrime = 16777619u;

uint32_t hash_folded(uint32_t h, const char* text, char end = '\0') {
  const unsigned char stop = static_cast<unsigned char>(end);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && *p != stop;
       ++p) {
    const unsigned c = (*p >= 'A' && *p <= 'Z') ? *p + ('a' - 'A') : *p;
    h = (h ^ c) * kFnvPrime;
  }
  return h;
}

// FNV's low bits follow only the low bits of the bytes: mixed, the slot
// number (low bits) and the tag (high bits) both follow the whole name.
uint32_t mixed(uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  return h ^ (h >> 15);
}

}  // namespace

uint32_t knob_key_hash(const char* prefix, const char* name, char delimiter) {
  uint32_t h = kFnvOffset;
  if (prefix) {
    h = hash_folded(h, prefix);
    h = (h ^ static_cast<unsigned char>(delimiter)) * kFnvPrime;
  }
  return mixed(hash_folded(h, name));
}

uint32_t knob_name_hash_until(const char* text, char end) {
  return mixed(hash_folded(kFnvOffset, text, end));
}

void KnobNameIndex::clear() {
  std::vector<uint32_t>().swap(slots_);
  std::vector<int32_t>().swap(slot_at_);
  position_mask_ = 0;
  dotted_ = 0;
}

void KnobNameIndex::put(uint32_t hash, int position) {
  uint32_t i = hash & position_mask_;
  while (slots_[i] != 0) i = (i + 1) & position_mask_;
  slots_[i] = tag_of(hash) | static_cast<uint32_t>(position + 1);
  slot_at_[static_cast<size_t>(position)] = static_cast<int32_t>(i);
}

}  // namespace quarlo
