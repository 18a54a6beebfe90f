/*
 * Tests two records against each other by binding both into one record whose expressions refer to
 * them by name. InitPair builds the frame first, parsing the fixed texts and keeping pointers to
 * the bound expressions, then installs the sides through SetSide, which hangs each record under
 * its context. DetachSide undoes that and hands the record back. The member pointers only borrow
 * what the attribute map owns, so a change to the map must be matched in them. The requirements
 * rewrite stands apart: it works on a single record and needs no match record.
 */
#include "jovalin/records/match.h"

#include <new>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/support/lenient_semantics.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {

namespace {

// leftMatchesRight tests the right side's requirements and rightMatchesLeft the left's;
// symmetricMatch needs both. The lower-case spelling still finds an attribute bound as
// Requirements, because names are compared without regard to case.
const char kMatchText[] =
    "[symmetricMatch = RIGHT.requirements && LEFT.requirements ;"
    "leftMatchesRight = RIGHT.requirements ;rightMatchesLeft = LEFT.requirements ;"
    "leftRankValue = LEFT.rank ;rightRankValue = RIGHT.rank]";
// The contexts refer to the sides by name, not by pointer, so replacing the record under LEFT or
// RIGHT needs no change here.
const char kLeftCtxText[] = "[other=.RIGHT;target=.RIGHT;my=.LEFT;ad=.LEFT]";
const char kRightCtxText[] = "[other=.LEFT;target=.LEFT;my=.RIGHT;ad=.RIGHT]";

const char kRefused[] =
    "Optimization of matchmaking requirements failed, because ad already contains one of my, "
    "target, other, or UnoptimizedRequirements.";
const char kNoRequirements[] = "No requirements found in ad to be optimized.";
const char kRenameFailed[] = "Failed to rename original requirements.";
const char kInsertFailed[] = "Failed to insert optimized requirements.";

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

// Binds a new reference; false when it cannot be made or bound.
bool BindRef(Jovalin* record, const std::string& name, const char* target, bool absolute) {
  // InsertExpr refuses a null tree and leaves a refused one with its caller, so one delete covers
  // both failures; on null it does nothing.
  AttributeReference* ref = AttributeReference::Create(nullptr, target, absolute);
  if (record->InsertExpr(name, ref)) return true;
  delete ref;
  return false;
}

}  // namespace

MatchJovalin::MatchJovalin() { InitPair(nullptr, nullptr); }

MatchJovalin::MatchJovalin(Jovalin* left, Jovalin* right) { InitPair(left, right); }

// The base destructor deletes whatever is still bound, contexts and installed records included. A
// record that must outlive the match has to be detached first.
MatchJovalin::~MatchJovalin() = default;

MatchJovalin* MatchJovalin::MakePair(Jovalin* left, Jovalin* right) {
  MatchJovalin* match = new (std::nothrow) MatchJovalin(left, right);
  if (!match) RecordError(ERR_MEM_ALLOC, "");
  return match;
}

// Clears borrowed pointers only and frees nothing; the objects go with the map in RemoveAll.
void MatchJovalin::ForgetContexts() {
  leftCtx = rightCtx = nullptr;
  symmetricExpr = rightMatchesLeftExpr = leftMatchesRightExpr = nullptr;
}

bool MatchJovalin::InitPair(Jovalin* left, Jovalin* right) {
  SetDirtyTracking(false);
  // The same record cannot be owned twice: the right side gets a copy.
  if (left && right == left) {
    right = static_cast<Jovalin*>(left->Clone());
    if (!right) return false;
    // Clone copies the scope parent too. For a record already installed here that is one of the
    // contexts RemoveAll deletes below, so the copy must not keep it.
    right->SetScope(nullptr);
  }
  // Records to be installed again are taken out before everything else goes,
  // with the scope parent they had before they were first installed.
  auto rescue = [this](Jovalin* record) -> Jovalin* {
    if (!record) return nullptr;
    if (record == leftRecord) return DetachLeft();
    if (record == rightRecord) return DetachRight();
    return record;
  };
  // Detaching both before RemoveAll also lets the sides be swapped: given the present right and
  // left records in that order, each is taken from its old side and survives.
  left = rescue(left);
  right = rescue(right);

  RemoveAll();
  ForgetContexts();
  leftRecord = rightRecord = nullptr;
  leftSavedScope = rightSavedScope = nullptr;
  leftAlias.clear();
  rightAlias.clear();

  // The records were handed over: they must not leak when the fixed texts
  // cannot be read.
  auto giveUp = [&]() {
    delete left;
    delete right;
    return false;
  };
  JovalinParser parser;
  Jovalin* fixed = parser.ParseRecordText(kMatchText);
  if (!fixed) {
    RemoveAll();
    return giveUp();
  }
  // MergeFrom binds clones scoped to this record, so the parsed record can be deleted at once.
  MergeFrom(*fixed);
  delete fixed;
  leftCtx = parser.ParseRecordText(kLeftCtxText);
  if (!leftCtx) {
    RemoveAll();
    ForgetContexts();
    return giveUp();
  }
  rightCtx = parser.ParseRecordText(kRightCtxText);
  if (!rightCtx) {
    delete leftCtx;
    ForgetContexts();
    return giveUp();
  }
  // From here the map owns the contexts. Until then a failure has to delete them by hand.
  InsertExpr("lCtx", leftCtx);
  InsertExpr("rCtx", rightCtx);
  // These point at the bound clones and stay valid only while those attributes keep their present
  // binding.
  symmetricExpr = LookupExpr("symmetricMatch");
  rightMatchesLeftExpr = LookupExpr("rightMatchesLeft");
  leftMatchesRightExpr = LookupExpr("leftMatchesRight");

  if (!left) left = new (std::nothrow) Jovalin;
  if (!right) right = new (std::nothrow) Jovalin;
  // The contexts must exist by now, since SetSide scopes each record under its own. In lenient
  // mode the second call links both fallback scopes, as the first finds no opposite record yet.
  SetLeft(left);
  SetRight(right);
  return true;
}

bool MatchJovalin::SetLeft(Jovalin* record) { return SetSide(kLeft, record); }

bool MatchJovalin::SetRight(Jovalin* record) { return SetSide(kRight, record); }

bool MatchJovalin::SetSide(Side side, Jovalin* record) {
  const bool left = side == kLeft;
  Jovalin*& mine = left ? leftRecord : rightRecord;
  Jovalin*& saved = left ? leftSavedScope : rightSavedScope;
  Jovalin*& theirs = left ? rightRecord : leftRecord;
  Jovalin* ctx = left ? leftCtx : rightCtx;
  const char* name = left ? "LEFT" : "RIGHT";
  const bool lenient = LenientSemanticsOn();

  // Going on would read the context as the record's scope parent and overwrite the one saved for
  // detaching.
  if (record && record == mine) {
    // Installed here already: nothing to take over, nothing to delete.
    if (lenient) {
      record->SetFallbackScope(theirs);
      if (theirs) theirs->SetFallbackScope(record);
    }
    return true;
  }
  // A record taken from the other side moves over, keeping the scope parent
  // it had before it was installed there.
  Jovalin* scope = record ? record->ScopeRecord() : nullptr;
  // DetachSide also nulls the other side's field. Since theirs is a reference to that field, the
  // fallback steps below see an empty side and do not link the record to itself.
  if (record && record == theirs) scope = DetachSide(left ? kRight : kLeft)->ScopeRecord();

  mine = record;
  saved = scope;
  if (record) {
    // Binding deletes the record that held this name before. It also sets the scope to this match
    // record, so the move under the context has to come after it.
    if (!InsertExpr(name, record)) {
      mine = nullptr;
      saved = nullptr;
      DeleteAttr(name);
      return false;
    }
    if (ctx) {
      ctx->SetScope(this);
      record->SetScope(ctx);
    }
    if (lenient) record->SetFallbackScope(theirs);
  } else {
    DeleteAttr(name);
  }
  // With a null record this clears the opposite side's fallback, which would otherwise point at
  // the deleted record.
  if (lenient && theirs) theirs->SetFallbackScope(mine);
  return true;
}

Jovalin* MatchJovalin::DetachLeft() { return DetachSide(kLeft); }

Jovalin* MatchJovalin::DetachRight() { return DetachSide(kRight); }

Jovalin* MatchJovalin::DetachSide(Side side) {
  const bool left = side == kLeft;
  Jovalin*& mine = left ? leftRecord : rightRecord;
  Jovalin*& saved = left ? leftSavedScope : rightSavedScope;
  Jovalin* theirs = left ? rightRecord : leftRecord;
  Jovalin* result = mine;
  DetachAttr(left ? "LEFT" : "RIGHT");
  if (result) {
    // DetachAttr has just cleared the scope, so the saved parent can only be put back after it.
    result->SetScope(saved);
    if (LenientSemanticsOn() && theirs) {
      result->SetFallbackScope(nullptr);
      theirs->SetFallbackScope(nullptr);
    }
  }
  saved = nullptr;
  mine = nullptr;
  return result;
}

void MatchJovalin::BindLeftAlias(const std::string& alias) { BindAlias(kLeft, alias); }

void MatchJovalin::BindRightAlias(const std::string& alias) { BindAlias(kRight, alias); }

void MatchJovalin::BindAlias(Side side, const std::string& alias) {
  std::string& current = side == kLeft ? leftAlias : rightAlias;
  // Also ends the call when both names are empty. A change of case alone keeps the old spelling.
  if (EqualNoCase(alias, current)) return;
  if (!current.empty()) {
    if (leftCtx) leftCtx->DeleteAttr(current);
    if (rightCtx) rightCtx->DeleteAttr(current);
  }
  current = alias;
  if (alias.empty() || !leftCtx || !rightCtx) return;
  // From its own context the alias is ad; from the other one, the side itself.
  if (side == kLeft) {
    // With the left alias job, the left context gets job = ad, which leads to .LEFT, and the right
    // context gets job = .LEFT directly.
    BindRef(leftCtx, alias, "ad", false);
    BindRef(rightCtx, alias, "LEFT", true);
  } else {
    BindRef(leftCtx, alias, "RIGHT", true);
    BindRef(rightCtx, alias, "ad", false);
  }
}

bool MatchJovalin::TestSymmetricMatch() const { return ComputeExprTruth(symmetricExpr); }

bool MatchJovalin::TestRightMatchesLeft() const { return ComputeExprTruth(rightMatchesLeftExpr); }

bool MatchJovalin::TestLeftMatchesRight() const { return ComputeExprTruth(leftMatchesRightExpr); }

bool MatchJovalin::OptimizeLeftSide(Jovalin* record, std::string* error,
                                    const std::string& leftAlias, const std::string& rightAlias) {
  return OptimizeSide(kLeft, record, error, leftAlias, rightAlias);
}

bool MatchJovalin::OptimizeRightSide(Jovalin* record, std::string* error,
                                     const std::string& leftAlias, const std::string& rightAlias) {
  return OptimizeSide(kRight, record, error, leftAlias, rightAlias);
}

bool MatchJovalin::OptimizeSide(Side side, Jovalin* record, std::string* error,
                                const std::string& leftAlias, const std::string& rightAlias) {
  if (!record) return false;
  Jovalin& d = *record;
  // The temporaries would replace attributes of these names, and dropping them would then delete
  // the record's own. An existing UnoptimizedRequirements holds an earlier original that a second
  // rewrite would overwrite.
  if (d.LookupExpr("my") || d.LookupExpr("target") || d.LookupExpr("other") ||
      (!leftAlias.empty() && d.LookupExpr(leftAlias)) ||
      (!rightAlias.empty() && d.LookupExpr(rightAlias)) ||
      d.LookupExpr("UnoptimizedRequirements")) {
    SetError(error, kRefused);
    return false;
  }
  const ExprTree* requirements = d.LookupExpr("Requirements");
  if (!requirements) {
    SetError(error, kNoRequirements);
    return false;
  }

  // While the rewrite runs, target and other name the opposite side, and
  // each alias names its side, as the match record's contexts will.
  const bool left = side == kLeft;
  const char* opposite = left ? "RIGHT" : "LEFT";
  BindRef(&d, "target", opposite, true);
  BindRef(&d, "other", opposite, true);
  // InsertExpr refuses empty names, so an unused alias is skipped here and again when the
  // temporaries are dropped.
  if (!leftAlias.empty()) {
    left ? BindRef(&d, leftAlias, "self", false) : BindRef(&d, leftAlias, "LEFT", true);
  }
  if (!rightAlias.empty()) {
    left ? BindRef(&d, rightAlias, "RIGHT", true) : BindRef(&d, rightAlias, "self", false);
  }
  auto dropTemporaries = [&]() {
    d.DeleteAttr("other");
    d.DeleteAttr("target");
    if (!leftAlias.empty()) d.DeleteAttr(leftAlias);
    if (!rightAlias.empty()) d.DeleteAttr(rightAlias);
  };

  Value value;
  ExprTree* rewritten = nullptr;
  // A failed reduction still returns true and leaves error alone: the record keeps its
  // Requirements unchanged and can be used as it is.
  if (!d.ReduceExprInline(requirements, value, rewritten)) {
    delete rewritten;
    dropTemporaries();
    return true;
  }
  // A reduction may yield just a value and no tree; a literal then carries it, so there is an
  // expression to bind.
  if (!rewritten) rewritten = Literal::FromValue(value);
  if (!rewritten) {
    dropTemporaries();
    return true;
  }

  // The reduced tree is new; the original moves to its new name. Neither is
  // ever bound under two names.
  ExprTree* original = d.DetachAttr("Requirements");
  // For inherited Requirements, DetachAttr returns a copy and masks the name with an undefined
  // literal, which the insert of the rewritten tree then replaces.
  if (original && !d.InsertExpr("UnoptimizedRequirements", original)) {
    SetError(error, kRenameFailed);
    delete original;
    delete rewritten;
    return false;
  }
  if (!d.InsertExpr("Requirements", rewritten)) {
    SetError(error, kInsertFailed);
    delete rewritten;
    return false;
  }
  dropTemporaries();
  return true;
}

bool MatchJovalin::RestoreRequirements(Jovalin* record) {
  if (!record) return false;
  // Detaching first keeps the tree from being owned under two names. Null means there is nothing
  // to restore, which counts as success. The insert below deletes the rewritten Requirements it
  // replaces.
  ExprTree* original = record->DetachAttr("UnoptimizedRequirements");
  if (!original) return true;
  if (record->InsertExpr("Requirements", original)) return true;
  delete original;
  return false;
}

}  // namespace jovalin
