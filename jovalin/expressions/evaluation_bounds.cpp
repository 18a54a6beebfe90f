#include "jovalin/expressions/evaluation_bounds.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "jovalin/expressions/eval_context.h"
#include "jovalin/support/stack_room.h"

namespace jovalin {

namespace {
thread_local uint64_t evaluations_cut_short = 0;
// Set at configuration time while other threads may be evaluating.
std::atomic<uint64_t> processor_allowance_ns{kDefaultProcessorAllowanceNs};

// The coarse clock's tick, as the host gives it (4 ms on most kernels): a
// coarse reading may be this much behind the wall clock.
uint64_t CoarseTickNs() {
  static const uint64_t tick = [] {
    timespec resolution{};
    clock_getres(CLOCK_MONOTONIC_COARSE, &resolution);
    return static_cast<uint64_t>(resolution.tv_sec) * 1'000'000'000U +
           static_cast<uint64_t>(resolution.tv_nsec);
  }();
  return tick;
}

uint64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(now.tv_nsec);
}
}  // namespace

uint64_t EvaluationsCutShort() { return evaluations_cut_short; }

void SetProcessorAllowance(uint64_t nanoseconds) {
  processor_allowance_ns.store(nanoseconds != 0 ? nanoseconds : kDefaultProcessorAllowanceNs,
                               std::memory_order_relaxed);
}

uint64_t ProcessorAllowanceNs() {
  return processor_allowance_ns.load(std::memory_order_relaxed) * kSanitizedAllowanceFactor;
}

uint64_t ThreadProcessorNanoseconds() { return Nanoseconds(CLOCK_THREAD_CPUTIME_ID); }

uint64_t CoarseNanoseconds() { return Nanoseconds(CLOCK_MONOTONIC_COARSE); }

bool ProcessorAllowance::Holds() {
  if (wallMark_ == 0) Start(ProcessorAllowanceNs());  // a meter no evaluation started
  if (used_ >= allowance_) return false;
  const uint64_t wall = CoarseNanoseconds();
  const uint64_t sinceMark = wall - wallMark_;
  // The thread cannot have used more processor time than the wall clock ran
  // (give or take a coarse tick): until that could reach the allowance, or a
  // quarter of it before the thread's clock was first read, nothing else is
  // read.
  const uint64_t left = allowance_ - used_;
  const uint64_t beforeRead = threadMark_ == 0 ? left / 4 : left;
  if (sinceMark + CoarseTickNs() < beforeRead) return true;
  const uint64_t thread = ThreadProcessorNanoseconds();
  // Before the first read of the thread's clock the wall clock counts:
  // time off the processor then is counted as used.
  used_ += threadMark_ == 0 ? sinceMark : thread - threadMark_;
  threadMark_ = thread;
  wallMark_ = wall;
  return used_ < allowance_;
}

uint64_t ProcessorAllowance::Used() const {
  if (wallMark_ == 0) return 0;
  return used_ + (CoarseNanoseconds() - wallMark_);
}

bool WorkMeter::NextSlice(int32_t depthBudget) {
  if (reserve_ == 0) return CutShort();
  if (!ClockHolds()) return false;
  slice_ = std::min(reserve_, kStepsBetweenClockLooks) - 1;
  reserve_ -= slice_ + 1;
  if (depthBudget < lowestBudget_) lowestBudget_ = depthBudget;
  return true;
}

bool WorkMeter::ChargePastSlice(uint64_t steps) {
  const uint64_t left = slice_ + reserve_;
  if (steps >= left) {
    slice_ = 0;
    reserve_ = 0;
    return CutShort();
  }
  const uint64_t after = left - steps;
  slice_ = std::min(after, kStepsBetweenClockLooks);
  reserve_ = after - slice_;
  return ClockHolds();
}

std::size_t WorkMeter::KeyHash::operator()(const Key& key) const {
  const std::hash<const void*> address;
  std::size_t h = address(key.tree);
  h = h * 31 + address(key.record);
  h = h * 31 + address(key.root);
  return h * 31 + key.mode;
}

void MeteredEvaluation::TakeAllowance() {
  own_.Limit(budget_->Allowance());
  own_.clock_.Start(budget_->timeLeft_);
}

void MeteredEvaluation::Settle() {
  if (budget_ != nullptr) budget_->Spend(own_.StepsTaken(), own_.clock_.Used());
  if (own_.WasCutShort()) ++evaluations_cut_short;
}

SharedWorkBudget::SharedWorkBudget()
    : timeLeft_(ProcessorAllowanceNs()),
      shared_(bounds_detail::activeBudget ? bounds_detail::activeBudget : this) {
  bounds_detail::activeBudget = shared_;
}

SharedWorkBudget::~SharedWorkBudget() {
  if (shared_ == this) bounds_detail::activeBudget = nullptr;
}

uint64_t SharedWorkBudget::Allowance() const {
  return left_ == 0 || timeLeft_ == 0 ? 0 : std::min(kWorkBoundSteps, kStepsFreeOfBudget + left_);
}

void SharedWorkBudget::Spend(uint64_t steps, uint64_t nanoseconds) {
  taken_ += steps;
  const uint64_t drawn = steps > kStepsFreeOfBudget ? steps - kStepsFreeOfBudget : 0;
  left_ -= std::min(left_, drawn);
  timeLeft_ -= std::min(timeLeft_, nanoseconds);
}

void NoteSizeBoundMet() {
  if (WorkMeter* meter = ActiveMeter()) meter->SizeBoundMet();
}

void RefuseOversizedValue(Value& value) {
  value.AssignError();
  NoteSizeBoundMet();
}

SharedValueComputation::SharedValueComputation(WorkMeter& meter, const EvalContext& context,
                                               const ExprTree* tree)
    : meter_(&meter),
      key_{tree, context.currentRecord, context.rootRecord,
           (context.inlineOnReduce ? 1u : 0u) | (context.inScopeWalk ? 2u : 0u)},
      depthBudget_(context.depthBudget) {}

bool SharedValueComputation::Reuse(Value& value) const {
  if (meter_->kept_ == nullptr || meter_->kept_->empty()) return false;
  const auto found = meter_->kept_->find(key_);
  if (found == meter_->kept_->end()) return false;
  // Computed again here, the value would need as much depth and stack as it
  // did the first time; where that is not left, the computation goes ahead
  // and fails as it always did.
  const WorkMeter::Kept& kept = found->second;
  if (depthBudget_ - kept.depthNeeded < 2 ||
      !StackHasRoomBelow(static_cast<std::size_t>(kept.depthNeeded) * kStackPerDepthUnit)) {
    return false;
  }
  value.AssignFrom(kept.value);
  return true;
}

void SharedValueComputation::Begin() {
  stepsLeft_ = meter_->StepsLeft();
  unshareable_ = meter_->unshareable_;
  outerLowestBudget_ = meter_->lowestBudget_;
  meter_->lowestBudget_ = depthBudget_;
}

void SharedValueComputation::End(bool ok, const Value& value) {
  const int32_t lowestBudget = meter_->lowestBudget_;
  if (outerLowestBudget_ < lowestBudget) meter_->lowestBudget_ = outerLowestBudget_;
  if (!ok || stepsLeft_ - meter_->StepsLeft() < kStepsWorthSharing ||
      meter_->unshareable_ != unshareable_) {
    return;
  }
  if (meter_->kept_ == nullptr) {
    meter_->kept_ =
        std::make_unique<std::unordered_map<WorkMeter::Key, WorkMeter::Kept, WorkMeter::KeyHash>>();
  }
  meter_->kept_->insert_or_assign(key_, WorkMeter::Kept{value, depthBudget_ - lowestBudget});
}

}  // namespace jovalin
