// Which statistics to publish, from a configuration text such as
// "DC:2R ALL:1". Each item is a name, or name:options; items whose name is
// neither of the two given names, "DEFAULT" nor "ALL" are passed over, and
// the last matching item decides. Options: a digit 0-3 sets the level, D, R
// and Z set the debug-entry, recent-entry and non-zero flags, L clears the
// option bit, and "!" reverses the letters after it. NONE gives 0.
#pragma once

#include <cstdint>

namespace quarlo {

// A null text or "DEFAULT" gives default_flags; an empty text or "NONE" 0.
// Unknown option characters are logged once per item; every matching item
// is logged at full debug with its flags.
int32_t parse_stats_publish_flags(const char* text, const char* name1, const char* name2,
                                  int32_t default_flags);

}  // namespace quarlo
