// Small builders for expression trees in tests, until trees can be read from
// text. Every builder returns a new tree that the caller owns.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/expressions/unparse.h"

namespace quarlo_test {

using jovalin::ExprTree;
using jovalin::Operation;

inline ExprTree* Int(int64_t i) { return jovalin::literal_from_integer(i); }
inline ExprTree* Real(double r) { return jovalin::literal_from_real(r); }
inline ExprTree* Bool(bool b) { return jovalin::literal_from_bool(b); }
inline ExprTree* Str(const std::string& s) { return jovalin::literal_from_string(s); }
inline ExprTree* Undef() { return jovalin::Literal::UndefinedLiteral(); }
inline ExprTree* Err() {
  jovalin::Value error;
  error.AssignError();
  return jovalin::Literal::FromValue(error);
}

// x, .x and scope.x
inline ExprTree* Ref(const std::string& name) {
  return new jovalin::AttributeReference(nullptr, name, false);
}
inline ExprTree* AbsRef(const std::string& name) {
  return new jovalin::AttributeReference(nullptr, name, true);
}
inline ExprTree* Sel(ExprTree* scope, const std::string& name) {
  return new jovalin::AttributeReference(scope, name, false);
}

inline ExprTree* Op(Operation::OpKind kind, ExprTree* a, ExprTree* b = nullptr,
                    ExprTree* c = nullptr) {
  return Operation::Create(kind, a, b, c);
}

inline jovalin::ExprList* List(std::initializer_list<ExprTree*> items) {
  return new jovalin::ExprList(jovalin::ExprList::Items(items));
}

// A record binding each name to its tree.
inline jovalin::Jovalin* Rec(std::initializer_list<std::pair<const char*, ExprTree*>> attrs) {
  auto* record = new jovalin::Jovalin;
  for (const auto& attr : attrs) record->InsertExpr(attr.first, attr.second);
  return record;
}

// The tree in the classic text form, new syntax.
inline std::string Text(const ExprTree* tree) {
  std::string text;
  jovalin::JovalinUnParser().Unparse(text, tree);
  return text;
}

// The attribute evaluated in the record; a failed evaluation fails the test.
inline jovalin::Value Attr(const jovalin::Jovalin& record, const std::string& name) {
  jovalin::Value value;
  EXPECT_TRUE(record.ComputeAttr(name, value)) << name;
  return value;
}

}  // namespace quarlo_test
