// The one walk over expression nodes that the classic, XML and JSON writers
// share. A null tree writes "<error:null expr>" over the whole buffer, an
// envelope is opened and its expression walked, and a node of unknown kind
// empties the buffer (error 262). Every other node is taken apart once and
// handed to the writer:
//
//   WriteLiteral(const Value&, int32_t factor)
//   WriteRecord(const Jovalin::AttrList&)  WriteList(const std::vector<ExprTree*>&)
//
// and, for attribute references, operations and calls, either
//
//   WriteAttrRef(const ExprTree* scope, const std::string& name, bool absolute)
//   WriteOperation(int kind, const ExprTree*, const ExprTree*, const ExprTree*)
//   WriteCall(const std::string& name, const std::vector<ExprTree*>& args)
//
// or, for a writer that keeps them as classic text, WriteExpression(const
// ExprTree*) for all three.
#pragma once

#include <string>
#include <vector>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/errors.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/expr_cache.h"

namespace jovalin {

template <class Writer>
void SwitchOnNode(std::string& buffer, const ExprTree* tree, Writer& writer) {
  constexpr bool kExpressionsAsText = requires(Writer & w, const ExprTree* t) {
    w.WriteExpression(t);
  };
  for (;;) {
    if (!tree) {
      buffer = kNullExpr;
      return;
    }
    switch (tree->NodeKind()) {
      case ExprTree::LiteralNode: {
        // The literal's value is passed as it stands: writing never changes it.
        const Literal* literal = static_cast<const Literal*>(tree);
        writer.WriteLiteral(literal->GetValue(), literal->GetFactor());
        return;
      }
      case ExprTree::RecordNode: {
        Jovalin::AttrList attrs;
        static_cast<const Jovalin*>(tree)->CollectAttrs(attrs);
        writer.WriteRecord(attrs);
        return;
      }
      case ExprTree::ExprListNode: {
        std::vector<ExprTree*> items;
        static_cast<const ExprList*>(tree)->CollectItems(items);
        writer.WriteList(items);
        return;
      }
      case ExprTree::EnvelopeNode:
        tree = CachedExprEnvelope::Materialize(static_cast<const CachedExprEnvelope&>(*tree));
        continue;
      case ExprTree::AttrRefNode: {
        if constexpr (kExpressionsAsText) {
          writer.WriteExpression(tree);
        } else {
          const AttributeReference* ref = static_cast<const AttributeReference*>(tree);
          writer.WriteAttrRef(ref->Scope(), ref->Name(), ref->IsAbsolute());
        }
        return;
      }
      case ExprTree::OperationNode: {
        if constexpr (kExpressionsAsText) {
          writer.WriteExpression(tree);
        } else {
          Operation::OpKind kind;
          ExprTree* operands[3];
          static_cast<const Operation*>(tree)->Decompose(kind, operands[0], operands[1],
                                                         operands[2]);
          writer.WriteOperation(kind, operands[0], operands[1], operands[2]);
        }
        return;
      }
      case ExprTree::FunctionCallNode: {
        if constexpr (kExpressionsAsText) {
          writer.WriteExpression(tree);
        } else {
          std::string name;
          std::vector<ExprTree*> args;
          static_cast<const FunctionCall*>(tree)->Decompose(name, args);
          writer.WriteCall(name, args);
        }
        return;
      }
    }
    buffer.clear();
    RecordError(ERR_BAD_EXPRESSION, "unknown expression type");
    return;
  }
}

}  // namespace jovalin
