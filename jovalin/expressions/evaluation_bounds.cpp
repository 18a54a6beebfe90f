#include "jovalin/expressions/evaluation_bounds.h"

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

MeteredEvaluation::MeteredEvaluation() : outermost_(bounds_detail::activeMeter == nullptr) {
  if (outermost_) bounds_detail::activeMeter = &own_;
}

MeteredEvaluation::~MeteredEvaluation() {
  if (!outermost_) return;
  bounds_detail::activeMeter = nullptr;
  if (own_.WasCutShort()) ++evaluations_cut_short;
}

void NoteSizeBoundMet() {
  if (WorkMeter* meter = ActiveMeter()) meter->SizeBoundMet();
}

void RefuseOversizedValue(Value& value) {
  value.AssignError();
  NoteSizeBoundMet();
}

namespace {

// The meter whose kept values serve this computation, or null where none
// may: a trace writes a line for every step, and a short evaluation is not
// worth the bookkeeping.
WorkMeter* Sharing(const EvalContext& context) {
  WorkMeter* meter = ActiveMeter();
  if (meter == nullptr || context.traceOn || meter->StepsTaken() < kStepsWorthSharing) {
    return nullptr;
  }
  return meter;
}

}  // namespace

SharedValueComputation::SharedValueComputation(const EvalContext& context, const ExprTree* tree)
    : meter_(Sharing(context)),
      key_{tree, context.currentRecord, context.rootRecord,
           (context.inlineOnReduce ? 1u : 0u) | (context.inScopeWalk ? 2u : 0u)},
      depthBudget_(context.depthBudget) {}

bool SharedValueComputation::Reuse(Value& value) const {
  if (meter_ == nullptr || meter_->kept_.empty()) return false;
  const auto found = meter_->kept_.find(key_);
  if (found == meter_->kept_.end()) return false;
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
  if (meter_ == nullptr) return;
  stepsLeft_ = meter_->left_;
  unshareable_ = meter_->unshareable_;
  outerLowestBudget_ = meter_->lowestBudget_;
  meter_->lowestBudget_ = depthBudget_;
}

void SharedValueComputation::End(bool ok, const Value& value) {
  if (meter_ == nullptr) return;
  const int32_t lowestBudget = meter_->lowestBudget_;
  if (outerLowestBudget_ < lowestBudget) meter_->lowestBudget_ = outerLowestBudget_;
  if (!ok || stepsLeft_ - meter_->left_ < kStepsWorthSharing ||
      meter_->unshareable_ != unshareable_) {
    return;
  }
  meter_->kept_.insert_or_assign(key_, WorkMeter::Kept{value, depthBudget_ - lowestBudget});
}

}  // namespace jovalin
