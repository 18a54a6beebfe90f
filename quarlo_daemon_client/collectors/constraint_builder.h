// ConstraintBuilder: the Requirements expression of a collector query,
// built from wanted values per attribute category and free AND and OR
// expressions.
//
// Categories are string, integer or float attributes named by keyword tables
// that the builder borrows (they must outlive it). Within one category the
// wanted values are alternatives (||); the categories and the two custom
// groups must all hold (&&). String values are written as record-language
// string literals, so a quote or a backslash in a value stays part of the
// value.
//
// Results are QueryResult values (quarlo_query.h): 0 ok, 1 a category out of
// range, 2 no memory, 3 a constraint that does not parse.
#pragma once

#include <string>
#include <vector>

#include "jovalin/expressions/exprtree.h"

namespace quarlo {

class ConstraintBuilder {
 public:
  ConstraintBuilder() = default;
  // Copies keep lists of their own and share the keyword tables.
  ConstraintBuilder(const ConstraintBuilder&) = default;
  ConstraintBuilder& operator=(const ConstraintBuilder&) = default;

  // The count becomes n with one empty list per category; a count that is
  // not positive becomes 0 with result 1.
  int setStringCategories(int n);
  int setIntegerCategories(int n);
  int setFloatCategories(int n);

  void setStringKeywords(const char* const* table) { string_keywords_ = table; }
  void setIntegerKeywords(const char* const* table) { integer_keywords_ = table; }
  void setFloatKeywords(const char* const* table) { float_keywords_ = table; }

  int addString(int category, const char* text);
  int addInteger(int category, int value);
  int addFloat(int category, float value);
  int addAnd(const char* expression);
  int addOr(const char* expression);

  int clearString(int category);
  int clearInteger(int category);
  int clearFloat(int category);
  int clearAnd();
  int clearOr();
  void clearAll();

  // The requirement text; empty when nothing is constrained.
  int buildText(std::string& out) const;
  // The text parsed ("TRUE" for an empty one): 0 with tree set (the caller
  // owns it), or 3 with tree null. A string value that no literal of the
  // language can hold exactly (a line break, a backslash at its end) gives
  // 3 too, rather than a query that compares other bytes.
  int buildExpr(jovalin::ExprTree*& tree) const;

 private:
  std::vector<std::vector<std::string>> strings_;
  std::vector<std::vector<int>> integers_;
  std::vector<std::vector<float>> floats_;
  std::vector<std::string> and_list_;
  std::vector<std::string> or_list_;
  const char* const* string_keywords_ = nullptr;
  const char* const* integer_keywords_ = nullptr;
  const char* const* float_keywords_ = nullptr;
};

}  // namespace quarlo
