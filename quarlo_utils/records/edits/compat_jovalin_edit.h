// Editing records: copying an attribute between records, folding a chained
// parent into its child, and the two type attributes "MyType" and
// "TargetType".
#pragma once

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

// When source (or its chained parent) binds source_name, binds a copy of
// that expression in target under target_name; otherwise removes target_name
// from target (masking a chained parent's binding there). The result of the
// insertion or removal; false for a null record or name.
bool copy_attr_between_records(const char* target_name, jovalin::Jovalin* target,
                               const char* source_name, const jovalin::Jovalin* source);
bool copy_attr_same_name(const char* name, jovalin::Jovalin* target,
                         const jovalin::Jovalin* source);
bool copy_attr_within_record(const char* target_name, jovalin::Jovalin* record,
                             const char* source_name);

// Detaches the record's chained parent and binds copies of the attributes it
// saw through the chain and does not bind itself. The parent is unchanged.
void collapse_chained_parent(jovalin::Jovalin* record);

// Sets the string attribute "MyType" / "TargetType"; a null name does nothing.
void store_my_type_attr(jovalin::Jovalin* record, const char* type_name);
void store_target_type_attr(jovalin::Jovalin* record, const char* type_name);
// The attribute's string value, "" when it is missing or not a string. The
// text is valid until the next call of the same function.
const char* get_my_type_name(const jovalin::Jovalin* record);
const char* get_target_type_name(const jovalin::Jovalin* record);

}  // namespace quarlo
