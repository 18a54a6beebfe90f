/*
 * Keeps the switch as one plain flag, private to this file.
 */
#include "jovalin/support/lenient_semantics.h"

namespace jovalin {

namespace {
bool lenient = false;
}

bool LenientSemanticsOn() { return lenient; }

void StoreLenientSwitch(bool on) { lenient = on; }

}  // namespace jovalin
