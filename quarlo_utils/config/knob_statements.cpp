#include "quarlo_utils/config/knob_statements.h"

namespace quarlo {

bool ConditionalState::process(const char*, std::string&, KnobTable&, KnobLookupContext&) {
  return false;
}

bool ConditionalState::is_active() const {
  // Every level from 0 up to the current one must be taken.
  const uint64_t levels = level_bit | (level_bit - 1);
  return (taken & levels) == levels;
}

bool run_keyword_statement(MacroStream&, const KnobStatement&, KnobTable&, unsigned,
                           KnobLookupContext&, std::string&, int, const KnobLineHandler*,
                           int* result) {
  *result = 0;
  return false;
}

}  // namespace quarlo
