/*
 * Lets records that bind the same name to the same expression text share one parsed tree. Control
 * enters through the envelope's static functions, which look the pair up in a two-level table,
 * name first and then text, and wrap the entry found or made in a new envelope. Evaluation and
 * comparison of two envelopes go through Materialize, which parses a deferred text when its tree
 * is first needed. When the last envelope on an entry goes, the entry's destructor takes its slot
 * out of the table and deletes the tree.
 */
#include "jovalin/text_forms/expr_cache.h"

// getpid for the dump header, asked of the host directly: the library never
// calls the runtime.
#include <unistd.h>

#include <new>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {

namespace {

// The one cache, created on first use and destroyed at process end. Entries
// that die after that find cacheGone set and leave the cache alone.
bool cacheGone = false;

// The order in the destructor matters: closing is set while the table still stands, so no entry
// edits a table being torn down, and cacheGone comes last. cacheGone is a plain bool outside this
// object, so it can still be read once the owner is destroyed.
struct CacheOwner {
  std::shared_ptr<JovalinCache> cache;
  ~CacheOwner() {
    if (cache) cache->closing = true;
    cache.reset();
    cacheGone = true;
  }
};

// Static objects are destroyed in reverse order of construction, so one built before the first
// call here outlives the owner, and envelopes it holds may die after the cache.
CacheOwner& Owner() {
  static CacheOwner owner;
  return owner;
}

// Tests cacheGone before touching Owner(), whose static may already be destroyed. Unlike TheCache
// it makes no table, so asking for statistics or dropping an entry never brings a cache into
// being.
JovalinCache* ExistingCache() { return cacheGone ? nullptr : Owner().cache.get(); }

JovalinCache* TheCache() {
  if (cacheGone) return nullptr;
  CacheOwner& owner = Owner();
  if (!owner.cache) owner.cache = std::make_shared<JovalinCache>();
  return owner.cache.get();
}

// Cached texts are old syntax; text after a complete expression is ignored,
// as the record's own text insert does.
ExprTree* ParseOldSyntax(const std::string& text) {
  JovalinParser parser;
  parser.SetOldSyntax(true);
  return parser.ParseExprString(text, /*full=*/false);
}

// An empty reference gives null, which is how CheckCache reports a miss. If the envelope cannot be
// allocated, the reference is released, and an entry that no other envelope holds dies with its
// tree.
CachedExprEnvelope* NewEnvelope(JovalinCache::EntryRef entry) {
  if (!entry) return nullptr;
  CachedExprEnvelope* envelope = new (std::nothrow) CachedExprEnvelope(std::move(entry));
  if (!envelope) RecordError(ERR_MEM_ALLOC, "");
  return envelope;
}

// The sum is taken in double, so two large 32-bit counters cannot wrap. With 3 hits and 1 miss the
// hit share is 75; before any look-up it is 0 rather than a division by zero.
double Percent(uint32_t part, uint32_t hits, uint32_t misses) {
  const double total = static_cast<double>(hits) + misses;
  return total == 0 ? 0.0 : part * 100.0 / total;
}

}  // namespace

// ---- entries ----

CacheEntry::~CacheEntry() {
  // Runs while name and text still exist, since Remove needs both to find the slot. The entry
  // passes its own address so that a successor under the same pair is left alone.
  if (JovalinCache* cache = ExistingCache(); cache && !cache->closing) {
    cache->Remove(name, text, this);
  }
  delete expr;
}

// ---- the table ----

JovalinCache::~JovalinCache() { closing = true; }

// Names match without regard to case but texts match exactly: "Rank" and "RANK" lead to one inner
// map, while "a+1" and "a + 1" are two entries in it. The result is a strong reference, so the
// entry cannot die while the caller works with it.
JovalinCache::EntryRef JovalinCache::Find(const std::string& name, const std::string& text) {
  auto names = entries_.find(name);
  if (names == entries_.end()) return nullptr;
  auto found = names->second.find(text);
  if (found == names->second.end()) return nullptr;
  EntryRef entry = found->second.lock();
  if (!entry) {
    names->second.erase(found);
    if (names->second.empty()) entries_.erase(names);
  }
  return entry;
}

void JovalinCache::Store(const EntryRef& entry) {
  // The name's inner map keeps the spelling of the name that created it.
  entries_[entry->name][entry->text] = entry;
}

// How the counters move: a hit adds to hits, plus treesDropped when a tree was given or queries
// when not; a miss adds to misses with a tree, and only to queries without. So a CheckCache that
// finds nothing, followed by Cache for the same pair, leaves queries 1, misses 1 and hits 0. The
// tree given must not already belong to an entry, as a hit deletes it.
JovalinCache::EntryRef JovalinCache::CacheExpr(const std::string& name, const std::string& text,
                                               ExprTree* tree) {
  if (EntryRef entry = Find(name, text)) {
    ++hits;
    if (tree) {
      // Also done when the entry found holds only its text: the entry does not adopt this tree but
      // parses its own text later.
      delete tree;
      ++treesDropped;
    } else {
      ++queries;
    }
    return entry;
  }
  if (!tree) {
    ++queries;
    return nullptr;
  }
  EntryRef entry(new (std::nothrow) CacheEntry(name, text, tree));
  if (!entry) {
    // The tree was taken over from the caller, so with no entry to own it, it has to be freed
    // here.
    delete tree;
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  Store(entry);
  ++misses;
  return entry;
}

JovalinCache::EntryRef JovalinCache::CacheText(const std::string& name, const std::string& text) {
  if (EntryRef entry = Find(name, text)) {
    ++hits;
    return entry;
  }
  EntryRef entry(new (std::nothrow) CacheEntry(name, text, nullptr));
  if (!entry) {
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  Store(entry);
  ++misses;
  return entry;
}

// When a dying entry calls this, its use count is already 0, so its own slot locks to nothing and
// whatever does lock is another entry. The strings passed are the entry's own and not the table's
// keys, so they stay valid through the erasures. flushed counts only slots removed here, not those
// Find or Dump drop.
bool JovalinCache::Remove(const std::string& name, const std::string& text,
                          const CacheEntry* entry) {
  if (closing) return false;
  auto names = entries_.find(name);
  if (names == entries_.end()) return false;
  auto found = names->second.find(text);
  if (found == names->second.end()) return false;
  // Only the entry's own slot goes: a slot that holds a newer live entry
  // for the same pair stays.
  EntryRef live = found->second.lock();
  if (live && live.get() != entry) return false;
  names->second.erase(found);
  if (names->second.empty()) entries_.erase(names);
  ++flushed;
  return true;
}

// Besides writing, this prunes: expired slots are listed and then erased, along with names left
// without texts. A null file name returns false before anything is touched.
bool JovalinCache::Dump(const char* fileName) {
  FILE* out = fileName ? std::fopen(fileName, "a+") : nullptr;
  if (!out) return false;
  unsigned long count = 0, useSum = 0, pruned = 0;
  for (auto names = entries_.begin(); names != entries_.end();) {
    TextMap& texts = names->second;
    for (auto it = texts.begin(); it != texts.end();) {
      // Counts the strong references without taking one; lock() would add itself to the number
      // printed.
      const long uses = it->second.use_count();
      if (uses != 0) {
        std::fprintf(out, "[%s = %s] - %lu\n", names->first.c_str(), it->first.c_str(),
                     static_cast<unsigned long>(uses));
        ++count;
        useSum += static_cast<unsigned long>(uses);
        ++it;
      } else {
        std::fprintf(out, "EXPIRED ** %s = %s\n", names->first.c_str(), it->first.c_str());
        it = texts.erase(it);
        ++pruned;
      }
    }
    // Erasing from an unordered_map invalidates only the erased iterator, so going on from the one
    // erase returns skips no name.
    names = texts.empty() ? entries_.erase(names) : std::next(names);
  }
  const char* dashes = "------------------------------------------------\n";
  std::fputs(dashes, out);
  std::fprintf(out, "JovalinCache data for PID(%d)\n", static_cast<int>(getpid()));
  std::fprintf(out, "Hits [%lu - %f] Misses[%lu - %f] Querys[%lu]\n",
               static_cast<unsigned long>(hits), Percent(hits, hits, misses),
               static_cast<unsigned long>(misses), Percent(misses, hits, misses),
               static_cast<unsigned long>(queries));
  std::fprintf(out, "Entries[%lu] UseCount[%lu] FlushedCount[%lu]\n", count, useSum,
               static_cast<unsigned long>(flushed));
  std::fprintf(out, "Pruned[%lu] - SHOULD BE 0\n", pruned);
  std::fputs(dashes, out);
  std::fclose(out);
  return true;
}

// Changes nothing, so expired slots are counted as values with 0 uses. A name with two texts, used
// by 1 and 3 envelopes, adds 1 to attribs, 2 to values, 1 to singleUseValues and 4 to useTotal,
// and is not among onlySingletons.
void JovalinCache::PrintStats(FILE* out) const {
  unsigned long attribs = 0, singleUseAttribs = 0, onlySingletons = 0;
  unsigned long values = 0, singleUseValues = 0, useTotal = 0, useMax = 0;
  for (const auto& [name, texts] : entries_) {
    ++attribs;
    // Tests how many texts the name has, not how many envelopes share them.
    if (texts.size() <= 1) ++singleUseAttribs;
    bool shared = false;
    for (const auto& [text, ref] : texts) {
      const unsigned long uses = static_cast<unsigned long>(ref.use_count());
      ++values;
      if (uses == 1) ++singleUseValues;
      if (uses > 1) shared = true;
      useTotal += uses;
      if (uses > useMax) useMax = uses;
    }
    if (!shared) ++onlySingletons;
  }
  std::fprintf(out, "Attribs: %lu SingleUseAttribs: %lu AttribsWithOnlySingletons: %lu\n", attribs,
               singleUseAttribs, onlySingletons);
  std::fprintf(out, "Values: %lu SingleUseValues: %lu UseCountTot:%lu UseCountMax: %lu\n", values,
               singleUseValues, useTotal, useMax);
  std::fprintf(out, "Hits:%lu (%.2f%%) Misses: %lu (%.2f%%) Querys: %lu\n",
               static_cast<unsigned long>(hits), Percent(hits, hits, misses),
               static_cast<unsigned long>(misses), Percent(misses, hits, misses),
               static_cast<unsigned long>(queries));
}

// ---- envelopes ----

CachedExprEnvelope::~CachedExprEnvelope() = default;

// The entry's use count goes up by one. The scope is not carried over: the copy starts with a null
// one until SetScope is called.
ExprTree* CachedExprEnvelope::Clone() const {
  CachedExprEnvelope* copy = new (std::nothrow) CachedExprEnvelope(entry_);
  if (!copy) RecordError(ERR_MEM_ALLOC, "");
  return copy;
}

// Falls back to the envelope, so the result is never null. A shared tree returned here lives only
// as long as its entry.
const ExprTree* CachedExprEnvelope::Itself() const {
  return entry_ && entry_->expr ? entry_->expr : this;
}

bool CachedExprEnvelope::IsIdentical(const ExprTree& other) const {
  if (&other == this) return true;
  if (other.NodeKind() == EnvelopeNode) {
    const auto& envelope = static_cast<const CachedExprEnvelope&>(other);
    if (!entry_ || !envelope.entry_) return false;
    // One entry means one text, so this holds without parsing, even for a text that does not
    // parse.
    if (entry_ == envelope.entry_) return true;
    // Different entries (say the same expression written with other
    // blanks) compare by their trees, as they would uncached.
    const ExprTree* mine = Materialize(*this);
    const ExprTree* theirs = Materialize(envelope);
    return mine && theirs && mine->IsIdentical(*theirs);
  }
  if (!entry_ || !entry_->expr) return false;
  return entry_->expr->IsIdentical(other);
}

// Here and in the two methods below, a text that does not parse gives false, with the output
// arguments left as they were.
bool CachedExprEnvelope::DoComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const {
  const ExprTree* tree = Materialize(*this);
  return tree && tree->ComputeWithSig(ctx, value, sig);
}

bool CachedExprEnvelope::DoCompute(EvalContext& ctx, Value& value) const {
  const ExprTree* tree = Materialize(*this);
  return tree && tree->Compute(ctx, value);
}

bool CachedExprEnvelope::DoReduce(EvalContext& ctx, Value& value, ExprTree*& residual,
                                  int* opKind) const {
  const ExprTree* tree = Materialize(*this);
  return tree && tree->DoReduce(ctx, value, residual, opKind);
}

// Walks down through scopes, operands and arguments and stops at the first record or list. A list
// as a call's argument is enough to keep the whole call out of the cache. Null counts as holding
// none, so a reference without a scope expression needs no test of its own.
bool CachedExprEnvelope::HoldsRecord(const ExprTree* tree) {
  if (!tree) return false;
  switch (tree->NodeKind()) {
    case LiteralNode: return false;
    case RecordNode:
    case ExprListNode:
      // A list evaluates its elements in its own stored scope, which a
      // shared tree cannot give it either.
      return true;
    case AttrRefNode: {
      ExprTree* scope = nullptr;
      std::string name;
      bool absolute = false;
      static_cast<const AttributeReference&>(*tree).Decompose(scope, name, absolute);
      return HoldsRecord(scope);
    }
    case OperationNode: {
      Operation::OpKind kind;
      ExprTree* operands[3];
      static_cast<const Operation&>(*tree).Decompose(kind, operands[0], operands[1], operands[2]);
      for (const ExprTree* operand : operands) {
        if (HoldsRecord(operand)) return true;
      }
      return false;
    }
    case FunctionCallNode: {
      std::string name;
      std::vector<ExprTree*> args;
      static_cast<const FunctionCall&>(*tree).Decompose(name, args);
      for (const ExprTree* arg : args) {
        if (HoldsRecord(arg)) return true;
      }
      return false;
    }
    case EnvelopeNode: {
      const auto& envelope = static_cast<const CachedExprEnvelope&>(*tree);
      return envelope.entry_ && HoldsRecord(envelope.entry_->expr);
    }
  }
  return true;  // a kind this walk does not know is never shared
}

// The caller must go on with the returned pointer only: on a hit the tree passed in has been
// deleted. Null comes back for a null tree or when memory runs out, and in the latter case the
// tree is no longer the caller's either.
ExprTree* CachedExprEnvelope::Cache(const std::string& name, ExprTree* tree,
                                    const std::string& text) {
  if (!tree) return nullptr;
  const Kind kind = tree->NodeKind();
  // Envelopes must be caught here: HoldsRecord answers false for one whose tree holds no record,
  // and it would then be wrapped in a second envelope.
  if (kind == RecordNode || kind == ExprListNode || kind == EnvelopeNode) return tree;
  if (HoldsRecord(tree)) return tree;
  JovalinCache* cache = TheCache();
  if (!cache) return tree;
  return NewEnvelope(cache->CacheExpr(name, text, tree));
}

ExprTree* CachedExprEnvelope::CacheLazily(const std::string& name, const std::string& text) {
  JovalinCache* cache = TheCache();
  // With the cache gone there is no entry to defer to, so a text that does not parse gives null
  // here instead of an envelope.
  if (!cache) return ParseOldSyntax(text);
  // A record literal, a list or a subscript all need a bracket or a brace;
  // such a text is parsed now so that a record or list inside it is never
  // shared. A text that does not parse is deferred as any other.
  if (text.find_first_of("[{") != std::string::npos) {
    // Cache then decides by the tree: a subscript such as a[0] can still be shared, with its tree
    // ready, while a record literal comes back as a plain tree.
    if (ExprTree* tree = ParseOldSyntax(text)) return Cache(name, tree, text);
  }
  return NewEnvelope(cache->CacheText(name, text));
}

// Passing no tree makes this a pure look-up: a miss stores nothing, and either outcome counts as a
// query.
ExprTree* CachedExprEnvelope::CheckCache(const std::string& name, const std::string& text) {
  JovalinCache* cache = TheCache();
  if (!cache) return nullptr;
  return NewEnvelope(cache->CacheExpr(name, text, nullptr));
}

// The tree is written into the shared entry, so one parse serves every envelope on it, const or
// not. The entry keeps ownership; callers must not delete the result.
ExprTree* CachedExprEnvelope::Materialize(const CachedExprEnvelope& envelope) {
  CacheEntry* entry = envelope.entry_.get();
  if (!entry) return nullptr;
  if (!entry->expr) entry->expr = ParseOldSyntax(entry->text);
  return entry->expr;
}

const std::string& CachedExprEnvelope::GetText(const CachedExprEnvelope& envelope) {
  // Allocated once and never freed, so the reference handed out stays valid even while static
  // objects are being destroyed.
  static const std::string* const kError = new std::string("error");
  return envelope.entry_ ? envelope.entry_->text : *kError;
}

bool CachedExprEnvelope::DumpCache(const char* fileName) {
  JovalinCache* cache = ExistingCache();
  return cache && cache->Dump(fileName);
}

// Returns false, with the arguments untouched, before the cache is first used and after it is
// gone.
bool CachedExprEnvelope::GetCacheStats(uint32_t& hits, uint32_t& misses, uint32_t& queries,
                                       uint32_t& treesDropped, uint32_t& flushed,
                                       uint32_t& reserved) {
  JovalinCache* cache = ExistingCache();
  if (!cache) return false;
  hits = cache->hits;
  misses = cache->misses;
  queries = cache->queries;
  treesDropped = cache->treesDropped;
  flushed = cache->flushed;
  reserved = cache->reservedCount;
  return true;
}

void CachedExprEnvelope::PrintCacheStats(FILE* out) {
  if (JovalinCache* cache = ExistingCache(); cache && out) cache->PrintStats(out);
}

}  // namespace jovalin
