/*
 * Evaluates expressions and constraints against records, tests whether records match, and compares
 * two records attribute by attribute. Constraint checks go through evaluate_expr_with_target,
 * which borrows the shared match record only when a distinct target is given. Single pair tests
 * use that same shared record, while match_candidates keeps its own slots, each with a private
 * match record and a copy of the request. The constraint cache and the slots are static state that
 * lasts between calls and has no lock, so one thread at a time may use them.
 */
#include "quarlo_utils/records/matching/compat_jovalin_match.h"

#include <memory>

#include "jovalin/records/match.h"
#include "jovalin/support/case_blind_names.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/edits/compat_jovalin_edit.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"
#include "quarlo_utils/records/matching/compat_jovalin_eval.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

using jovalin::ExprTree;
using jovalin::Jovalin;
using jovalin::MatchJovalin;

// ---- evaluation ----------------------------------------------------------------

bool evaluate_expr_with_target(ExprTree* tree, Jovalin* record, Jovalin* target,
                               jovalin::Value& out, const std::string& left_alias,
                               const std::string& right_alias) {
  if (tree == nullptr || record == nullptr) return false;
  // The tree may be part of another record, so its scope is saved here and put back at the end,
  // also when the evaluation fails.
  Jovalin* const saved_scope = tree->ScopeRecord();
  tree->AttachScope(record);
  // A target equal to the record counts as no target. Without a pair the shared match record is
  // left alone, so a plain constraint can be evaluated even while a pair is installed.
  const bool paired = target != nullptr && target != record;
  if (paired) acquire_shared_match_record(record, target, left_alias, right_alias);
  const bool ok = record->ComputeExpr(tree, out);
  if (paired) release_shared_match_record();
  tree->AttachScope(saved_scope);
  return ok;
}

bool eval_constraint_bool(Jovalin* record, ExprTree* constraint) {
  jovalin::Value value;
  bool truth = false;
  // A failed evaluation, a value without a truth value and a plain false all give false, with
  // nothing logged here.
  return evaluate_expr_with_target(constraint, record, nullptr, value) && value.TruthOf(truth) &&
         truth;
}

namespace {

// The last constraint text parsed and its tree. The tree is shared so that an
// evaluation under way keeps it while a nested call replaces the entry.
struct ConstraintCache {
  std::string text;
  std::shared_ptr<ExprTree> tree;
  // Counts parse attempts, failed ones included; a cache hit does not raise it.
  int64_t parses = 0;
};

ConstraintCache& constraint_cache() {
  static ConstraintCache cache;
  return cache;
}

}  // namespace

bool eval_constraint_text(Jovalin* record, const char* constraint) {
  if (constraint == nullptr) return false;
  ConstraintCache& cache = constraint_cache();
  // A hit needs a tree and exactly the same text: "a>1" and "a > 1" are parsed separately, and two
  // constraints used in turn are parsed each time.
  if (!cache.tree || cache.text != constraint) {
    // The entry is emptied before the parse, so a text that fails leaves no tree behind and is
    // parsed and reported again at the next call.
    cache.tree.reset();
    cache.text.clear();
    ExprTree* parsed = nullptr;
    ++cache.parses;
    if (parse_expr_text(constraint, parsed) != 0) {
      dprintf(D_ALWAYS, "can't parse constraint: %s\n", constraint);
      return false;
    }
    cache.tree.reset(parsed);
    cache.text = constraint;
  }
  const std::shared_ptr<ExprTree> tree = cache.tree;
  jovalin::Value value;
  if (!evaluate_expr_with_target(tree.get(), record, nullptr, value)) {
    dprintf(D_ALWAYS, "can't evaluate constraint: %s\n", constraint);
    return false;
  }
  bool truth = false;
  // A result such as a string that has no truth value counts as not satisfied, and is logged at
  // debug level only.
  if (!value.TruthOf(truth)) {
    dprintf(D_FULLDEBUG, "constraint (%s) does not evaluate to bool\n", constraint);
    return false;
  }
  return truth;
}

int64_t constraint_parse_count() { return constraint_cache().parses; }

void reset_constraint_cache_for_tests() { constraint_cache() = ConstraintCache(); }

// ---- matching ------------------------------------------------------------------

namespace {

// Runs test on the shared match record with my on the LEFT and other on the
// RIGHT. The match record owns what it holds while it holds it and one
// record cannot stand on both sides: my record matched with itself meets a
// copy of itself.
template <typename Test>
bool with_pair(Jovalin* my, Jovalin* other, Test test) {
  // Declared ahead of the acquire so that the copy lives until after the release; the match record
  // never holds a freed record.
  std::unique_ptr<Jovalin> copy;
  if (other == my) {
    copy.reset(static_cast<Jovalin*>(my->Clone()));
    if (!copy) return false;
    copy->SetScope(nullptr);
    other = copy.get();
  }
  MatchJovalin* match = acquire_shared_match_record(my, other, "", "");
  const bool answer = test(*match);
  release_shared_match_record();
  return answer;
}

}  // namespace

bool is_one_way_match(Jovalin* my, Jovalin* other) {
  if (my == nullptr || other == nullptr) return false;
  const std::string target_type = get_target_type_name(my);
  const std::string other_type = get_my_type_name(other);
  // The type test can reject a pair before the match record is touched. When my wants "Machine",
  // an other of type "machine" passes and one of type "Job" fails; a wanted type of "Any" accepts
  // every type.
  if (!jovalin::EqualNoCase(other_type, target_type) && !jovalin::EqualNoCase(target_type, "Any")) {
    return false;
  }
  return with_pair(my, other, [](MatchJovalin& m) { return m.TestRightMatchesLeft(); });
}

bool is_symmetric_match(Jovalin* record, Jovalin* other) {
  if (record == nullptr || other == nullptr) return false;
  // There is no type test here; the answer is that of the match record's two-way test alone.
  return with_pair(record, other, [](MatchJovalin& m) { return m.TestSymmetricMatch(); });
}

namespace {

// One slot of candidate matching: a copy of the request on the LEFT of its
// own match record, and the candidates it found. Between calls the match
// record holds nothing.
struct MatchSlot {
  MatchJovalin match;
  Jovalin request;
  std::vector<Jovalin*> found;

  // Frees the records the match starts with, which makes room for borrowed ones on both sides.
  MatchSlot() {
    delete match.DetachLeft();
    delete match.DetachRight();
  }
  // The match would delete whatever it still holds, and request is a member, not a heap object, so
  // both sides must be emptied before the members are destroyed.
  ~MatchSlot() {
    match.DetachLeft();
    match.DetachRight();
  }
};

struct CandidateMatching {
  int slots = 0;
  std::vector<std::unique_ptr<MatchSlot>> slot;
};

CandidateMatching& candidate_matching() {
  static CandidateMatching state;
  return state;
}

}  // namespace

// Deals the candidates out to the slots in strides and appends the finds slot by slot. With 2
// slots and candidates c0 to c4, slot 0 tests c0, c2, c4 and slot 1 tests c1, c3; if all match,
// output gains c0, c2, c4, c1, c3. The order therefore depends on the slot count. The slots run
// one after another, and output receives the callers' own pointers.
bool match_candidates(const Jovalin* request, const std::vector<Jovalin*>& candidates,
                      std::vector<Jovalin*>& output, int slots, bool half) {
  if (slots < 1) slots = 1;
  CandidateMatching& state = candidate_matching();
  // A changed count discards all slots; with the same count they are reused, and a count below 1
  // has already become 1.
  if (slots != state.slots) {
    state.slots = slots;
    state.slot.clear();
  }
  while (state.slot.size() < static_cast<size_t>(slots)) {
    state.slot.push_back(std::make_unique<MatchSlot>());
  }
  if (candidates.empty() || request == nullptr) return false;

  for (auto& s : state.slot) {
    // The request is const while the match record takes a mutable one, so each slot gets a copy,
    // refreshed at every call.
    s->request.ReplicateFrom(*request);
    s->match.SetLeft(&s->request);
    s->found.clear();
  }
  const size_t count = candidates.size();
  for (size_t s = 0; s < state.slot.size(); ++s) {
    MatchSlot& slot = *state.slot[s];
    for (size_t at = s; at < count; at += state.slot.size()) {
      Jovalin* candidate = candidates[at];
      if (candidate == nullptr) continue;
      slot.match.SetRight(candidate);
      const bool answer =
          half ? slot.match.TestRightMatchesLeft() : slot.match.TestSymmetricMatch();
      // Given back right after the test, so the slot does not hold this candidate when the next
      // one goes in or the call ends.
      slot.match.DetachRight();
      if (answer) slot.found.push_back(candidate);
    }
  }
  size_t total = 0;
  for (auto& s : state.slot) {
    // Leaves the match record empty before the next call rewrites the slot's request.
    s->match.DetachLeft();
    total += s->found.size();
  }
  output.reserve(output.size() + total);
  for (auto& s : state.slot) output.insert(output.end(), s->found.begin(), s->found.end());
  return !output.empty();
}

// Destroys the slots and sets the count to 0, so the next call builds them anew.
void reset_candidate_matching_for_tests() { candidate_matching() = CandidateMatching(); }

// ---- comparison ----------------------------------------------------------------

bool JovalinsAreSame(const Jovalin* first, const Jovalin* second, StringList* ignore,
                     bool verbose) {
  if (first == nullptr || second == nullptr) return false;
  // The walk covers the attributes of second: each one not ignored must exist in first with an
  // identical expression. An extra attribute in first does not change the answer.
  for (const auto& [name, expr] : *second) {
    if (ignore != nullptr && ignore->hasStringNoCase(name.c_str())) {
      if (verbose) dprintf(D_FULLDEBUG, "JovalinsAreSame(): skipping \"%s\"\n", name.c_str());
      continue;
    }
    const ExprTree* mine = first->LookupExpr(name);
    if (mine == nullptr) {
      if (verbose) {
        dprintf(D_FULLDEBUG, "JovalinsAreSame(): ad2 contains %s and ad1 does not\n", name.c_str());
      }
      return false;
    }
    // The expressions themselves are compared; nothing is evaluated here, although the log text
    // speaks of values.
    if (!mine->IsIdentical(*expr)) {
      if (verbose) {
        dprintf(D_FULLDEBUG, "JovalinsAreSame(): value of %s in ad1 is different than in ad2\n",
                name.c_str());
      }
      return false;
    }
    if (verbose) {
      dprintf(D_FULLDEBUG, "JovalinsAreSame(): value of %s in ad1 matches value in ad2\n",
              name.c_str());
    }
  }
  // Also reached when second is empty or all its attributes are ignored.
  return true;
}

}  // namespace quarlo
