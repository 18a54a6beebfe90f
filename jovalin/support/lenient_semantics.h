// The process-wide lenient-semantics switch, off at start (strict mode).
//
// The record's SetLenientSemantics turns it on or off (and keeps its special
// names in step); values, the lexer, the parser and matching read it here.
// Unsynchronized: set at configuration time, before evaluation starts.
#pragma once

namespace jovalin {

bool LenientSemanticsOn();
void StoreLenientSwitch(bool on);

}  // namespace jovalin
