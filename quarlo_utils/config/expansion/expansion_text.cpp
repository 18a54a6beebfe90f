/*
 * Keeps a text as a final part at the front of one buffer and a pending part at its end, with a
 * gap between. A caller alternates next_reference and replace: the first searches the pending
 * part, the second moves settled bytes to the front and writes the value into the gap. Offsets
 * given out count in the whole text and hold until the next replace.
 */
#include "quarlo_utils/config/expansion/expansion_text.h"

#include <cstring>

namespace quarlo {

ExpansionText::ExpansionText(const std::string& text, size_t max_bytes)
    : buffer_(text.begin(), text.end()), max_bytes_(max_bytes) {}

int ExpansionText::next_reference(KnobReferenceRule rule, ConfigMacroBodyCheck* filter,
                                  KnobReferencePositions& at) const {
  const int kind = find_knob_reference(rule, filter, buffer_.data() + pending_,
                                       buffer_.size() - pending_, 0, at);
  if (kind == 0) return 0;
  // The search saw only pending bytes, so its offsets shift by final_; a zero default_start stays
  // zero.
  at.start += final_;
  at.body += final_;
  if (at.default_start) at.default_start += final_;
  at.end += final_;
  at.resume += final_;
  return kind;
}

std::string ExpansionText::slice(size_t start, size_t end) const {
  return std::string(buffer_.data() + pending_ + (start - final_), end - start);
}

void ExpansionText::make_gap(size_t bytes) {
  const size_t tail = buffer_.size() - pending_;
  // Doubling keeps reallocations rare as the text grows; the tail is copied to the far end so that
  // the new room is all gap.
  size_t capacity = buffer_.size() * 2;
  if (capacity < final_ + bytes + tail) capacity = final_ + bytes + tail;
  if (capacity < 256) capacity = 256;
  // The text never passes the bound, so neither need the room for it.
  if (capacity > max_bytes_ && final_ + bytes + tail <= max_bytes_) capacity = max_bytes_;
  std::vector<char> grown(capacity);
  if (final_) memcpy(grown.data(), buffer_.data(), final_);
  if (tail) memcpy(grown.data() + capacity - tail, buffer_.data() + pending_, tail);
  buffer_.swap(grown);
  pending_ = capacity - tail;
}

bool ExpansionText::replace(const KnobReferencePositions& at, std::string_view value) {
  const size_t old_length = at.end - at.start;
  // Checked before any byte moves, so a refusal leaves the text as it was.
  if (size() - old_length + value.size() > max_bytes_) return false;
  // Everything before the resume point is final: move it across the gap.
  const size_t settled = at.resume - final_;
  if (settled) memmove(buffer_.data() + final_, buffer_.data() + pending_, settled);
  final_ += settled;
  pending_ += settled;
  // The pending part becomes [resume, start) + value + the rest after the
  // reference; only [resume, start) and the value are written.
  const size_t lead = at.start - at.resume;
  // May replace the buffer, so value must not view it.
  if (value.size() > old_length && pending_ - final_ < value.size() - old_length) {
    make_gap(value.size() - old_length);
  }
  // Built backwards from the rest, which stays put: with pending_ 251, no lead, a 4-byte reference
  // and a 5-byte value, rest is 255 and start 250.
  const size_t rest = pending_ + lead + old_length;
  const size_t start = rest - value.size() - lead;
  if (lead) memmove(buffer_.data() + start, buffer_.data() + pending_, lead);
  if (!value.empty()) memcpy(buffer_.data() + start + lead, value.data(), value.size());
  pending_ = start;
  return true;
}

std::string ExpansionText::preview(size_t bytes) const {
  if (size() <= bytes) return str();
  std::string text(buffer_.data(), final_ < bytes ? final_ : bytes);
  if (text.size() < bytes) text.append(buffer_.data() + pending_, bytes - text.size());
  return text + "...";
}

std::string ExpansionText::str() const {
  std::string text(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(final_));
  text.append(buffer_.begin() + static_cast<std::ptrdiff_t>(pending_), buffer_.end());
  return text;
}

}  // namespace quarlo
