// Which attributes an expression names, inside a record and outside it.
//
// Internal references are names the record (or its chained parent) binds;
// external ones resolve to nothing there, such as what another record is
// expected to supply (target.Memory). Names are reported trimmed to the
// attribute they start from: target.Memory and other.Disk give Memory and
// Disk, .Requirements gives Requirements, a.b[0] gives a.
#pragma once

#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"

namespace quarlo {

// Adds the references of tree to internal and external (either may be null:
// not collected). False for a null tree or record, and when a walk fails (a
// circular reference): that is logged at D_FULLDEBUG with the record, and
// neither set changes.
bool get_expr_references(const jovalin::ExprTree* tree, const jovalin::Jovalin* record,
                         jovalin::NameSet* internal, jovalin::NameSet* external);
// The same for an old-syntax expression text, which must be one whole
// expression; false when it does not parse.
bool get_expr_text_references(const char* text, const jovalin::Jovalin* record,
                              jovalin::NameSet* internal, jovalin::NameSet* external);
// The same for the expression bound to name; false when nothing is.
bool get_attr_references(const char* name, const jovalin::Jovalin* record,
                         jovalin::NameSet* internal, jovalin::NameSet* external);

// Replaces every name of the set by its trimmed form. External names also
// lose a leading target., other., .left. or .right. scope (any case).
void trim_reference_names(jovalin::NameSet& names, bool external);

}  // namespace quarlo
