#include "jovalin/expressions/evaluation_bounds.h"

#include <algorithm>
#include <functional>

#include "jovalin/expressions/eval_context.h"
#include "jovalin/support/stack_room.h"

namespace jovalin {

namespace {
thread_local uint64_t evaluations_cut_short = 0;
}  // namespace

uint64_t EvaluationsCutShort() { return evaluations_cut_short; }

std::size_t WorkMeter::KeyHash::operator()(const Key& key) const {
  const std::hash<const void*> address;
  std::size_t h = address(key.tree);
  h = h * 31 + address(key.record);
  h = h * 31 + address(key.root);
  return h * 31 + key.mode;
}

void MeteredEvaluation::TakeAllowance() {
  own_.limit_ = budget_->Allowance();
  own_.left_ = own_.limit_;
}

void MeteredEvaluation::Settle() {
  if (budget_ != nullptr) budget_->Spend(own_.StepsTaken());
  if (own_.WasCutShort()) ++evaluations_cut_short;
}

SharedWorkBudget::SharedWorkBudget()
    : shared_(bounds_detail::activeBudget ? bounds_detail::activeBudget : this) {
  bounds_detail::activeBudget = shared_;
}

SharedWorkBudget::~SharedWorkBudget() {
  if (shared_ == this) bounds_detail::activeBudget = nullptr;
}

uint64_t SharedWorkBudget::Allowance() const {
  return left_ == 0 ? 0 : std::min(kWorkBoundSteps, kStepsFreeOfBudget + left_);
}

void SharedWorkBudget::Spend(uint64_t steps) {
  taken_ += steps;
  const uint64_t drawn = steps > kStepsFreeOfBudget ? steps - kStepsFreeOfBudget : 0;
  left_ -= std::min(left_, drawn);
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
  stepsLeft_ = meter_->left_;
  unshareable_ = meter_->unshareable_;
  outerLowestBudget_ = meter_->lowestBudget_;
  meter_->lowestBudget_ = depthBudget_;
}

void SharedValueComputation::End(bool ok, const Value& value) {
  const int32_t lowestBudget = meter_->lowestBudget_;
  if (outerLowestBudget_ < lowestBudget) meter_->lowestBudget_ = outerLowestBudget_;
  if (!ok || stepsLeft_ - meter_->left_ < kStepsWorthSharing ||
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
