// Asking questions of records: an expression evaluated in a record with a
// second record reachable as the target, constraints evaluated to a truth
// value (from a tree, or from text through a one-entry parse cache), one-way
// and symmetric matches, the matching records among candidates, and two
// records compared attribute by attribute.
//
// The target is reached through the shared match record, so none of these
// may run while a caller holds it. The process-wide state here (the parse
// cache, the candidate matching slots) serves one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/values/value.h"

namespace quarlo {

class StringList;

// Evaluates tree with record as its scope and, when target is given and is
// another record, target reachable under the alias names (empty: none). The
// tree's own scope is given back afterwards. False for no tree or record and
// when evaluation fails.
bool evaluate_expr_with_target(jovalin::ExprTree* tree, jovalin::Jovalin* record,
                               jovalin::Jovalin* target, jovalin::Value& out,
                               const std::string& left_alias = "",
                               const std::string& right_alias = "");

// True when the constraint evaluates in the record to a true truth value.
bool eval_constraint_bool(jovalin::Jovalin* record, jovalin::ExprTree* constraint);
// The same for an old-syntax text. The last text parsed is kept with its
// tree, so the same text is parsed once. A text that does not parse, an
// evaluation that fails and a value without truth are logged.
bool eval_constraint_text(jovalin::Jovalin* record, const char* constraint);
// Tests only: how many texts eval_constraint_text has parsed, and a reset of
// its cache and of that count.
int64_t constraint_parse_count();
void reset_constraint_cache_for_tests();

// The other record's MyType must equal my TargetType (ignoring case; both
// may be absent) unless my TargetType is "Any"; then my Requirements must
// hold with the other as target. A record matched with itself is matched
// with a copy of itself.
bool is_one_way_match(jovalin::Jovalin* my, jovalin::Jovalin* other);
// Both records' Requirements hold, each with the other as target.
bool is_symmetric_match(jovalin::Jovalin* record, jovalin::Jovalin* other);

// Tests every candidate once against a copy of the request (the candidates'
// Requirements against the request with half, both ways without), spread
// over `slots` slots (below 1 counts as 1): slot s takes the candidates at
// s, s + slots, ... Appends the matches to output slot by slot; true when
// output is then not empty. No candidates: false, output untouched.
bool match_candidates(const jovalin::Jovalin* request,
                      const std::vector<jovalin::Jovalin*>& candidates,
                      std::vector<jovalin::Jovalin*>& output, int slots, bool half);
// Tests only: drops the slots' records and match records.
void reset_candidate_matching_for_tests();

// True when every attribute of second (its own, not its chained parent's)
// has an identical expression in first (or first's chained parent), names in
// ignore (any case) skipped. Attributes only first has are not looked at.
// With verbose each decision is logged at D_FULLDEBUG.
bool JovalinsAreSame(const jovalin::Jovalin* first, const jovalin::Jovalin* second,
                     StringList* ignore, bool verbose);

}  // namespace quarlo
