/*
 * Copies attributes between records by cloning each expression, so the source keeps its own trees.
 * Both copy loops hold a scope object that sets the target's dirty tracking, pass over the names
 * their filters reject, and hand the rest to insert_clone. updateRecord is the merge with every
 * option on.
 */
#include "quarlo_io/security/policy_record_merge.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_utils/records/text/compat_jovalin_print.h"

namespace quarlo {

namespace {

// Sets the target's dirty tracking for one merge and puts it back.
class DirtyTrackingScope {
 public:
  // The old setting is saved in the initializer list, before the body changes it, so the
  // destructor can restore it however the function is left.
  DirtyTrackingScope(jovalin::Jovalin* record, bool on)
      : record_(record), previous_(record->DirtyTracking()) {
    record_->SetDirtyTracking(on);
  }
  ~DirtyTrackingScope() { record_->SetDirtyTracking(previous_); }
  DirtyTrackingScope(const DirtyTrackingScope&) = delete;
  DirtyTrackingScope& operator=(const DirtyTrackingScope&) = delete;

 private:
  jovalin::Jovalin* record_;
  bool previous_;
};

bool same_printed_line(const jovalin::Jovalin& target, const jovalin::Jovalin& source,
                       const char* name) {
  char* theirs = format_attr_line_alloc(source, name);
  char* ours = format_attr_line_alloc(target, name);
  // A null line on either side counts as different, so the caller goes on to insert. Both buffers
  // belong to this function, and free accepts null.
  const bool same = theirs && ours && strcmp(theirs, ours) == 0;
  free(theirs);
  free(ours);
  return same;
}

bool insert_clone(jovalin::Jovalin* target, const std::string& name,
                  const jovalin::ExprTree* tree) {
  jovalin::ExprTree* copy = tree->Clone();
  if (copy == nullptr) return false;
  // The target takes ownership only when InsertExpr succeeds; after a refusal the copy is still
  // held here and must be deleted.
  if (!target->InsertExpr(name, copy)) {
    delete copy;
    return false;
  }
  return true;
}

}  // namespace

void mergeRecordAttributes(jovalin::Jovalin* target, const jovalin::Jovalin* source, bool overwrite,
                           bool mark_dirty, bool skip_equal) {
  if (target == nullptr || source == nullptr) return;
  DirtyTrackingScope dirty(target, mark_dirty);
  for (const auto& [name, tree] : *source) {
    // Without overwrite a resolved name is skipped before any lines are printed, whatever its
    // value.
    if (!overwrite && target->LookupExpr(name) != nullptr) continue;
    if (skip_equal && same_printed_line(*target, *source, name.c_str())) continue;
    // The result is not used: an attribute that cannot be cloned or inserted is passed over and
    // the merge goes on.
    insert_clone(target, name, tree);
  }
}

void updateRecord(jovalin::Jovalin* target, const jovalin::Jovalin* source) {
  mergeRecordAttributes(target, source, true, true, true);
}

int copyRecordAttributesExcept(jovalin::Jovalin* target, const jovalin::Jovalin* source,
                               const jovalin::NameSet& leave_out, bool mark_dirty) {
  if (target == nullptr || source == nullptr) return 0;
  DirtyTrackingScope dirty(target, mark_dirty);
  int copied = 0;
  for (const auto& [name, tree] : *source) {
    if (leave_out.count(name) != 0) continue;
    // Counts successful inserts only, so the total can be lower than the number of names not left
    // out.
    if (insert_clone(target, name, tree)) ++copied;
  }
  return copied;
}

}  // namespace quarlo
