// Test helper: the shape of an expression tree as prefix text, so that tests
// can state which operand belongs to which operator. Operators appear as
// "(op operand ...)" with "-u" and the like for the unary kinds, "()" for
// parentheses, "[]" for subscripts, "?:" for the conditional ("_" for its
// absent middle) and "." for selections; records list their attributes
// sorted by name; leaves are written by the classic writer.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/expressions/unparse.h"

namespace jovalin {

inline const char* OperatorSymbol(int kind) {
  static const char* const symbols[] = {
      "none", "<",  "<=", "!=", "==", ">=", ">", "is", "isnt", "+u", "-u",  "+",  "-",  "*", "/",
      "%",    "!u", "||", "&&", "~u", "|",  "^", "&",  "<<",   ">>", ">>>", "()", "[]", "?:"};
  return kind >= 0 && kind <= 28 ? symbols[kind] : "?";
}

inline std::string TreeStructure(const ExprTree* tree) {
  if (!tree) return "_";
  switch (tree->NodeKind()) {
    case ExprTree::AttrRefNode: {
      ExprTree* scope = nullptr;
      std::string name;
      bool absolute = false;
      static_cast<const AttributeReference*>(tree)->Decompose(scope, name, absolute);
      if (scope) return "(. " + TreeStructure(scope) + " " + name + ")";
      return (absolute ? "." : "") + name;
    }
    case ExprTree::OperationNode: {
      Operation::OpKind kind;
      ExprTree* operands[3];
      static_cast<const Operation*>(tree)->Decompose(kind, operands[0], operands[1], operands[2]);
      std::string out = std::string("(") + OperatorSymbol(kind);
      int arity = kind == 28 ? 3 : (operands[1] ? 2 : 1);
      for (int i = 0; i < arity; ++i) out += " " + TreeStructure(operands[i]);
      return out + ")";
    }
    case ExprTree::FunctionCallNode: {
      std::string name;
      std::vector<ExprTree*> args;
      static_cast<const FunctionCall*>(tree)->Decompose(name, args);
      std::string out = "(call " + name;
      for (const ExprTree* arg : args) out += " " + TreeStructure(arg);
      return out + ")";
    }
    case ExprTree::ExprListNode: {
      std::vector<ExprTree*> items;
      static_cast<const ExprList*>(tree)->CollectItems(items);
      std::string out = "{";
      for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + TreeStructure(items[i]);
      return out + "}";
    }
    case ExprTree::RecordNode: {
      Jovalin* record = nullptr;
      tree->AsJovalin(&record);
      Jovalin::AttrList attrs;
      record->CollectAttrs(attrs);
      std::sort(attrs.begin(), attrs.end());
      std::string out = "[";
      for (size_t i = 0; i < attrs.size(); ++i) {
        out += (i ? " " : "") + attrs[i].first + "=" + TreeStructure(attrs[i].second);
      }
      return out + "]";
    }
    default: {
      std::string out;
      JovalinUnParser().Unparse(out, tree);
      return out;
    }
  }
}

}  // namespace jovalin
