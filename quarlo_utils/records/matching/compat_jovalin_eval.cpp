/*
 * Evaluates attributes of one record while a second one is reachable, by lending both to a single
 * static match record for the length of a read. The typed functions pass a small reader to
 * evaluate_with_target, which picks the record that answers and brackets the read with acquire and
 * release. The in-use flag guards that bracket: a second acquire, or a release without an acquire,
 * fails an ASSERT. The records stay the callers' property, so they are detached and not deleted.
 */
#include "quarlo_utils/records/matching/compat_jovalin_eval.h"

#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

// The match record with its in-use flag. The match record would delete the
// records installed in it when it goes; they are borrowed, so whatever is
// still installed when the process ends (a fatal exit while in use) is given
// back first.
struct SharedMatchRecord {
  jovalin::MatchJovalin record;
  bool in_use = false;

  // The match record starts with an empty record of its own on each side.
  SharedMatchRecord() {
    // Detaching hands a record to the caller, so the two initial records are deleted here and both
    // sides start out empty.
    delete record.DetachLeft();
    delete record.DetachRight();
  }
  ~SharedMatchRecord() { detach_both(); }
  // The returned pointers are dropped because the records are borrowed. Clearing the aliases keeps
  // one call's names from reaching the next.
  void detach_both() {
    record.DetachLeft();
    record.DetachRight();
    record.BindLeftAlias("");
    record.BindRightAlias("");
  }
};

SharedMatchRecord& shared() {
  static SharedMatchRecord instance;
  return instance;
}

// Runs read on the record that answers for name: my alone, or my and target
// paired through the shared match record.
template <typename Read>
bool evaluate_with_target(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                          Read read) {
  if (name == nullptr || my == nullptr) return false;
  const std::string attr(name);
  // One record cannot stand on both sides. This direct read also works while the shared match
  // record is in use.
  if (target == nullptr || target == my) return read(*my, attr);

  acquire_shared_match_record(my, target, "", "");
  bool ok = false;
  // Presence decides, not success: when my record defines the name but its evaluation fails, the
  // target is not tried. With Memory defined in both, my Memory answers.
  if (my->LookupExpr(attr) != nullptr) {
    ok = read(*my, attr);
  } else if (target->LookupExpr(attr) != nullptr) {
    ok = read(*target, attr);
  }
  // Every path after the acquire must come through here; a return in between would make the next
  // acquire fatal.
  release_shared_match_record();
  return ok;
}

}  // namespace

jovalin::MatchJovalin* acquire_shared_match_record(jovalin::Jovalin* my, jovalin::Jovalin* target,
                                                   const std::string& left_alias,
                                                   const std::string& right_alias) {
  SharedMatchRecord& s = shared();
  const bool the_match_ad_in_use = s.in_use;
  // A nested acquire would replace the records of an evaluation still under way.
  ASSERT(!the_match_ad_in_use);
  s.in_use = true;
  s.record.SetLeft(my);
  s.record.SetRight(target);
  s.record.BindLeftAlias(left_alias);
  s.record.BindRightAlias(right_alias);
  return &s.record;
}

void release_shared_match_record() {
  SharedMatchRecord& s = shared();
  const bool the_match_ad_in_use = s.in_use;
  ASSERT(the_match_ad_in_use);
  s.detach_both();
  s.in_use = false;
}

bool shared_match_record_in_use() { return shared().in_use; }

void reset_shared_match_record_for_tests() {
  // Makes no check of the flag, unlike release, so it can run whether or not the match record is
  // in use.
  shared().detach_both();
  shared().in_use = false;
}

bool evaluate_attr_as_value(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                            jovalin::Value& out) {
  // Reading into a local value keeps out unchanged when the evaluation fails.
  jovalin::Value value;
  const bool ok = evaluate_with_target(
      name, my, target,
      [&value](jovalin::Jovalin& r, const std::string& n) { return r.ComputeAttr(n, value); });
  if (ok) out = value;
  return ok;
}

bool evaluate_attr_as_bool(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                           bool& out) {
  return evaluate_with_target(name, my, target, [&out](jovalin::Jovalin& r, const std::string& n) {
    return r.ComputeAttrBool(n, out);
  });
}

bool evaluate_attr_as_double(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                             double& out) {
  return evaluate_with_target(name, my, target, [&out](jovalin::Jovalin& r, const std::string& n) {
    return r.ComputeAttrReal(n, out);
  });
}

bool evaluate_attr_as_float(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                            float& out) {
  // Evaluated as a double and then narrowed, so digits beyond float precision are lost.
  double value = 0.0;
  if (!evaluate_attr_as_double(name, my, target, value)) return false;
  out = static_cast<float>(value);
  return true;
}

bool evaluate_attr_as_int64(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                            int64_t& out) {
  return evaluate_with_target(name, my, target, [&out](jovalin::Jovalin& r, const std::string& n) {
    return r.ComputeAttrInt64(n, out);
  });
}

bool evaluate_attr_as_int(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                          int32_t& out) {
  int64_t value = 0;
  if (!evaluate_attr_as_int64(name, my, target, value)) return false;
  // The unsigned steps keep the low 32 bits with no range check: 4294967297 (2^32 + 1) gives 1,
  // and 4294967295 gives -1.
  out = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
  return true;
}

bool evaluate_attr_as_long(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                           int32_t& out) {
  // Long means 32 bits here, on every platform, so the int form serves both.
  return evaluate_attr_as_int(name, my, target, out);
}

bool evaluate_attr_as_string(const char* name, jovalin::Jovalin* my, jovalin::Jovalin* target,
                             std::string& out) {
  return evaluate_with_target(name, my, target, [&out](jovalin::Jovalin& r, const std::string& n) {
    return r.ComputeAttrString(n, out);
  });
}

}  // namespace quarlo
