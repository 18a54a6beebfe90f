/*
 * Walks expression trees recursively to report or rewrite the attribute references in them.
 * visit_attr_refs sends each reference it reaches to a callback, and the collectors are callbacks
 * that fill the sets named in a CollectInto passed as data. rename_attr_refs follows a similar
 * path but edits nodes in place. Both step into records held by literals; they differ at cached
 * envelopes, which the visit opens and the rename leaves closed.
 */
#include "quarlo_utils/records/expressions/compat_jovalin_refwalk.h"

#include <memory>
#include <vector>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/fnCall.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/operations.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"

namespace quarlo {

using jovalin::ExprTree;

namespace {

// The children of an operation, call, record or list, in walk order.
std::vector<ExprTree*> children_of(const ExprTree& node) {
  std::vector<ExprTree*> children;
  switch (node.NodeKind()) {
    case ExprTree::OperationNode: {
      jovalin::Operation::OpKind kind;
      ExprTree* operands[3];
      static_cast<const jovalin::Operation&>(node).Decompose(kind, operands[0], operands[1],
                                                             operands[2]);
      for (ExprTree* operand : operands) {
        if (operand != nullptr) children.push_back(operand);
      }
      break;
    }
    case ExprTree::FunctionCallNode: {
      std::string name;
      // The function's name is dropped: it is no attribute, so just the arguments are walked.
      static_cast<const jovalin::FunctionCall&>(node).Decompose(name, children);
      break;
    }
    case ExprTree::RecordNode: {
      jovalin::Jovalin::AttrList attrs;
      static_cast<const jovalin::Jovalin&>(node).CollectAttrs(attrs);
      // Only the bound expressions are walked; the names the record itself defines are not
      // references.
      for (const auto& attr : attrs) children.push_back(attr.second);
      break;
    }
    case ExprTree::ExprListNode:
      static_cast<const jovalin::ExprList&>(node).CollectItems(children);
      break;
    default: break;
  }
  return children;
}

// The record a literal's value holds, or null.
jovalin::Jovalin* record_of_literal(const ExprTree& node) {
  jovalin::Jovalin* record = nullptr;
  const jovalin::Value& value = static_cast<const jovalin::Literal&>(node).GetValue();
  if (value.GetType() != jovalin::Value::RecordValue &&
      value.GetType() != jovalin::Value::SharedRecordValue) {
    return nullptr;
  }
  return value.IsRecordValue(record) ? record : nullptr;
}

// What a collector callback needs, passed through the walk's untyped data pointer. collect_name
// uses names and scopes, collect_scoped_name uses names and wanted_scope, and each leaves the
// remaining pointer unread, so that one may be null.
struct CollectInto {
  jovalin::NameSet* names;
  jovalin::NameSet* scopes;
  const std::string* wanted_scope;
};

int collect_name(void* data, const std::string& name, const std::string& scope, bool) {
  auto* into = static_cast<CollectInto*>(data);
  if (!name.empty()) into->names->insert(name);
  if (!scope.empty()) into->scopes->insert(scope);
  return 1;
}

int collect_scoped_name(void* data, const std::string& name, const std::string& scope, bool) {
  auto* into = static_cast<CollectInto*>(data);
  // A reference that does not match is still counted: for target.A + B and the scope target, out
  // gains A and the sum is 2.
  if (jovalin::EqualNoCase(scope, *into->wanted_scope)) into->names->insert(name);
  return 1;
}

}  // namespace

int visit_attr_refs(const ExprTree* tree, AttrRefCallback callback, void* data) {
  if (tree == nullptr) return 0;
  switch (tree->NodeKind()) {
    case ExprTree::LiteralNode: {
      jovalin::Jovalin* record = record_of_literal(*tree);
      return record != nullptr ? visit_attr_refs(record, callback, data) : 0;
    }
    case ExprTree::AttrRefNode: {
      ExprTree* scope_expr = nullptr;
      std::string name;
      bool absolute = false;
      static_cast<const jovalin::AttributeReference*>(tree)->Decompose(scope_expr, name, absolute);
      std::string scope;
      // The scope of a.b is passed along with b and not visited again as a reference of its own,
      // so a.b makes one call.
      if (scope_expr == nullptr || plain_attr_ref_name(scope_expr, scope)) {
        return callback(data, name, scope_expr == nullptr ? std::string() : scope, absolute);
      }
      // For a.b.c the scope a.b is not plain, so the walk goes on into it and reports b with scope
      // a; c goes unreported.
      return visit_attr_refs(scope_expr, callback, data);
    }
    case ExprTree::EnvelopeNode: {
      const ExprTree* shared = unwrap_envelope(tree);
      return shared != nullptr ? visit_attr_refs(shared, callback, data) : 0;
    }
    default: {
      int sum = 0;
      for (const ExprTree* child : children_of(*tree))
        sum += visit_attr_refs(child, callback, data);
      return sum;
    }
  }
}

int collect_attr_refs(const ExprTree* tree, jovalin::NameSet& names, jovalin::NameSet* scopes) {
  // Names are merged in the set but counted each time, so A + A gives one name and returns 2.
  CollectInto into{&names, scopes != nullptr ? scopes : &names, nullptr};
  return visit_attr_refs(tree, collect_name, &into);
}

int collect_scoped_attr_refs(const ExprTree* tree, jovalin::NameSet& out,
                             const std::string& scope) {
  CollectInto into{&out, nullptr, &scope};
  return visit_attr_refs(tree, collect_scoped_name, &into);
}

bool collect_attr_refs_of_text(const char* text, jovalin::NameSet* names,
                               jovalin::NameSet* scopes) {
  if (text == nullptr || *text == '\0') return false;
  ExprTree* parsed = nullptr;
  if (parse_expr_text(text, parsed) != 0) return false;
  std::unique_ptr<ExprTree> tree(parsed);
  if (names != nullptr) collect_attr_refs(tree.get(), *names, scopes);
  return true;
}

int rename_attr_refs(ExprTree* tree, const AttrRenameMap& renames) {
  if (tree == nullptr) return 0;
  switch (tree->NodeKind()) {
    case ExprTree::LiteralNode: {
      jovalin::Jovalin* record = record_of_literal(*tree);
      return record != nullptr ? rename_attr_refs(record, renames) : 0;
    }
    case ExprTree::AttrRefNode: {
      auto* ref = static_cast<jovalin::AttributeReference*>(tree);
      ExprTree* scope_expr = nullptr;
      std::string name;
      bool absolute = false;
      ref->Decompose(scope_expr, name, absolute);
      if (scope_expr == nullptr) {
        const auto found = renames.find(name);
        // An empty new name applies to scopes alone, so a bare reference of that name is kept.
        if (found == renames.end() || found->second.empty()) return 0;
        ref->SetParts(nullptr, found->second, absolute);
        return 1;
      }
      std::string scope;
      if (!plain_attr_ref_name(scope_expr, scope)) return rename_attr_refs(scope_expr, renames);
      const auto found = renames.find(scope);
      if (found == renames.end()) return 0;
      // The scope is itself a bare reference, so the recursive call finds the same entry and
      // renames it: with a mapped to z, a.x becomes z.x. The x is not looked up.
      if (!found->second.empty()) return rename_attr_refs(scope_expr, renames);
      // With a mapped to an empty name, a.x becomes x, which is not looked up in turn.
      ref->SetParts(nullptr, name, absolute);  // deletes the scope expression
      return 1;
    }
    case ExprTree::EnvelopeNode: return 0;
    default: {
      int sum = 0;
      for (ExprTree* child : children_of(*tree)) sum += rename_attr_refs(child, renames);
      return sum;
    }
  }
}

}  // namespace quarlo
