#include "jovalin/expressions/jovalin.h"

#include <cctype>
#include <new>
#include <utility>

#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/text_forms/expr_cache.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {

namespace {

bool exprCaching = false;

const char kNoName[] = "no attribute name when inserting expression in jovalin";
const char kNoExpr[] = "no expression when inserting attribute in jovalin";

void DeleteClones(Jovalin::AttrList& clones, std::size_t from) {
  for (std::size_t i = from; i < clones.size(); ++i) delete clones[i].second;
  clones.clear();
}

// Names of ordinary records spread over the buckets under the unkeyed hash
// by far, and keep the map's order as it always was. A bucket this long
// means names chosen to collide: each look-up would walk them all, and a
// record of n such names costs n^2 to build. Such a record moves to the
// keyed hash, under which nobody can aim names at one bucket.
constexpr std::size_t kLongestChain = 32;

bool ChainTooLong(const Jovalin::AttrMap& map, std::size_t bucket) {
  std::size_t length = 0;
  for (auto it = map.begin(bucket); it != map.end(bucket); ++it) {
    if (++length >= kLongestChain) return true;
  }
  return false;
}

void HashKeyed(Jovalin::AttrMap& map) {
  Jovalin::AttrMap keyed(map.bucket_count(), NoCaseHash{true}, NoCaseEqual{}, map.get_allocator());
  while (!map.empty()) keyed.insert(map.extract(map.begin()));
  map.swap(keyed);
}

// Checks the one bucket a new name went into.
void KeepChainsShort(Jovalin::AttrMap& map, const std::string& name) {
  if (map.size() < kLongestChain || map.hash_function().keyed) return;
  if (ChainTooLong(map, map.bucket(name))) HashKeyed(map);
}

// Checks every bucket, after the names were spread anew (growth, reserve).
void KeepChainsShort(Jovalin::AttrMap& map) {
  if (map.size() < kLongestChain || map.hash_function().keyed) return;
  for (std::size_t b = 0, n = map.bucket_count(); b < n; ++b) {
    if (ChainTooLong(map, b)) {
      HashKeyed(map);
      return;
    }
  }
}

// InsertExpr takes the tree only when it binds it; a refused insert (no
// name) leaves the tree with the caller, who made it just for this insert.
bool InsertOwned(Jovalin& record, const std::string& name, ExprTree* tree) {
  if (record.InsertExpr(name, tree)) return true;
  delete tree;
  return false;
}

// Binds the tree under the name, keeping the spelling of a name bound
// already and deleting the expression it replaces. A name taken by rvalue is
// moved into a new binding only.
template <typename Name>
void BindIn(Jovalin::AttrMap& map, Name&& name, ExprTree* tree) {
  // A new binding may change what a name resolves to anywhere below.
  ForgetSharedValues();
  const std::size_t buckets = map.bucket_count();
  auto [it, inserted] = map.try_emplace(std::forward<Name>(name), tree);
  if (inserted) {
    // A new name lengthens its own bucket only, unless the map grew and
    // every name moved.
    if (buckets == map.bucket_count()) {
      KeepChainsShort(map, it->first);
    } else {
      KeepChainsShort(map);
    }
  } else if (it->second != tree) {
    delete it->second;
    it->second = tree;
  }
}

}  // namespace

Jovalin::Jovalin() = default;

Jovalin::Jovalin(const Jovalin& other) : ExprTree() { ReplicateFrom(other); }

Jovalin& Jovalin::operator=(const Jovalin& other) {
  if (&other != this) ReplicateFrom(other);
  return *this;
}

Jovalin::~Jovalin() { RemoveAll(); }

void Jovalin::Reserve(std::size_t count) {
  attrMap_.reserve(count);
  KeepChainsShort(attrMap_);
}

void Jovalin::EnableExprCaching(bool on) { exprCaching = on; }

bool Jovalin::ExprCachingEnabled() { return exprCaching; }

void Jovalin::MarkDirty(const std::string& name) {
  if (trackDirty_) dirtySet_.insert(name);
}

void Jovalin::MarkNameClean(const std::string& name) {
  if (trackDirty_) dirtySet_.erase(name);
}

void Jovalin::BindDirect(const std::string& name, ExprTree* tree) { BindIn(attrMap_, name, tree); }

// ---- node behaviour ----

ExprTree* Jovalin::Clone() const {
  Jovalin* copy = new (std::nothrow) Jovalin();
  if (!copy) {
    RecordError(ERR_MEM_ALLOC, "");
    return nullptr;
  }
  copy->scopeParent_ = scopeParent_;
  copy->chainParent_ = chainParent_;
  for (const auto& [name, expr] : attrMap_) {
    ExprTree* clone = expr->Clone();
    if (!clone) {
      delete copy;
      RecordError(ERR_MEM_ALLOC, "");
      return nullptr;
    }
    if (!copy->InsertExpr(name, clone)) delete clone;
  }
  return copy;
}

bool Jovalin::IsIdentical(const ExprTree& other) const {
  const ExprTree* node = other.Itself();
  if (node == this) return true;
  if (node->NodeKind() != RecordNode) return false;
  const Jovalin* record = static_cast<const Jovalin*>(node);
  if (record->attrMap_.size() != attrMap_.size()) return false;
  for (const auto& [name, expr] : attrMap_) {
    const ExprTree* found = record->LookupExpr(name);
    if (!found || !expr->IsIdentical(*found)) return false;
  }
  return true;
}

bool Jovalin::DoCompute(EvalContext&, Value& value) const {
  value.AssignRecord(const_cast<Jovalin*>(this));
  return true;
}

bool Jovalin::DoComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const {
  DoCompute(ctx, value);
  sig = Clone();
  return sig != nullptr;
}

bool Jovalin::DoReduce(EvalContext& ctx, Value&, ExprTree*& residual, int*) const {
  Jovalin* reduced = new (std::nothrow) Jovalin();
  if (!reduced) {
    RecordError(ERR_MEM_ALLOC, "");
    residual = nullptr;
    return false;
  }
  Jovalin* saved = ctx.currentRecord;
  ctx.currentRecord = const_cast<Jovalin*>(this);
  for (const auto& [name, expr] : attrMap_) {
    Value value;
    ExprTree* tree = nullptr;
    bool ok = expr->ReduceIn(ctx, value, tree);
    if (ok && !tree) {
      tree = Literal::FromValue(value);
      ok = tree != nullptr;
    }
    if (!ok) {
      delete tree;
      delete reduced;
      residual = nullptr;
      ctx.currentRecord = saved;
      return false;
    }
    reduced->BindDirect(name, tree);
  }
  residual = reduced;
  ctx.currentRecord = saved;
  return true;
}

// ---- binding ----

bool Jovalin::InsertExpr(const std::string& name, ExprTree* tree) {
  if (name.empty()) {
    RecordError(ERR_MISSING_ATTRNAME, kNoName);
    return false;
  }
  if (!tree) {
    RecordError(ERR_BAD_EXPRESSION, kNoExpr);
    return false;
  }
  tree->SetScope(this);
  BindDirect(name, tree);
  MarkDirty(name);
  return true;
}

bool Jovalin::InsertExpr(std::string&& name, ExprTree* tree) {
  // The dirty set keeps the spelling as given, so a tracking record copies it.
  if (name.empty() || !tree || trackDirty_) return InsertExpr(std::as_const(name), tree);
  tree->SetScope(this);
  BindIn(attrMap_, std::move(name), tree);
  return true;
}

bool Jovalin::InsertLiteral(const std::string& name, Literal* literal) {
  // A null literal would leave a binding without expression.
  if (!literal) {
    RecordError(ERR_BAD_EXPRESSION, kNoExpr);
    return false;
  }
  BindDirect(name, literal);
  MarkDirty(name);
  return true;
}

bool Jovalin::InsertString(const std::string& name, const std::string& value) {
  return InsertOwned(*this, name, literal_from_string(value));
}

bool Jovalin::InsertCString(const std::string& name, const char* value) {
  return InsertOwned(
      *this, name,
      value ? literal_from_string(value, std::char_traits<char>::length(value)) : nullptr);
}

bool Jovalin::InsertInt64(const std::string& name, int64_t value, int32_t factor) {
  Value v;
  v.AssignInt(value);
  return InsertOwned(*this, name, Literal::FromValue(v, factor));
}

bool Jovalin::InsertInt(const std::string& name, int32_t value, int32_t factor) {
  return InsertInt64(name, value, factor);
}

bool Jovalin::InsertLong(const std::string& name, int32_t value, int32_t factor) {
  return InsertInt64(name, value, factor);
}

bool Jovalin::InsertReal(const std::string& name, double value, int32_t factor) {
  Value v;
  v.AssignReal(value);
  return InsertOwned(*this, name, Literal::FromValue(v, factor));
}

template <typename Assign, typename Make>
bool Jovalin::PutValue(const std::string& name, Assign assign, Make make) {
  MarkDirty(name);
  auto it = attrMap_.find(name);
  if (it != attrMap_.end() && it->second && it->second->NodeKind() == LiteralNode) {
    assign(static_cast<Literal*>(it->second)->MutableValue());  // the factor goes too
    return true;
  }
  // Make the literal before touching the binding, so a failure leaves the old
  // binding (or none) rather than a name without expression.
  Literal* lit = make();
  if (!lit) return false;
  BindDirect(name, lit);
  return true;
}

bool Jovalin::PutReal(const std::string& name, double value) {
  return PutValue(
      name, [value](Value& v) { v.AssignReal(value); },
      [value] { return literal_from_real(value); });
}

bool Jovalin::PutInt64(const std::string& name, int64_t value) {
  return PutValue(
      name, [value](Value& v) { v.AssignInt(value); },
      [value] { return literal_from_integer(value); });
}

bool Jovalin::PutBool(const std::string& name, bool value) {
  return PutValue(
      name, [value](Value& v) { v.AssignBool(value); },
      [value] { return literal_from_bool(value); });
}

bool Jovalin::PutChars(const std::string& name, const char* chars, std::size_t len) {
  if (!chars && len) return false;
  if (!chars) chars = "";
  return PutValue(
      name, [chars, len](Value& v) { v.AssignChars(chars, len); },
      [chars, len] { return literal_from_string(chars, len); });
}

namespace {

// Most attributes that come as text are a plain literal: a quoted string
// of printable characters without a backslash, or a decimal count. Those are
// made without a parser, as the parser would make them; null for any other
// text.
ExprTree* PlainLiteralOf(const std::string& text) {
  const std::size_t size = text.size();
  if (size >= 2 && text.front() == '"' && text.back() == '"') {
    for (std::size_t i = 1; i + 1 < size; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return nullptr;
    }
    return literal_from_string(text.data() + 1, size - 2);
  }
  // Eighteen digits cannot overflow; a leading zero is left to the parser.
  if (size == 0 || size > 18 || (text[0] == '0' && size > 1)) return nullptr;
  int64_t count = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return nullptr;
    count = count * 10 + (c - '0');
  }
  return literal_from_integer(count);
}

}  // namespace

// Text inserts read the old syntax, as record files are written.
ExprTree* ParseOldSyntaxValue(const std::string& text, bool wholeText) {
  if (ExprTree* literal = PlainLiteralOf(text)) return literal;
  JovalinParser parser;
  parser.SetOldSyntax(true);
  return parser.ParseExprString(text, wholeText);
}

bool Jovalin::InsertExprText(const std::string& name, const std::string& text, bool deferred) {
  if (name.empty()) return false;
  const bool useCache = exprCaching && name[0] != '\'';
  if (useCache) {
    if (ExprTree* envelope = CachedExprEnvelope::CheckCache(name, text)) {
      if (InsertExpr(name, envelope)) return true;
      delete envelope;
      return false;
    }
    if (deferred) {
      ExprTree* envelope = CachedExprEnvelope::CacheLazily(name, text);
      if (InsertExpr(name, envelope)) return true;
      delete envelope;
      return false;
    }
  }
  ExprTree* tree = ParseOldSyntaxValue(text, /*wholeText=*/false);
  if (!tree) return false;
  if (useCache) tree = CachedExprEnvelope::Cache(name, tree, text);
  if (InsertExpr(name, tree)) return true;
  delete tree;
  return false;
}

bool Jovalin::InsertExprCString(const std::string& name, const char* text) {
  if (!text) return false;
  ExprTree* tree = ParseOldSyntaxValue(text, /*wholeText=*/true);
  if (!tree) return false;
  if (InsertExpr(name, tree)) return true;
  delete tree;
  return false;
}

bool Jovalin::InsertAssignmentText(const std::string& line) {
  std::size_t pos = 0;
  while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
  if (pos < line.size() && line[pos] == '\'') return false;
  const std::size_t eq = line.find('=', pos);
  if (eq == std::string::npos) return false;
  std::size_t nameEnd = eq;
  while (nameEnd > pos && line[nameEnd - 1] == ' ') --nameEnd;
  if (nameEnd == pos) return false;
  std::size_t exprStart = eq + 1;
  while (exprStart < line.size() && line[exprStart] == ' ') ++exprStart;
  return InsertExprText(line.substr(pos, nameEnd - pos), line.substr(exprStart), false);
}

bool Jovalin::InsertAssignmentText(const char* line) {
  return line ? InsertAssignmentText(std::string(line)) : false;
}

// ---- lookup and removal ----

// The look-up under every reference: the table's hashing and comparing
// steps are inlined here whatever the compiler would decide on its own.
[[gnu::flatten]] ExprTree* Jovalin::LookupOwnExpr(const std::string& name) const {
  auto it = attrMap_.find(name);
  return it == attrMap_.end() ? nullptr : it->second;
}

bool Jovalin::DeleteAttr(const std::string& name) {
  ForgetSharedValues();
  bool removed = false;
  auto it = attrMap_.find(name);
  if (it != attrMap_.end()) {
    delete it->second;
    attrMap_.erase(it);
    removed = true;
  }
  if (chainParent_ && chainParent_->LookupExpr(name)) {
    // Mask the inherited binding.
    InsertExpr(name, Literal::UndefinedLiteral());
    return true;
  }
  if (removed) return true;
  RecordError(ERR_MISSING_ATTRIBUTE, "attribute " + name + " not found to be deleted");
  return false;
}

ExprTree* Jovalin::DetachAttr(const std::string& name) {
  ForgetSharedValues();
  ExprTree* result = nullptr;
  auto it = attrMap_.find(name);
  if (it != attrMap_.end()) {
    result = it->second;
    attrMap_.erase(it);
    result->SetScope(nullptr);
  }
  if (chainParent_) {
    if (ExprTree* inherited = chainParent_->LookupExpr(name)) {
      // The inherited expression stays the parent's: hand out a copy.
      if (!result) result = inherited->Clone();
      InsertExpr(name, Literal::UndefinedLiteral());
    }
  }
  return result;
}

void Jovalin::RemoveAll() {
  // The values kept may point into this record, whose address may come back.
  ForgetSharedValues();
  chainParent_ = nullptr;
  // Detach the map first: deleting an expression may not reach back into it.
  AttrMap doomed;
  doomed.swap(attrMap_);
  for (auto& [name, expr] : doomed) delete expr;
}

// ---- copying and merging ----

bool Jovalin::BindClones(AttrList& clones) {
  for (std::size_t i = 0; i < clones.size(); ++i) {
    ExprTree* clone = clones[i].second;
    if (!InsertExpr(clones[i].first, clone)) {
      delete clone;
      DeleteClones(clones, i + 1);
      return false;
    }
  }
  clones.clear();
  return true;
}

bool Jovalin::ReplicateFrom(const Jovalin& other) {
  if (&other == this) return false;

  // Copy everything out of the source first: it may be bound inside this
  // record and die with RemoveAll below.
  Jovalin* const chainParent = other.chainParent_;
  Jovalin* const fallbackScope = other.fallbackScope_;
  Jovalin* const scopeParent = other.scopeParent_ == this ? scopeParent_ : other.scopeParent_;
  const bool otherTracks = other.trackDirty_;
  AttrList clones;
  std::vector<bool> dirty;
  bool cloneFailed = false;
  for (const auto& [name, expr] : other.attrMap_) {
    ExprTree* clone = expr->Clone();
    if (!clone) {
      cloneFailed = true;
      break;
    }
    clones.emplace_back(name, clone);
    dirty.push_back(otherTracks && other.dirtySet_.count(name) != 0);
  }

  RemoveAll();
  if (cloneFailed) {
    DeleteClones(clones, 0);
    RecordError(ERR_MEM_ALLOC, "");
    trackDirty_ = otherTracks;
    return false;
  }
  ForgetSharedValues();
  chainParent_ = chainParent;
  fallbackScope_ = fallbackScope;
  scopeParent_ = scopeParent;
  trackDirty_ = false;
  for (std::size_t i = 0; i < clones.size(); ++i) {
    // A name only the Put operations could bind (empty) is refused, not copied.
    if (!InsertExpr(clones[i].first, clones[i].second)) {
      delete clones[i].second;
      continue;
    }
    if (dirty[i]) dirtySet_.insert(clones[i].first);
  }
  trackDirty_ = otherTracks;
  return true;
}

void Jovalin::CloneChain(const Jovalin& from, AttrList& out) {
  if (from.chainParent_) CloneChain(*from.chainParent_, out);
  if (!out.empty() && !out.back().second) return;  // an earlier clone failed
  for (const auto& [name, expr] : from.attrMap_) {
    ExprTree* clone = expr->Clone();
    out.emplace_back(name, clone);
    if (!clone) return;
  }
}

bool Jovalin::MergeFrom(const Jovalin& other) {
  AttrList clones;
  for (const auto& [name, expr] : other.attrMap_) {
    ExprTree* clone = expr->Clone();
    clones.emplace_back(name, clone);
    if (!clone) break;
  }
  return BindClones(clones);
}

bool Jovalin::MergeChainFrom(const Jovalin& other) {
  AttrList clones;
  CloneChain(other, clones);
  return BindClones(clones);
}

bool Jovalin::ReplicateChainFrom(const Jovalin& other) {
  if (&other == this) return false;
  AttrList clones;
  CloneChain(other, clones);
  RemoveAll();
  return BindClones(clones);
}

int Jovalin::PruneInheritedCopies() {
  if (!chainParent_) return 0;
  ForgetSharedValues();
  int count = 0;
  for (auto it = attrMap_.begin(); it != attrMap_.end();) {
    const ExprTree* inherited = chainParent_->LookupExpr(it->first);
    if (inherited && inherited->IsIdentical(*it->second)) {
      MarkNameClean(it->first);
      delete it->second;
      it = attrMap_.erase(it);
      ++count;
    } else {
      ++it;
    }
  }
  return count;
}

bool Jovalin::PruneInheritedCopy(const std::string& name, bool onlyIfIdentical) {
  if (!chainParent_) return false;
  auto it = attrMap_.find(name);
  if (it == attrMap_.end()) return false;
  if (onlyIfIdentical) {
    const ExprTree* inherited = chainParent_->LookupExpr(name);
    if (!inherited || !inherited->IsIdentical(*it->second)) return false;
  }
  ForgetSharedValues();
  delete it->second;
  attrMap_.erase(it);
  return true;
}

// ---- enumeration ----

void Jovalin::CollectAttrs(AttrList& out) const {
  out.clear();
  out.reserve(attrMap_.size());
  for (const auto& [name, expr] : attrMap_) out.emplace_back(name, expr);
}

void Jovalin::CollectAttrsNamed(AttrList& out, const NameSet& names) const {
  out.clear();
  for (const std::string& name : names) {
    auto it = attrMap_.find(name);
    if (it != attrMap_.end()) out.emplace_back(it->first, it->second);
  }
}

bool JovalinCursor::Current(std::string& name, ExprTree*& expr) const {
  if (!record_ || position_ == record_->end()) return false;
  name = position_->first;
  expr = position_->second;
  return true;
}

bool JovalinCursor::Advance(std::string& name, ExprTree*& expr) {
  if (!record_) return false;
  name.clear();
  expr = nullptr;
  if (position_ == record_->end()) return false;
  ++position_;
  if (position_ == record_->end()) return false;
  name = position_->first;
  expr = position_->second;
  return true;
}

void VersionNumbers(int32_t& major, int32_t& minor, int32_t& patch) {
  major = 9;
  minor = 0;
  patch = 20;
}

void VersionText(std::string& text) { text = "9.0.20"; }

}  // namespace jovalin
