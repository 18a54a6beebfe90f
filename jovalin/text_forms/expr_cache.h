// The process-wide expression cache.
//
// With expression caching on, records that bind the same attribute name to
// the same expression text share one parsed tree. A record then holds a
// CachedExprEnvelope (node kind 6) that stands for the shared tree and
// forwards evaluation to it; the shared tree itself never gets a scope, so
// its references resolve through the evaluation context (the record being
// evaluated). An envelope may also hold only the text, parsed on first use.
//
// Entries are owned by the envelopes that hold them (shared references); the
// cache keeps weak references only, and a dying entry removes itself. Trees
// that hold a record literal are never shared: a nested record needs the
// enclosing record as its scope, which a shared tree cannot have.
//
// Not synchronized: one thread uses the cache.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/keyed_hash.h"

namespace jovalin {

// One shared expression with its key.
class CacheEntry {
 public:
  CacheEntry(const std::string& name, const std::string& text, ExprTree* expr)
      : name(name), text(text), expr(expr) {}
  CacheEntry(const CacheEntry&) = delete;
  CacheEntry& operator=(const CacheEntry&) = delete;
  // Removes the entry from the cache (unless the cache is gone or closing)
  // and deletes the tree.
  virtual ~CacheEntry();

  std::string name;
  std::string text;  // old syntax
  ExprTree* expr;    // owned; null until parsed, and after a failed parse
};

class JovalinCache {
 public:
  using EntryRef = std::shared_ptr<CacheEntry>;

  JovalinCache() = default;
  JovalinCache(const JovalinCache&) = delete;
  JovalinCache& operator=(const JovalinCache&) = delete;
  virtual ~JovalinCache();

  // The entry for (name, text). A given tree is taken over: stored on a miss,
  // deleted on a hit. Without a tree a miss gives an empty reference.
  EntryRef CacheExpr(const std::string& name, const std::string& text, ExprTree* tree);
  // The entry for (name, text), made without a tree on a miss.
  EntryRef CacheText(const std::string& name, const std::string& text);
  // Called by a dying entry: forgets it when it is the one stored for its
  // name and text.
  bool Remove(const std::string& name, const std::string& text, const CacheEntry* entry);
  // Appends the entries and the counters to the file; false when it cannot
  // be opened.
  bool Dump(const char* fileName);
  void PrintStats(FILE* out) const;

  uint32_t hits = 0;
  uint32_t misses = 0;
  uint32_t queries = 0;
  uint32_t treesDropped = 0;
  uint32_t flushed = 0;
  uint32_t reservedCount = 0;  // reported, never advanced
  bool closing = false;

 private:
  // Names and texts come from peers' records: both tables hash them under
  // the process's secret key.
  using TextMap = std::unordered_map<std::string, std::weak_ptr<CacheEntry>, KeyedHash>;
  using NameMap = std::unordered_map<std::string, TextMap, KeyedNoCaseHash, NoCaseEqual>;

  // The live entry stored for the pair, or an empty reference. A stored
  // reference that can no longer be locked is dropped, so the pair counts as
  // a miss and is made anew.
  EntryRef Find(const std::string& name, const std::string& text);
  void Store(const EntryRef& entry);

  NameMap entries_;
};

class CachedExprEnvelope : public ExprTree {
 public:
  explicit CachedExprEnvelope(std::shared_ptr<CacheEntry> entry) : entry_(std::move(entry)) {}
  ~CachedExprEnvelope() override;

  Jovalin* ScopeRecord() const override { return scope_; }
  // A new envelope for the same entry; the tree is not copied.
  ExprTree* Clone() const override;
  Kind NodeKind() const override { return EnvelopeNode; }
  // Other nodes compare against the shared tree as it stands (a deferred
  // text is not parsed for a comparison), so identity does not depend on
  // which side of a comparison is cached.
  const ExprTree* Itself() const override;
  bool IsIdentical(const ExprTree& other) const override;
  // Sets the envelope's own scope only: the shared tree serves many records.
  void SetScope(Jovalin* scope) override { scope_ = scope; }
  bool DoComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const override;
  bool DoCompute(EvalContext& ctx, Value& value) const override;
  bool DoReduce(EvalContext& ctx, Value& value, ExprTree*& residual, int* opKind) const override;

  // What a record binds for a freshly parsed tree (taken over): the tree
  // itself when it cannot be shared (a record, a list, an envelope, or a tree
  // holding a record literal), else an envelope for the shared entry.
  static ExprTree* Cache(const std::string& name, ExprTree* tree, const std::string& text);
  // An envelope whose tree is parsed on first use. A text that may hold a
  // record literal is parsed at once instead, so that it is never shared.
  static ExprTree* CacheLazily(const std::string& name, const std::string& text);
  // An envelope for the pair when the cache holds it, else null.
  static ExprTree* CheckCache(const std::string& name, const std::string& text);

  // The shared tree, parsed now when the entry holds only its text; null
  // when there is no entry or the text does not parse (tried again next time).
  static ExprTree* Materialize(const CachedExprEnvelope& envelope);
  // The entry's text, or "error" without an entry.
  static const std::string& GetText(const CachedExprEnvelope& envelope);

  static bool DumpCache(const char* fileName);
  static bool GetCacheStats(uint32_t& hits, uint32_t& misses, uint32_t& queries,
                            uint32_t& treesDropped, uint32_t& flushed, uint32_t& reserved);
  static void PrintCacheStats(FILE* out);

  // Whether the tree holds a record node anywhere (envelopes are looked into
  // only as far as their tree has been parsed).
  static bool HoldsRecord(const ExprTree* tree);

 private:
  Jovalin* scope_ = nullptr;
  std::shared_ptr<CacheEntry> entry_;
};

}  // namespace jovalin
