// The leaf node: a constant value with an optional number factor.
//
// A literal holds one non-structural value (null, error, undefined, boolean,
// integer, real, relative time, absolute time, string); its number factor is
// the value's factor field and is non-zero only for integers and reals.
// Evaluation applies the factor, so 2K evaluates to the real 2048.0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "jovalin/expressions/exprtree.h"

namespace jovalin {

class Literal : public ExprTree {
 public:
  ~Literal() override;
  Jovalin* ScopeRecord() const override { return nullptr; }
  ExprTree* Clone() const override;
  Kind NodeKind() const override { return LiteralNode; }
  bool IsIdentical(const ExprTree& other) const override;
  void SetScope(Jovalin*) override {}
  bool DoComputeWithSig(EvalContext& ctx, Value& value, ExprTree*& sig) const override;
  bool DoCompute(EvalContext& ctx, Value& value) const override;
  bool DoReduce(EvalContext& ctx, Value& value, ExprTree*& residual, int* opKind) const override;

  // The held value with its factor (not applied).
  const Value& GetValue() const { return value_; }
  int32_t GetFactor() const { return value_.GetFactor(); }
  // The held value for in-place updates by the record's Put operations.
  Value& MutableValue() { return value_; }

  // A copy of the value; the factor is kept for integers and reals only.
  // Records and lists are refused (error 255).
  static Literal* FromValue(const Value& value, int32_t factor = Value::NoFactor);
  static Literal* UndefinedLiteral();
  // The given time, or now with the local zone offset at this moment.
  static Literal* FromAbsTime(std::optional<AbsTime> time = std::nullopt);
  // An error literal when the text does not parse.
  static Literal* AbsTimeFromText(std::string text);
  static Literal* RelTimeFromText(std::string text);
  // a - b whole seconds; a negative count stands for now.
  static Literal* RelTimeBetween(int64_t a, int64_t b);
  // A negative count stands for the local time of day now.
  static Literal* FromRelSeconds(int64_t secs);
  // The number read from the start of the text; undefined when none was read.
  static Literal* RealFromText(const std::string& text);

 private:
  Literal() = default;
  friend Literal* literal_from_bool(bool);
  friend Literal* literal_from_integer(int64_t);
  friend Literal* literal_from_real(double);
  friend Literal* literal_from_string(const char*, std::size_t);

  Value value_;
};

Literal* literal_from_bool(bool b);
Literal* literal_from_integer(int64_t i);
Literal* literal_from_real(double r);
Literal* literal_from_string(const char* s, std::size_t len);
inline Literal* literal_from_string(const std::string& s) {
  return literal_from_string(s.data(), s.size());
}

}  // namespace jovalin
