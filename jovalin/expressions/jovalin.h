// The record: named attributes, each bound to an expression tree it owns.
//
// Names are compared and hashed without regard to ASCII case and keep the
// spelling of their first binding. A record whose names were chosen to
// collide under the plain name hash hashes them under the process's secret
// key from then on (case_blind_names.h), so building it stays linear. A record is itself an
// expression node (kind 4), so records nest: binding a record makes this record its scope parent.
// Attributes of a chained parent show through lookups; a fallback scope (set only by matching) is
// consulted for references that stay undefined. While dirty tracking is on, changed names are
// collected.
//
// chainParent, scopeParent and fallbackScope are plain references: the records
// they name must outlive this one or be cleared first, and chained parents
// must not loop. A record is not synchronized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/node_pool.h"

namespace jovalin {

class Literal;

class Jovalin : public ExprTree {
 public:
  using AttrMap = std::unordered_map<std::string, ExprTree*, NoCaseHash, NoCaseEqual,
                                     NodeAllocator<std::pair<const std::string, ExprTree*>>>;
  using AttrList = std::vector<std::pair<std::string, ExprTree*>>;
  using const_iterator = AttrMap::const_iterator;

  Jovalin();
  Jovalin(const Jovalin& other);
  Jovalin& operator=(const Jovalin& other);
  ~Jovalin() override;

  // Node behaviour.
  Jovalin* ScopeRecord() const override { return scopeParent_; }
  ExprTree* Clone() const override;
  Kind NodeKind() const override { return RecordNode; }
  bool IsIdentical(const ExprTree& other) const override;
  // Takes the record as this record's enclosing scope; attributes keep this
  // record as theirs.
  void SetScope(Jovalin* scope) override {
    if (scope != scopeParent_) ForgetSharedValues();
    scopeParent_ = scope;
  }
  bool DoComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const override;
  bool DoCompute(EvalContext& ctx, Value& value) const override;
  bool DoReduce(EvalContext& ctx, Value& value, ExprTree*& residual, int* opKind) const override;

  // Copying and merging. Every copy clones the source's expressions before
  // this record changes, so the source may lie inside this record.
  bool ReplicateFrom(const Jovalin& other);
  bool ReplicateChainFrom(const Jovalin& other);
  bool MergeFrom(const Jovalin& other);
  bool MergeChainFrom(const Jovalin& other);

  // Binding attributes; true when the binding was made.
  bool InsertExpr(const std::string& name, ExprTree* tree);  // owns tree on success
  // The same, taking the name over when it makes a new binding.
  bool InsertExpr(std::string&& name, ExprTree* tree);
  bool InsertLiteral(const std::string& name, Literal* literal);
  bool InsertString(const std::string& name, const std::string& value);
  bool InsertCString(const std::string& name, const char* value);
  bool InsertInt(const std::string& name, int32_t value, int32_t factor = Value::NoFactor);
  bool InsertLong(const std::string& name, int32_t value, int32_t factor = Value::NoFactor);
  bool InsertInt64(const std::string& name, int64_t value, int32_t factor = Value::NoFactor);
  bool InsertReal(const std::string& name, double value, int32_t factor = Value::NoFactor);
  // Overwrite a bound literal in place (its factor goes), else bind a new one.
  bool PutReal(const std::string& name, double value);
  bool PutInt64(const std::string& name, int64_t value);
  bool PutBool(const std::string& name, bool value);
  bool PutChars(const std::string& name, const char* chars, std::size_t len);
  // Typed setters by C-string name, and under the name prefix + name (a null
  // name or part counts as empty). Defined in record_setters.cpp.
  bool SetAttrInt(const char* name, int32_t value);
  bool SetAttrLong(const char* name, int32_t value);
  bool SetAttrInt64(const char* name, int64_t value);
  bool SetAttrUInt64(const char* name, uint64_t value);
  bool SetAttrReal(const char* name, double value);
  bool SetAttrString(const char* name, const std::string& value);
  bool SetAttrRealJoined(const char* prefix, const char* name, double value);
  bool SetAttrStringJoined(const char* prefix, const char* name, const std::string& value);
  // Text inserts go through the classic parser (old syntax) and, when caching
  // is on, the expression cache.
  bool InsertExprText(const std::string& name, const std::string& text, bool deferred = false);
  bool InsertExprCString(const std::string& name, const char* text);
  // One line "name = expression".
  bool InsertAssignmentText(const char* line);
  bool InsertAssignmentText(const std::string& line);

  // Lookup and removal.
  // Own, then chained parents. Inline: every attribute reference walks it,
  // and the look-up it calls may be too large for the compiler to inline it.
  ExprTree* LookupExpr(const std::string& name) const {
    for (const Jovalin* r = this; r; r = r->chainParent_) {
      if (ExprTree* found = r->LookupOwnExpr(name)) return found;
    }
    return nullptr;
  }
  ExprTree* LookupOwnExpr(const std::string& name) const;  // own only
  bool DeleteAttr(const std::string& name);
  // The caller always owns the result (a clone when it comes from the chained
  // parent); null when the name is bound nowhere.
  ExprTree* DetachAttr(const std::string& name);
  void RemoveAll();

  // The chained parent.
  void SetChainParent(Jovalin* parent) {
    if (parent) {
      ForgetSharedValues();
      chainParent_ = parent;
    }
  }
  Jovalin* GetChainParent() const { return chainParent_; }
  const Jovalin* GetChainParentConst() const { return chainParent_; }
  void ClearChainParent() {
    ForgetSharedValues();
    chainParent_ = nullptr;
  }
  int PruneInheritedCopies();
  bool PruneInheritedCopy(const std::string& name, bool onlyIfIdentical);

  // Scope links.
  Jovalin* GetScopeParent() const { return scopeParent_; }
  Jovalin* GetFallbackScope() const { return fallbackScope_; }
  void SetFallbackScope(Jovalin* scope) {
    if (scope != fallbackScope_) ForgetSharedValues();
    fallbackScope_ = scope;
  }

  // Dirty names.
  void SetDirtyTracking(bool on) { trackDirty_ = on; }
  bool DirtyTracking() const { return trackDirty_; }
  bool IsNameDirty(const std::string& name) const { return dirtySet_.count(name) != 0; }
  void MarkNameClean(const std::string& name);
  void ClearDirtyNames() { dirtySet_.clear(); }
  const NameSet& DirtyNames() const { return dirtySet_; }

  // Enumeration, in the map's own order (neither insertion nor name order).
  void CollectAttrs(AttrList& out) const;
  void CollectAttrsNamed(AttrList& out, const NameSet& names) const;
  std::size_t size() const { return attrMap_.size(); }
  // Whether the names moved to the keyed hash, having been chosen to collide
  // under the plain one.
  bool NamesHashedKeyed() const { return attrMap_.hash_function().keyed; }
  // Makes room for an expected number of attributes.
  void Reserve(std::size_t count);
  const_iterator begin() const { return attrMap_.begin(); }
  const_iterator end() const { return attrMap_.end(); }
  const_iterator FindPosition(const std::string& name) const { return attrMap_.find(name); }
  // Asks the processor for the record's entries ahead of a walk over them.
  // Each bucket leads to its first entry without waiting on the others, so
  // the entries of a record that has left the cache arrive side by side,
  // where the walk alone would wait for one after another.
  void PrefetchAttrs() const {
    for (std::size_t b = 0, n = attrMap_.bucket_count(); b < n; ++b) {
      auto it = attrMap_.begin(b);
      if (it != attrMap_.end(b)) __builtin_prefetch(&*it);
    }
  }

  // Library switches.
  static void EnableExprCaching(bool on);
  static bool ExprCachingEnabled();

  // ---------------------------------------------------------------------
  // Scoped lookup and evaluation: name resolution through scopes, attribute
  // evaluation and typed reads, reference walks and the lenient switch.
  // Defined in their own units.
  // ---------------------------------------------------------------------

  // Resolves a name from this record: its own bindings and chained parents,
  // then the records enclosing it up to the context's root, and the special
  // names toplevel, root, self and parent (with my and CurrentTime in lenient
  // mode). Returns 1 (found: expr set, and the context's current record left
  // where it is bound), 2 (undefined) or 0 (failed: toplevel or root without
  // a root record).
  int LookupScoped(const std::string& name, ExprTree*& expr, EvalContext& ctx) const;
  // LookupScoped in a fresh context bound to this record; the found
  // expression and the record where it is bound, or null and null.
  ExprTree* LookupScopedExpr(const std::string& name, Jovalin*& record) const;
  // The process-wide switch of lenient evaluation, off at start.
  static void SetLenientSemantics(bool on);

  // Evaluation with this record as scope, each in a fresh context.
  bool ComputeAttr(const std::string& name, Value& value) const;
  bool ComputeExpr(const ExprTree* tree, Value& value) const;
  bool ComputeExprWithSig(const ExprTree* tree, Value& value, ExprTree*& sig) const;
  bool ReduceExpr(const ExprTree* tree, Value& value, ExprTree*& residual) const;
  // As ReduceExpr, replacing references by the reduced expressions they find.
  bool ReduceExprInline(const ExprTree* tree, Value& value, ExprTree*& residual) const;
  // Parses the text (new syntax) and evaluates it; false when it does not parse.
  bool ComputeExprText(const std::string& text, Value& value) const;
  // False for a null tree or a failed evaluation; else the value's truth, or
  // true exactly for a non-zero integer.
  bool ComputeExprTruth(const ExprTree* tree) const;

  // Typed reads of an attribute: true only when its value has the type; the
  // output is untouched otherwise.
  bool ComputeAttrBoolExact(const std::string& name, bool& out) const;
  bool ComputeAttrBool(const std::string& name, bool& out) const;  // any truth value
  bool ComputeAttrIntExact(const std::string& name, int32_t& out) const;
  bool ComputeAttrLongExact(const std::string& name, int32_t& out) const;
  bool ComputeAttrInt64Exact(const std::string& name, int64_t& out) const;
  bool ComputeAttrRealExact(const std::string& name, double& out) const;
  // Any number: booleans 0 or 1, reals truncated toward zero.
  bool ComputeAttrInt(const std::string& name, int32_t& out) const;
  bool ComputeAttrLong(const std::string& name, int32_t& out) const;
  bool ComputeAttrInt64(const std::string& name, int64_t& out) const;
  bool ComputeAttrReal(const std::string& name, double& out) const;
  bool ComputeAttrString(const std::string& name, std::string& out) const;
  // Copies as strncpy does and always ends the buffer with a NUL, cutting a
  // longer string to size - 1 bytes; false for a size below 1.
  bool ComputeAttrStringBuf(const std::string& name, char* buffer, int32_t size) const;
  // A malloc'd copy of the string, freed by the caller.
  bool ComputeAttrStringDup(const std::string& name, char*& out) const;

  // Reference walks. Names the tree refers to that are bound in this record
  // (internal), that resolve to nothing (external; with fullNames a selection
  // from an undefined scope is listed as "scope.name"), or that resolve to
  // nothing, by the record they were looked up in (per record; the caller
  // creates the entries of the records it wants). This record is the root of
  // the walk even when nested. False when the walk fails (a cycle, a selection
  // from something that is not a record).
  using PortRefMap = std::map<const Jovalin*, NameSet>;
  bool CollectInternalRefs(const ExprTree* tree, NameSet& names, bool fullNames) const;
  bool CollectExternalRefs(const ExprTree* tree, NameSet& names, bool fullNames) const;
  bool CollectPortRefs(const ExprTree* tree, PortRefMap& refs) const;
  bool WalkInternalRefs(const ExprTree* tree, EvalContext& ctx, NameSet& names) const;
  bool WalkExternalRefs(const ExprTree* tree, EvalContext& ctx, NameSet& names,
                        bool fullNames) const;
  bool WalkPortRefs(const ExprTree* tree, const Jovalin* collector, EvalContext& ctx,
                    PortRefMap& refs) const;

  // Edits through expressions. ResolveScopeRecord evaluates the expression
  // with this record as its scope (the expression's own scope is given back
  // afterwards) and gives the record it yields, or null. The scoped twins
  // apply their operation to that record; without one they change nothing
  // and return false (null). ApplyModification applies a modification record
  // (Context, Replace, Updates, Deletes) to this record or to the record its
  // Context names.
  Jovalin* ResolveScopeRecord(ExprTree* scopeExpr);
  bool ScopedDeleteAttr(ExprTree* scopeExpr, const std::string& name);
  bool ScopedInsertExpr(ExprTree* scopeExpr, const std::string& name, ExprTree* tree);
  bool ScopedInsertString(ExprTree* scopeExpr, const std::string& name, const std::string& value);
  bool ScopedInsertInt(ExprTree* scopeExpr, const std::string& name, int32_t value,
                       int32_t factor = Value::NoFactor);
  bool ScopedInsertLong(ExprTree* scopeExpr, const std::string& name, int32_t value,
                        int32_t factor = Value::NoFactor);
  bool ScopedInsertReal(ExprTree* scopeExpr, const std::string& name, double value,
                        int32_t factor = Value::NoFactor);
  bool ScopedInsertCString(ExprTree* scopeExpr, const std::string& name, const char* value);
  bool ScopedInsertInt64(ExprTree* scopeExpr, const std::string& name, int64_t value,
                         int32_t factor = Value::NoFactor);
  bool ScopedPutBool(ExprTree* scopeExpr, const std::string& name, bool value);
  ExprTree* ScopedDetachAttr(ExprTree* scopeExpr, const std::string& name);
  void ApplyModification(const Jovalin& modification);

 protected:
  // Binds a tree under a name with no scope, name or dirty handling; used by
  // copies that bind trees they made themselves.
  void BindDirect(const std::string& name, ExprTree* tree);

 private:
  void MarkDirty(const std::string& name);
  // Binds clones made beforehand, in order; at a null clone (or a refused
  // insert) records the insert error, deletes the rest and returns false.
  bool BindClones(AttrList& clones);
  // Appends clones of the chain's own bindings, most distant ancestor first;
  // a failed clone ends the list with a null entry.
  static void CloneChain(const Jovalin& from, AttrList& out);
  template <typename Assign, typename Make>
  bool PutValue(const std::string& name, Assign assign, Make make);

  Jovalin* fallbackScope_ = nullptr;
  AttrMap attrMap_;
  NameSet dirtySet_;
  bool trackDirty_ = false;
  Jovalin* chainParent_ = nullptr;
  Jovalin* scopeParent_ = nullptr;
};

// Position in a record's attributes.
class JovalinCursor {
 public:
  JovalinCursor() = default;
  // At the record's first attribute.
  explicit JovalinCursor(const Jovalin* record)
      : record_(record), position_(record ? record->begin() : Jovalin::const_iterator()) {}
  JovalinCursor(const Jovalin* record, Jovalin::const_iterator position)
      : record_(record), position_(position) {}

  // The attribute at the cursor; false (outputs untouched) without a record or at the end.
  bool Current(std::string& name, ExprTree*& expr) const;
  // Steps on and gives the next attribute; false without a record or at the end.
  bool Advance(std::string& name, ExprTree*& expr);

 private:
  const Jovalin* record_ = nullptr;
  Jovalin::const_iterator position_{};
};

// A value as record texts write it (the old syntax) made into a tree, as a
// record's text inserts make it without the cache: a plain quoted string or
// count without the parser. Null when it does not parse; with wholeText,
// nothing may follow the expression.
ExprTree* ParseOldSyntaxValue(const std::string& text, bool wholeText);

void VersionNumbers(int32_t& major, int32_t& minor, int32_t& patch);
void VersionText(std::string& text);

}  // namespace jovalin
