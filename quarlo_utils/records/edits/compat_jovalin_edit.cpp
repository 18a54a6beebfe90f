/*
 * Copies expressions between records and flattens a chain of parents into its child. What gets
 * bound is a clone, so source and parents keep their own expressions. The two type attributes are
 * written and read through a shared pair of helpers that take the attribute name.
 */
#include "quarlo_utils/records/edits/compat_jovalin_edit.h"

#include <set>
#include <string>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

bool copy_attr_between_records(const char* target_name, jovalin::Jovalin* target,
                               const char* source_name, const jovalin::Jovalin* source) {
  if (target_name == nullptr || target == nullptr || source_name == nullptr || source == nullptr) {
    return false;
  }
  const jovalin::ExprTree* found = source->LookupExpr(source_name);
  // A missing source attribute is carried over as a removal, so target does not keep a stale
  // value; the result is then that of the removal.
  if (found == nullptr) return target->DeleteAttr(target_name);
  // The clone belongs to target once InsertExpr succeeds; until then it is ours, so a refused
  // insertion must delete it. Cloning also lets source and target be the same record.
  jovalin::ExprTree* copy = found->Clone();
  if (target->InsertExpr(target_name, copy)) return true;
  delete copy;
  return false;
}

bool copy_attr_same_name(const char* name, jovalin::Jovalin* target,
                         const jovalin::Jovalin* source) {
  return copy_attr_between_records(name, target, name, source);
}

bool copy_attr_within_record(const char* target_name, jovalin::Jovalin* record,
                             const char* source_name) {
  return copy_attr_between_records(target_name, record, source_name, record);
}

void collapse_chained_parent(jovalin::Jovalin* record) {
  if (record == nullptr) return;
  const jovalin::Jovalin* parent = record->GetChainParent();
  if (parent == nullptr) return;
  // The parent pointer was fetched above because this call drops the record's only link to the
  // chain.
  record->ClearChainParent();
  // The whole chain, nearest record first, so that what the record saw
  // through its parent it still sees; a chain that loops is walked once.
  std::set<const jovalin::Jovalin*> seen;
  for (; parent != nullptr && seen.insert(parent).second; parent = parent->GetChainParentConst()) {
    for (const auto& [name, expr] : *parent) {
      // Looks at the record's own bindings, which include those copied from nearer parents, so the
      // nearest one wins. If the record binds A, its parent A and B, and the grandparent B and C,
      // the record gains the parent's B and the grandparent's C.
      if (record->LookupOwnExpr(name) != nullptr) continue;
      jovalin::ExprTree* tmpExprTree = expr->Clone();
      ASSERT(tmpExprTree);
      if (!record->InsertExpr(name, tmpExprTree)) delete tmpExprTree;
    }
  }
}

namespace {

void store_type(jovalin::Jovalin* record, const char* attr, const char* type_name) {
  if (record == nullptr || type_name == nullptr) return;
  record->InsertString(attr, type_name);
}

const char* type_name_of(const jovalin::Jovalin* record, const char* attr, std::string& buffer) {
  // Cleared first, so a null record or a failed lookup gives "" and not the text of the previous
  // call.
  buffer.clear();
  std::string value;
  if (record != nullptr && record->ComputeAttrString(attr, value)) buffer = value;
  return buffer.c_str();
}

}  // namespace

void store_my_type_attr(jovalin::Jovalin* record, const char* type_name) {
  store_type(record, "MyType", type_name);
}

void store_target_type_attr(jovalin::Jovalin* record, const char* type_name) {
  store_type(record, "TargetType", type_name);
}

const char* get_my_type_name(const jovalin::Jovalin* record) {
  // Each getter has its own buffer, so a caller can hold the MyType and TargetType texts at the
  // same time.
  static std::string buffer;
  return type_name_of(record, "MyType", buffer);
}

const char* get_target_type_name(const jovalin::Jovalin* record) {
  static std::string buffer;
  return type_name_of(record, "TargetType", buffer);
}

}  // namespace quarlo
