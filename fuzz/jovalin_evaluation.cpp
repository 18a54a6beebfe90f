// Feeds arbitrary records to evaluation: every attribute of a record read
// from the text is evaluated, reduced and walked for its references, in
// strict or lenient mode (bit 0 of the first byte). Built-in functions,
// operator semantics and references then meet whatever arguments the fuzzer
// makes; the runtime's extension functions are there as in every daemon,
// whose configuration load adds them. Bit 1 also applies the record's own
// Mod attribute to it as a modification; bit 2 matches the record against a
// copy of itself, before and after rewriting its requirements.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/daemon_records.h"
#include "fuzz/quiet_logging.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/records/match.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/text_forms/parser.h"

using namespace jovalin;

namespace {

// A record's clone is a record (null when copying fails).
Jovalin* CopyOf(const Jovalin& record) { return static_cast<Jovalin*>(record.Clone()); }

// The modification is the target's own attribute, so every source it names
// lies inside the record it changes.
void ApplyOwnModification(const Jovalin& record) {
  std::unique_ptr<Jovalin> target(CopyOf(record));
  if (!target) return;
  const ExprTree* mod = target->LookupOwnExpr("Mod");
  Jovalin* modification = nullptr;
  if (mod != nullptr && mod->AsJovalin(&modification)) target->ApplyModification(*modification);
}

void MatchWithCopy(const Jovalin& record) {
  MatchJovalin pair(CopyOf(record), CopyOf(record));
  pair.TestSymmetricMatch();
  pair.TestLeftMatchesRight();
  std::unique_ptr<Jovalin> rewritten(CopyOf(record));
  if (rewritten && MatchJovalin::OptimizeLeftSide(rewritten.get(), nullptr, "", "")) {
    MatchJovalin rewrittenPair(CopyOf(*rewritten), CopyOf(record));
    rewrittenPair.TestSymmetricMatch();
    MatchJovalin::RestoreRequirements(rewritten.get());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::set_up_quiet_daemon_records();
  if (size == 0) return 0;
  const bool lenient = data[0] & 1;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Jovalin::SetLenientSemantics(lenient);

  // Everything done with one record from outside shares one bound of work,
  // as it does under a daemon's scope of a peer's request.
  const SharedWorkBudget budget;
  JovalinParser parser;
  std::unique_ptr<Jovalin> record(parser.ParseRecordString(text, true));
  if (record) {
    fuzz_support::evaluate_every_attribute(*record,
                                           [&record](const std::string& name, Value& value) {
                                             const ExprTree* tree = record->LookupExpr(name);
                                             if (tree == nullptr) return;
                                             ExprTree* residual = nullptr;
                                             record->ReduceExprInline(tree, value, residual);
                                             delete residual;
                                             NameSet refs;
                                             record->CollectExternalRefs(tree, refs, true);
                                             record->CollectInternalRefs(tree, refs, true);
                                           });
    if (data[0] & 2) ApplyOwnModification(*record);
    if (data[0] & 4) MatchWithCopy(*record);
  }
  Jovalin::SetLenientSemantics(false);
  return 0;
}
