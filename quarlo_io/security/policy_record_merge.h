// Merging one record's attributes into another, as the security manager
// does with policy records: with or without overwriting what the target
// already resolves (its chained parent included), skipping attributes whose
// printed line is the same on both sides, and with the target's dirty
// tracking set for the inserts and restored afterwards.
#pragma once

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"

namespace quarlo {

// Inserts clones of the source's attributes into the target, in the
// source's order. Without overwrite, names the target resolves are left
// alone; with skip_equal, names whose "name = value" lines are equal too.
// Nothing happens when either record is null.
void mergeRecordAttributes(jovalin::Jovalin* target, const jovalin::Jovalin* source, bool overwrite,
                           bool mark_dirty, bool skip_equal);
// Overwrite, mark dirty and skip equal all on.
void updateRecord(jovalin::Jovalin* target, const jovalin::Jovalin* source);
// Clones every attribute of the source not named in leave_out (case-blind)
// into the target; the number copied, 0 when either record is null.
int copyRecordAttributesExcept(jovalin::Jovalin* target, const jovalin::Jovalin* source,
                               const jovalin::NameSet& leave_out, bool mark_dirty);

}  // namespace quarlo
