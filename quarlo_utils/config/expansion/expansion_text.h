// The text an expansion engine works on.
//
// Each replacement splices a value into the text and the search resumes at
// the replaced reference (or the enclosing candidate it may complete), so
// everything before the resume point is final. The final part and the part
// still to scan sit at the two ends of one allocation with a gap between
// them: a replacement writes its value into the gap instead of moving the
// rest of the text, and so costs what it adds, not the length of the whole
// text. The text never grows past a size bound, however the values multiply
// ('L1 = $(L0)$(L0)', 'L2 = $(L1)$(L1)', ...).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "quarlo_utils/config/expansion/knob_references.h"

namespace quarlo {

// The largest text an expansion may build.
inline constexpr size_t KNOB_EXPANSION_MAX_BYTES = size_t{4} << 20;

class ExpansionText {
 public:
  explicit ExpansionText(const std::string& text, size_t max_bytes = KNOB_EXPANSION_MAX_BYTES);

  size_t size() const { return final_ + (buffer_.size() - pending_); }

  // The next reference at or after the resume point; its kind or 0. The
  // positions are offsets in the whole text.
  int next_reference(KnobReferenceRule rule, ConfigMacroBodyCheck* filter,
                     KnobReferencePositions& at) const;

  // The text of [start, end), which lies at or after the resume point.
  std::string slice(size_t start, size_t end) const;

  // Replaces the reference at 'at' by value and resumes at at.resume.
  // False, with nothing changed, when the text would pass its size bound.
  bool replace(const KnobReferencePositions& at, std::string_view value);

  // The first bytes of the text for a message, "..." marking a cut.
  std::string preview(size_t bytes = 200) const;

  std::string str() const;

 private:
  void make_gap(size_t bytes);

  std::vector<char> buffer_;
  size_t final_ = 0;    // bytes of the final part, at the front
  size_t pending_ = 0;  // where the part still to scan starts; it runs to the end
  size_t max_bytes_;
};

}  // namespace quarlo
