/*
 * Builds a bounded, one-line copy of a text for messages, cutting first and then masking control
 * bytes.
 */
#include "quarlo_utils/strings/shown_text.h"

namespace quarlo {

std::string shown_text(std::string_view text, size_t longest) {
  std::string shown(text.substr(0, longest));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (text.size() > longest) shown += "...";
  return shown;
}

}  // namespace quarlo
