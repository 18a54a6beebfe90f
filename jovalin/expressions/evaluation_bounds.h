// The bounds of work and of built size that every evaluation keeps, so that a
// record from outside costs at most a fixed amount however it is written: a
// chain of attributes that each use the next twice doubles the work at every
// level, and a kilobyte of such a record would otherwise hold its evaluator
// for ever (as an unbounded entity expansion holds an XML parser).
//
// One evaluation (a top-level compute or reduce, a walk of the references of
// an expression, and everything they start, fresh contexts included) spends
// from one WorkMeter. The outermost MeteredEvaluation on a thread installs
// it; inner ones join it, so no nested evaluation starts a meter of its own.
// Every step of a tree, every node allocated and every byte of a string
// produced costs from it; once it is spent every further step fails at once
// with the error value, as an exhausted depth budget does.
//
// A record from outside is evaluated many times (each attribute, each match,
// each print), and each evaluation may spend its whole meter: a record of
// eleven such attributes costs eleven bounds. A SharedWorkBudget opened
// around the work on one such record gives all of them one bound together:
// each evaluation takes its first kStepsFreeOfBudget steps free and draws
// the rest from the budget, so honest work of any bulk (a query matched
// against many records, each match a few hundred steps) never meets it.
// Once something has spent it, the record has shown itself hostile: every
// later evaluation under the budget ends at its first step, so a record of
// thousands of attributes, each evaluated, cannot add up thousands of free
// allowances.
//
// Behind the steps stands a clock: work that no charge sees (a library call,
// a charge forgotten) cannot pass the bound either. Each evaluation, and
// every evaluation under one SharedWorkBudget together, may also use at
// most an allowance of the thread's processor time (SetProcessorAllowance;
// the runtime sets it from its configuration). The meter looks at the clock
// when a slice of kStepsBetweenClockLooks steps is spent, and the pattern
// matches from their callouts; past the allowance the evaluation ends as it
// does at the step bound. A look first reads the coarse wall clock (a few
// nanoseconds), which can only run ahead of the thread's processor time, and
// reads the thread's clock (a system call) only when the wall clock says the
// allowance may be spent: an honest evaluation never makes that call. An
// evaluation under a budget starts its clock when it starts; one alone at
// its first look, its first slice of steps being bounded by the steps.
//
// Within one evaluation the meter also keeps the values of attribute
// references that cannot change (SharedValues), so a chain that uses each
// level twice costs one computation per level instead of two to the depth.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "jovalin/values/value.h"

namespace jovalin {

class ExprTree;
class Jovalin;
struct EvalContext;

// Steps one evaluation may take. The worst shapes found (a doubling chain
// that reaches the clock, so nothing is shared; strcat or replaceall chains)
// took 63 to 68 ms of processor time for 1,000,000 steps on one core of the
// shared reference machine (Release), so this bound keeps them near 50 ms;
// matching an ordinary job against a machine takes a few hundred.
inline constexpr uint64_t kWorkBoundSteps = 750'000;
// Steps each evaluation under a SharedWorkBudget takes before it draws on
// the budget, while the budget lasts: far above what matching an honest job
// against a machine takes (a few hundred).
inline constexpr uint64_t kStepsFreeOfBudget = 16'384;
// Bytes of one string, list or record an evaluation builds, and of the text
// of a value it prints.
inline constexpr std::size_t kBuiltSizeBound = std::size_t{1} << 20;
// What is built costs one step per this many bytes, so that many values each
// under the size bound cannot add up to more than the step bound allows.
inline constexpr std::size_t kBytesPerStep = 8;
// Steps between two looks at the clock: some tens of microseconds.
inline constexpr uint64_t kStepsBetweenClockLooks = 512;
// The processor time an evaluation may use unless the runtime sets another:
// four times what the step bound costs on the worst shapes (about 50 ms).
inline constexpr uint64_t kDefaultProcessorAllowanceNs = 200'000'000;
// A reference's value is kept for reuse only when computing it took at least
// this many steps, and only references met once the evaluation has taken as
// many are considered: an ordinary evaluation ends before that and pays
// nothing for the sharing, and one that doubles pays at most twice.
inline constexpr uint64_t kStepsWorthSharing = 256;
// Stack that one unit of the depth budget may take, with room to spare (the
// sanitizers' frames included): a kept value is reused only where the stack
// left would have let it be computed again.
inline constexpr std::size_t kStackPerDepthUnit = 4096;

// How many evaluations on the calling thread ended at the work or the size
// bound since the thread started. A caller that evaluates a record from a peer
// reads it before and after, and tells the operator when it moved.
uint64_t EvaluationsCutShort();

// The processor time every evaluation (and every budget) may use from now
// on, in nanoseconds; 0 restores the default. In the sanitizer builds the
// allowance is kSanitizedAllowanceFactor times as long, as all work is.
void SetProcessorAllowance(uint64_t nanoseconds);
uint64_t ProcessorAllowanceNs();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define JOVALIN_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define JOVALIN_SANITIZED_BUILD 1
#endif
#endif
#if defined(JOVALIN_SANITIZED_BUILD)
inline constexpr uint64_t kSanitizedAllowanceFactor = 5;
#else
inline constexpr uint64_t kSanitizedAllowanceFactor = 1;
#endif

// The processor time the calling thread has used, in nanoseconds (a system
// call): what another thread runs meanwhile is not this thread's work.
uint64_t ThreadProcessorNanoseconds();
// The coarse monotonic clock, in nanoseconds: a few nanoseconds a read, and
// at most one of its ticks behind the wall clock.
uint64_t CoarseNanoseconds();

// The processor time one evaluation may still use (see the head of this
// file). Its looks cost a coarse wall-clock read until the wall clock has
// run a quarter of the allowance; from then on the thread's own clock
// counts, read again only when the wall clock says what is left may be
// spent.
class ProcessorAllowance {
 public:
  // Starts the allowance now; a look at an allowance not started starts
  // it with ProcessorAllowanceNs().
  void Start(uint64_t allowanceNs) {
    allowance_ = allowanceNs;
    used_ = 0;
    threadMark_ = 0;
    wallMark_ = CoarseNanoseconds();
  }
  // False once the allowance is used up.
  bool Holds();
  // The processor time used so far, at most as counted by the wall clock
  // since the last read of the thread's clock.
  uint64_t Used() const;

 private:
  uint64_t allowance_ = 0;
  uint64_t used_ = 0;        // counted up to the marks
  uint64_t wallMark_ = 0;    // coarse wall clock at the last count; 0 before Start
  uint64_t threadMark_ = 0;  // the thread's clock then; 0 before its first read
};

class WorkMeter;
class SharedWorkBudget;

namespace bounds_detail {
inline constinit thread_local WorkMeter* activeMeter = nullptr;
inline constinit thread_local SharedWorkBudget* activeBudget = nullptr;
}  // namespace bounds_detail

// The meter of the evaluation under way on this thread, or null.
inline WorkMeter* ActiveMeter() { return bounds_detail::activeMeter; }

class WorkMeter {
 public:
  // One step of evaluation with the given depth budget left; false, with the
  // evaluation cut short, once the steps are spent.
  bool Step(int32_t depthBudget) {
    if (slice_ == 0) return NextSlice(depthBudget);
    --slice_;
    if (depthBudget < lowestBudget_) lowestBudget_ = depthBudget;
    return true;
  }
  // Charges steps for work done outside the tree walk; false when that spent
  // the meter.
  bool Charge(uint64_t steps) {
    if (steps < slice_) {
      slice_ -= steps;
      return true;
    }
    return ChargePastSlice(steps);
  }
  // Looks at the clock now (a pattern match's callouts do, between steps);
  // false, with the meter spent, once the processor time is used up.
  bool ClockHolds() {
    if (clock_.Holds()) return true;
    slice_ = 0;
    reserve_ = 0;
    return CutShort();
  }
  bool ChargeBytes(std::size_t bytes) {
    bytesBuilt_ += bytes;
    return Charge(bytes / kBytesPerStep + 1);
  }
  bool Spent() const { return slice_ == 0 && reserve_ == 0; }
  // Bytes of nodes and strings built so far, to tell how large one build was.
  uint64_t BytesBuilt() const { return bytesBuilt_; }
  // A value reached the size bound: the evaluation gives the error value
  // there and counts as cut short.
  void SizeBoundMet() {
    cut_ = true;
    ++unshareable_;
  }
  // Something happened whose result must not be shared: a cycle, an
  // exhausted depth budget or stack, an impure function, a bound, a change
  // to a record.
  void NoteUnshareable() { ++unshareable_; }
  // Lets go of every value kept so far (see ForgetSharedValues).
  void Forget() {
    ++unshareable_;
    if (kept_ != nullptr) kept_->clear();
  }
  bool WasCutShort() const { return cut_; }
  uint64_t StepsLeft() const { return slice_ + reserve_; }
  uint64_t StepsTaken() const { return limit_ - StepsLeft(); }

 private:
  friend class SharedValueComputation;
  friend class MeteredEvaluation;

  struct Key {
    const ExprTree* tree;
    const Jovalin* record;
    const Jovalin* root;
    uint32_t mode;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };
  struct Kept {
    Value value;
    int32_t depthNeeded;
  };

  bool CutShort() {
    cut_ = true;
    ++unshareable_;
    return false;
  }
  // Sets the steps this meter may take.
  void Limit(uint64_t steps) {
    limit_ = steps;
    slice_ = std::min(steps, kStepsBetweenClockLooks);
    reserve_ = steps - slice_;
  }
  // The slice is spent: the clock is looked at and the next slice taken.
  bool NextSlice(int32_t depthBudget);
  bool ChargePastSlice(uint64_t steps);

  uint64_t limit_ = kWorkBoundSteps;
  // Steps left before the clock's next look, and beyond them.
  uint64_t slice_ = kStepsBetweenClockLooks;
  uint64_t reserve_ = kWorkBoundSteps - kStepsBetweenClockLooks;
  ProcessorAllowance clock_;
  uint64_t bytesBuilt_ = 0;
  uint64_t unshareable_ = 0;
  int32_t lowestBudget_ = INT32_MAX;
  bool cut_ = false;
  // Made when the first value is kept: most evaluations end before any is,
  // and then the meter costs neither a table's set-up nor its tear-down.
  std::unique_ptr<std::unordered_map<Key, Kept, KeyHash>> kept_;
};

// Installs a meter for the calling thread while it lives, unless one is
// installed already (then it joins that one). The outermost one counts its
// evaluation in EvaluationsCutShort when the evaluation met a bound.
class MeteredEvaluation {
 public:
  // Inline, so that joining costs a test and installing a few stores; the
  // budget's share and the count of evaluations cut short are out of line.
  MeteredEvaluation() : outermost_(bounds_detail::activeMeter == nullptr) {
    if (!outermost_) return;
    budget_ = bounds_detail::activeBudget;
    // Under a budget the clock starts now, so that evaluations too short
    // for a look still count their time against it; alone, at the first
    // look, so that a short evaluation reads no clock at all.
    if (budget_ != nullptr) TakeAllowance();
    bounds_detail::activeMeter = &own_;
  }
  ~MeteredEvaluation() {
    if (!outermost_) return;
    bounds_detail::activeMeter = nullptr;
    if (budget_ != nullptr || own_.WasCutShort()) Settle();
  }
  MeteredEvaluation(const MeteredEvaluation&) = delete;
  MeteredEvaluation& operator=(const MeteredEvaluation&) = delete;

  WorkMeter& Meter() { return *bounds_detail::activeMeter; }

 private:
  // Limits the meter to what the budget allows, in steps and in time.
  void TakeAllowance();
  // Spends the steps and the time taken from the budget, and counts the evaluation in
  // EvaluationsCutShort when it met a bound.
  void Settle();

  WorkMeter own_;
  // The budget the outermost evaluation draws on, if any.
  SharedWorkBudget* budget_ = nullptr;
  bool outermost_;
};

// One bound of work for every evaluation on this thread while it lives (see
// the head of this file), unless one is open already: then it joins that
// one, so the work on one record from outside keeps one budget however many
// layers open one.
class SharedWorkBudget {
 public:
  SharedWorkBudget();
  ~SharedWorkBudget();
  SharedWorkBudget(const SharedWorkBudget&) = delete;
  SharedWorkBudget& operator=(const SharedWorkBudget&) = delete;

  // Steps left to draw on, past each evaluation's free ones (of the budget
  // this one joined, if it did).
  uint64_t StepsLeft() const { return shared_->left_; }
  // Steps every evaluation under the budget took, free ones included.
  uint64_t StepsTaken() const { return shared_->taken_; }
  // Processor time left to the evaluations under the budget, in nanoseconds.
  uint64_t TimeLeft() const { return shared_->timeLeft_; }

 private:
  friend class MeteredEvaluation;

  // The steps the next evaluation may take: none once the budget is spent.
  uint64_t Allowance() const;
  void Spend(uint64_t steps, uint64_t nanoseconds);

  uint64_t left_ = kWorkBoundSteps;
  uint64_t taken_ = 0;
  uint64_t timeLeft_;
  SharedWorkBudget* shared_;
};

// Marks what happens on this thread now as not to be shared (see
// WorkMeter::NoteUnshareable); nothing outside an evaluation.
inline void NoteUnshareable() {
  if (WorkMeter* meter = ActiveMeter()) meter->NoteUnshareable();
}

// A record changed or went away: the values kept so far may depend on it,
// and its address may come back for another record.
inline void ForgetSharedValues() {
  if (WorkMeter* meter = ActiveMeter()) meter->Forget();
}

// Charges what a node allocation built to the evaluation under way, if any.
inline void ChargeBuiltBytes(std::size_t bytes) {
  if (WorkMeter* meter = ActiveMeter()) meter->ChargeBytes(bytes);
}

// Charges work done outside the tree walk (a pattern match, a copy) to the
// evaluation under way; false once its meter is spent.
inline bool ChargeWork(uint64_t steps) {
  WorkMeter* meter = ActiveMeter();
  return meter == nullptr || meter->Charge(steps);
}

// Counts the evaluation under way as cut short: a string, list or record it
// built, or the text of a value it printed, passed kBuiltSizeBound.
void NoteSizeBoundMet();

// Gives value the error value, as NoteSizeBoundMet says why.
void RefuseOversizedValue(Value& value);

// The meter whose kept values may serve a computation starting now, or null
// where none may: a trace writes a line for every step, and a short
// evaluation is not worth the bookkeeping. Inline, so that an ordinary
// evaluation pays a test for the sharing and nothing more.
inline WorkMeter* SharingMeter(bool tracing) {
  WorkMeter* meter = ActiveMeter();
  if (meter == nullptr || tracing || meter->StepsTaken() < kStepsWorthSharing) return nullptr;
  return meter;
}

// The computation of what a plain attribute reference found (tree, bound to
// the context's current and root records), shared within one evaluation: a
// kept value is reused where the depth budget and the stack left would have
// let the computation succeed; a fresh one is kept when it met nothing that
// makes it depend on more than its key.
class SharedValueComputation {
 public:
  // meter is what SharingMeter gave for the context, not null.
  SharedValueComputation(WorkMeter& meter, const EvalContext& context, const ExprTree* tree);
  // True, with value set, when a kept value serves.
  bool Reuse(Value& value) const;
  // Called around the computation when Reuse gave nothing.
  void Begin();
  void End(bool ok, const Value& value);

 private:
  WorkMeter* const meter_;
  WorkMeter::Key key_;
  int32_t depthBudget_;
  uint64_t stepsLeft_ = 0;
  uint64_t unshareable_ = 0;
  int32_t outerLowestBudget_ = 0;
};

}  // namespace jovalin
