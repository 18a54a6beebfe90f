// Editing a record named by an expression: the scoped twins of the record's
// binding operations and modification records.
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"

namespace jovalin {

namespace {

// The record a value names, or null. A shared record that only the value
// itself holds dies with the value, so it is no record to edit.
Jovalin* RecordOf(Value& value) {
  Jovalin* record = nullptr;
  if (!value.IsRecordValue(record)) return nullptr;
  if (value.GetType() == Value::SharedRecordValue) {
    std::shared_ptr<Jovalin> shared;
    value.AsSharedRecord(shared);
    if (shared.use_count() <= 2) return nullptr;  // the value's and ours
  }
  return record;
}

}  // namespace

Jovalin* Jovalin::ResolveScopeRecord(ExprTree* scopeExpr) {
  if (!scopeExpr) return nullptr;
  // The scope is borrowed for the evaluation only: the expression may be
  // bound elsewhere and must keep resolving there.
  Jovalin* const ownScope = scopeExpr->ScopeRecord();
  scopeExpr->SetScope(this);
  Value value;
  const bool ok = scopeExpr->ComputeStandalone(value);
  scopeExpr->SetScope(ownScope);
  return ok ? RecordOf(value) : nullptr;
}

bool Jovalin::ScopedDeleteAttr(ExprTree* scopeExpr, const std::string& name) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->DeleteAttr(name);
}

bool Jovalin::ScopedInsertExpr(ExprTree* scopeExpr, const std::string& name, ExprTree* tree) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->InsertExpr(name, tree);
}

bool Jovalin::ScopedInsertString(ExprTree* scopeExpr, const std::string& name,
                                 const std::string& value) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->InsertString(name, value);
}

bool Jovalin::ScopedInsertInt(ExprTree* scopeExpr, const std::string& name, int32_t value,
                              int32_t factor) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->InsertInt(name, value, factor);
}

bool Jovalin::ScopedInsertLong(ExprTree* scopeExpr, const std::string& name, int32_t value,
                               int32_t factor) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->InsertLong(name, value, factor);
}

bool Jovalin::ScopedInsertReal(ExprTree* scopeExpr, const std::string& name, double value,
                               int32_t factor) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->InsertReal(name, value, factor);
}

bool Jovalin::ScopedInsertCString(ExprTree* scopeExpr, const std::string& name, const char* value) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->InsertCString(name, value);
}

bool Jovalin::ScopedInsertInt64(ExprTree* scopeExpr, const std::string& name, int64_t value,
                                int32_t factor) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->InsertInt64(name, value, factor);
}

bool Jovalin::ScopedPutBool(ExprTree* scopeExpr, const std::string& name, bool value) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record && record->PutBool(name, value);
}

ExprTree* Jovalin::ScopedDetachAttr(ExprTree* scopeExpr, const std::string& name) {
  Jovalin* record = ResolveScopeRecord(scopeExpr);
  return record ? record->DetachAttr(name) : nullptr;
}

// Everything the modification names is copied out before the target
// changes: a Replace or Updates record, the Deletes list and the modification
// itself may lie inside the target and go when it is cleared.
void Jovalin::ApplyModification(const Jovalin& modification) {
  Jovalin* target = this;
  if (ExprTree* context = modification.LookupExpr("Context")) {
    target = ResolveScopeRecord(context);
    if (!target) return;
  }

  // A copy of the record the attribute evaluates to, or null.
  auto recordCopy = [&modification](const char* name) -> std::unique_ptr<Jovalin> {
    const ExprTree* expr = modification.LookupExpr(name);
    Value value;
    Jovalin* source = nullptr;
    if (!expr || !expr->ComputeStandalone(value) || !value.IsRecordValue(source) || !source) {
      return nullptr;
    }
    return std::unique_ptr<Jovalin>(static_cast<Jovalin*>(source->Clone()));
  };
  std::unique_ptr<Jovalin> replace = recordCopy("Replace");
  std::unique_ptr<Jovalin> updates = recordCopy("Updates");

  // The names to delete: all strings, or none at all.
  std::vector<std::string> names;
  if (const ExprTree* deletes = modification.LookupExpr("Deletes")) {
    Value value;
    ExprList* list = nullptr;
    if (deletes->ComputeStandalone(value) && value.IsListValue(list) && list) {
      for (const ExprTree* element : *list) {
        Value item;
        std::string name;
        if (!element->ComputeStandalone(item) || !item.IsStringValue(name)) {
          names.clear();
          break;
        }
        names.push_back(name.substr(0, name.find('\0')));
      }
    }
  }

  if (replace) {
    target->RemoveAll();
    target->MergeFrom(*replace);
  }
  if (updates) target->MergeFrom(*updates);
  for (const std::string& name : names) target->DeleteAttr(name);
}

}  // namespace jovalin
