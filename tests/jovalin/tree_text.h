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

#include "jovalin/exprtree.h"
#include "jovalin/jovalin.h"
#include "jovalin/node_hooks.h"
#include "jovalin/unparse.h"

namespace jovalin {

inline const char* OperatorSymbol(int kind) {
  static const char* const symbols[] = {"none", "<",  "<=", "!=", "==", ">=", ">",  "is", "isnt", "+u",
                                        "-u",   "+",  "-",  "*",  "/",  "%",  "!u", "||", "&&",   "~u",
                                        "|",    "^",  "&",  "<<", ">>", ">>>", "()", "[]", "?:"};
  return kind >= 0 && kind <= 28 ? symbols[kind] : "?";
}

inline std::string TreeStructure(const ExprTree* tree) {
  if (!tree) return "_";
  const NodeHooks& hooks = Hooks();
  switch (tree->NodeKind()) {
    case ExprTree::AttrRefNode: {
      AttrRefParts parts;
      hooks.attrRef.decompose(*tree, parts);
      if (parts.scope) return "(. " + TreeStructure(parts.scope) + " " + parts.name + ")";
      return (parts.absolute ? "." : "") + parts.name;
    }
    case ExprTree::OperationNode: {
      OperationParts parts;
      hooks.operation.decompose(*tree, parts);
      std::string out = std::string("(") + OperatorSymbol(parts.kind);
      int arity = parts.kind == 28 ? 3 : (parts.operands[1] ? 2 : 1);
      for (int i = 0; i < arity; ++i) out += " " + TreeStructure(parts.operands[i]);
      return out + ")";
    }
    case ExprTree::FunctionCallNode: {
      CallParts parts;
      hooks.call.decompose(*tree, parts);
      std::string out = "(call " + parts.name;
      for (const ExprTree* arg : parts.args) out += " " + TreeStructure(arg);
      return out + ")";
    }
    case ExprTree::ExprListNode: {
      std::vector<ExprTree*> items;
      hooks.list.collectItems(*tree, items);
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
