// Comparison of texts in which runs of digits compare as numbers, as version
// texts such as 8.9.11 and 8.9.2 want.
#pragma once

namespace jovalin {

// Negative when a sorts before b, 0 when equal, positive after. At the first
// difference inside a run of digits the longer number is the larger, and
// more leading zeros sort first (1.01 before 1.1, 1.9 before 1.10); bytes
// elsewhere compare as signed 8-bit values.
int NaturalCompare(const char* a, const char* b);

}  // namespace jovalin
