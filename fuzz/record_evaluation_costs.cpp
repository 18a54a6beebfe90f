// Feeds generated records to evaluation under one shared budget, as a
// daemon evaluates a peer's record, and measures what each costs: a unit
// whose processor time passes the allowance behind the steps (with room for
// the last slice between two looks at the clock), or whose time per step
// charged passes a generous factor of the evaluator's own, is a find. Work
// that no charge sees shows there, whichever built-in does it.
//
// The first byte chooses the form. With bit 0 the rest is a record's text.
// Otherwise the rest is "SHAPE\nBASE", made into a chain of 8 to 39 levels
// (bits 1 to 5): [ a0 = SHAPE; a1 = SHAPE; ...; aN = BASE ], with each X of
// SHAPE naming the next level, so that whatever one level does is done to
// the power of the chain's length unless a bound stops it. Every attribute
// is evaluated and printed.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/daemon_records.h"
#include "fuzz/fuzz_checks.h"
#include "fuzz/quiet_logging.h"
#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/functions/metered_pattern.h"
#include "jovalin/text_forms/parser.h"

using namespace jovalin;

namespace {

// Time per step, over the evaluator's own on its worst shapes, that is a
// find: far above any built-in that charges in proportion to its work.
constexpr uint64_t kTimePerStepFactor = 20;

// A unit is judged by its time per step only past this share of the
// allowance: shorter ones are the parser's and the set-up's.
constexpr uint64_t kJudgedFromQuarters = 1;

std::string Chain(const std::string& shape, int levels, const std::string& base) {
  std::string text = "[ ";
  for (int i = 0; i < levels; ++i) {
    std::string next = "a";
    next += std::to_string(i + 1);
    std::string level;
    for (char c : shape) {
      if (c == 'X') {
        level += next;
      } else {
        level += c;
      }
    }
    text += 'a';
    text += std::to_string(i);
    text += " = " + level + "; ";
  }
  return text + "a" + std::to_string(levels) + " = " + base + " ]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::set_up_quiet_daemon_records();
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text = rest;
  if ((data[0] & 1) == 0) {
    const size_t newline = rest.find('\n');
    if (newline == std::string::npos) return 0;
    text = Chain(rest.substr(0, newline), 8 + ((data[0] >> 1) & 31), rest.substr(newline + 1));
  }

  const uint64_t started = ThreadProcessorNanoseconds();
  uint64_t steps = 0;
  {
    const SharedWorkBudget budget;
    JovalinParser parser;
    std::unique_ptr<Jovalin> record(parser.ParseRecordString(text, true));
    if (record) fuzz_support::evaluate_every_attribute(*record, [](const std::string&, Value&) {});
    steps = budget.StepsTaken();
  }
  const uint64_t used = ThreadProcessorNanoseconds() - started;

  const uint64_t allowance = ProcessorAllowanceNs();
  if (used > 2 * allowance) {
    std::fprintf(stderr, "%llu ms of processor time, %llu steps\n",
                 static_cast<unsigned long long>(used / 1'000'000),
                 static_cast<unsigned long long>(steps));
    fuzz_wrong("record_evaluation_costs", "a unit passed the processor allowance");
  }
  const uint64_t perStepLimit =
      kTimePerStepFactor * kNanosecondsPerStep * kSanitizedAllowanceFactor;
  if (used > allowance * kJudgedFromQuarters / 4 && used > (steps + 1) * perStepLimit) {
    std::fprintf(stderr, "%llu ms of processor time for %llu steps\n",
                 static_cast<unsigned long long>(used / 1'000'000),
                 static_cast<unsigned long long>(steps));
    fuzz_wrong("record_evaluation_costs", "a unit's time per step passed the factor");
  }
  return 0;
}
