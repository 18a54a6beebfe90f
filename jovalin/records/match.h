// The match record: two records that state their conditions on each other.
//
// A MatchJovalin holds the two records as its attributes LEFT and RIGHT and
// surrounds each with a context record (lCtx, rCtx) in which other and target
// name the opposite side and my and ad the side itself. Fixed attributes
// combine the sides' Requirements and Rank: symmetricMatch,
// leftMatchesRight, rightMatchesLeft, leftRankValue and rightRankValue. The
// match record is the root of every evaluation in it.
//
// Installed records belong to the match record until detached; a detached
// record gets back the scope parent it had before. In lenient mode each side
// is the other's fallback scope.
//
// The requirements rewrite prepares a record for faster matching by reducing
// its Requirements against itself, keeping the original as
// UnoptimizedRequirements.
#pragma once

#include <string>

#include "jovalin/expressions/jovalin.h"

namespace jovalin {

class MatchJovalin : public Jovalin {
 public:
  MatchJovalin();
  // Takes both records over (either may be null: an empty record is made).
  MatchJovalin(Jovalin* left, Jovalin* right);
  // A copy would share the sides' records; Clone gives a plain record instead.
  MatchJovalin(const MatchJovalin&) = delete;
  MatchJovalin& operator=(const MatchJovalin&) = delete;
  ~MatchJovalin() override;

  // A new match record, or null when it cannot be allocated.
  static MatchJovalin* MakePair(Jovalin* left, Jovalin* right);

  // Starts over with the given records (null: an empty record). Records
  // installed before are deleted unless they are among the given ones. The
  // same record given for both sides is installed on the left and a copy of
  // it on the right.
  bool InitPair(Jovalin* left, Jovalin* right);
  // Installs a record (taken over) or, with null, empties the side. The
  // record installed there before is deleted unless it is the given one; a
  // record taken from the other side moves over.
  bool SetLeft(Jovalin* record);
  bool SetRight(Jovalin* record);
  // Hands the side's record back to the caller with its former scope parent.
  Jovalin* DetachLeft();
  Jovalin* DetachRight();

  Jovalin* GetLeft() const { return leftRecord; }
  Jovalin* GetRight() const { return rightRecord; }
  Jovalin* GetLeftCtx() const { return leftCtx; }
  Jovalin* GetRightCtx() const { return rightCtx; }

  // An extra name for the side's record, seen from both contexts; an empty
  // name removes it.
  void BindLeftAlias(const std::string& alias);
  void BindRightAlias(const std::string& alias);

  bool TestSymmetricMatch() const;
  bool TestRightMatchesLeft() const;
  bool TestLeftMatchesRight() const;

  // Rewrites the record's Requirements for the side it will play; false with
  // a message in error (when given) when the record cannot be rewritten.
  static bool OptimizeLeftSide(Jovalin* record, std::string* error, const std::string& leftAlias,
                               const std::string& rightAlias);
  static bool OptimizeRightSide(Jovalin* record, std::string* error, const std::string& leftAlias,
                                const std::string& rightAlias);
  // Puts UnoptimizedRequirements back as Requirements.
  static bool RestoreRequirements(Jovalin* record);

 private:
  enum Side { kLeft, kRight };
  bool SetSide(Side side, Jovalin* record);
  Jovalin* DetachSide(Side side);
  void BindAlias(Side side, const std::string& alias);
  static bool OptimizeSide(Side side, Jovalin* record, std::string* error,
                           const std::string& leftAlias, const std::string& rightAlias);
  void ForgetContexts();

  Jovalin* leftSavedScope = nullptr;
  Jovalin* rightSavedScope = nullptr;
  Jovalin* leftCtx = nullptr;
  Jovalin* rightCtx = nullptr;
  Jovalin* leftRecord = nullptr;
  Jovalin* rightRecord = nullptr;
  ExprTree* symmetricExpr = nullptr;
  ExprTree* rightMatchesLeftExpr = nullptr;
  ExprTree* leftMatchesRightExpr = nullptr;
  std::string leftAlias;
  std::string rightAlias;
};

}  // namespace jovalin
