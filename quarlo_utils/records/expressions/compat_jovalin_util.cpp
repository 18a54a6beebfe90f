/*
 * Turns old-syntax text into expression trees and back, and recognises or builds a few tree
 * shapes. The literal readers and the comparison matcher first go through strip_parens, which
 * opens a cached envelope and peels off parentheses, so that wrapped and bare forms look alike.
 * The job constraint matchers are layered on that comparison matcher. Trees from the parsing
 * functions and from combine_exprs belong to the caller, while the unwrapping functions hand back
 * nodes the caller does not own.
 */
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"

#include <cstring>
#include <memory>

#include "jovalin/expressions/attrrefs.h"
#include "jovalin/expressions/literal.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/text_forms/expr_cache.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"

namespace quarlo {

using jovalin::ExprTree;
using jovalin::Operation;
using jovalin::Value;

// ---- text and trees --------------------------------------------------------

int parse_expr_text(const char* text, ExprTree*& tree, int* error_pos) {
  // Cleared first so that a failure leaves tree null. Success is 0 here, unlike in the bool
  // functions, and the only position ever reported is 0.
  tree = nullptr;
  ExprTree* parsed = nullptr;
  if (text != nullptr) {
    jovalin::JovalinParser parser;
    parser.SetOldSyntax(true);
    if (parser.ParseExprTextInto(text, parsed, true) && parsed != nullptr) {
      tree = parsed;
      return 0;
    }
    delete parsed;
  }
  if (error_pos != nullptr) *error_pos = 0;
  return 1;
}

bool parse_attr_assignment(const char* text, std::string& name, ExprTree*& tree, int* error_pos) {
  const char* value = nullptr;
  // When the split fails, tree is not assigned at all, whereas a value that does not parse leaves
  // it null.
  if (!split_attr_assignment(text, name, &value)) {
    if (error_pos != nullptr) *error_pos = 0;
    return false;
  }
  return parse_expr_text(value, tree, error_pos) == 0;
}

const char* expr_to_text(const ExprTree* tree, std::string& out) {
  jovalin::JovalinUnParser unparser;
  unparser.SetOldSyntax(true, true);
  unparser.Unparse(out, tree);
  return out.c_str();
}

const char* value_to_text(const Value& value, std::string& out) {
  jovalin::JovalinUnParser unparser;
  unparser.SetOldSyntax(true, true);
  unparser.UnparseValue(out, value);
  return out.c_str();
}

const char* expr_to_text_buffer(const ExprTree* tree) {
  // Separate from the buffer of value_to_text_buffer, so one result of each can be held at once; a
  // second call to the same function replaces its text.
  static std::string buffer;
  buffer.clear();
  return expr_to_text(tree, buffer);
}

const char* value_to_text_buffer(const Value& value) {
  static std::string buffer;
  buffer.clear();
  return value_to_text(value, buffer);
}

void append_xml_list_header(std::string& out) {
  out += "<?xml version=\"1.0\"?>\n";
  out += "<!DOCTYPE jovalins SYSTEM \"jovalins.dtd\">\n";
  out += "<jovalins>\n";
}

void append_xml_list_footer(std::string& out) { out += "</jovalins>\n"; }

// ---- looking into trees ----------------------------------------------------

ExprTree* unwrap_envelope(const ExprTree* tree) {
  if (tree == nullptr) return nullptr;
  // Other nodes come back unchanged. The result is not const, yet an envelope's expression is
  // shared between records, so it must not be edited through this pointer.
  if (tree->NodeKind() == ExprTree::EnvelopeNode) {
    return jovalin::CachedExprEnvelope::Materialize(
        static_cast<const jovalin::CachedExprEnvelope&>(*tree));
  }
  return const_cast<ExprTree*>(tree);
}

ExprTree* strip_parens(const ExprTree* tree) {
  if (tree == nullptr) return nullptr;
  // An envelope with nothing inside is kept as the node itself, so a tree that is not null never
  // yields null.
  if (ExprTree* inner = unwrap_envelope(tree)) tree = inner;
  while (tree->NodeKind() == ExprTree::OperationNode) {
    Operation::OpKind kind;
    ExprTree *first, *second, *third;
    static_cast<const Operation*>(tree)->Decompose(kind, first, second, third);
    if (kind != Operation::ParenthesesOp || first == nullptr) break;
    tree = first;
  }
  return const_cast<ExprTree*>(tree);
}

bool literal_value_of(const ExprTree* tree, Value& out) {
  const ExprTree* node = strip_parens(tree);
  if (node == nullptr || node->NodeKind() != ExprTree::LiteralNode) return false;
  out = static_cast<const jovalin::Literal*>(node)->GetValue();
  out.SetFactor(Value::NoFactor);
  return true;
}

bool literal_bool_of(const ExprTree* tree, bool& out) {
  int64_t number = 0;
  if (!literal_int64_of(tree, number)) return false;
  out = number != 0;
  return true;
}

bool literal_real_of(const ExprTree* tree, double& out) {
  Value value;
  return literal_value_of(tree, value) && value.NumberAsReal(out);
}

bool literal_int64_of(const ExprTree* tree, int64_t& out) {
  Value value;
  return literal_value_of(tree, value) && value.NumberAsInt64(out);
}

bool literal_string_of(const ExprTree* tree, std::string& out) {
  Value value;
  return literal_value_of(tree, value) && value.IsStringValue(out);
}

bool literal_string_of_expr(const ExprTree* tree, const char*& out) {
  const ExprTree* node = strip_parens(tree);
  if (node == nullptr || node->NodeKind() != ExprTree::LiteralNode) return false;
  // No copy is made: out points at the characters the literal holds, so it must not be used after
  // the tree is gone.
  const std::string* text = static_cast<const jovalin::Literal*>(node)->GetValue().StringPtr();
  if (text == nullptr) return false;
  out = text->c_str();
  return true;
}

bool plain_attr_ref_name(const ExprTree* tree, std::string& name, bool* absolute) {
  if (tree == nullptr || tree->NodeKind() != ExprTree::AttrRefNode) return false;
  ExprTree* scope = nullptr;
  bool is_absolute = false;
  // name is filled in even when a scope makes the answer false, so it counts only after true. An
  // absolute .name with no scope still passes.
  static_cast<const jovalin::AttributeReference*>(tree)->Decompose(scope, name, is_absolute);
  if (absolute != nullptr) *absolute = is_absolute;
  return scope == nullptr;
}

bool attr_literal_comparison(const ExprTree* tree, Operation::OpKind& op, std::string& name,
                             Value& value) {
  const ExprTree* node = strip_parens(tree);
  if (node == nullptr || node->NodeKind() != ExprTree::OperationNode) return false;
  Operation::OpKind kind;
  ExprTree *left, *right, *third;
  static_cast<const Operation*>(node)->Decompose(kind, left, right, third);
  // This range test relies on the comparison operators standing together in OpKind, from
  // LessThanOp to IsntOp.
  if (kind < Operation::LessThanOp || kind > Operation::IsntOp) return false;
  left = strip_parens(left);
  right = strip_parens(right);
  // Either order matches: ClusterId == 5 and 5 == ClusterId both give the name ClusterId and the
  // value 5. A failed try may still have written to name or value, while op is set on success
  // alone.
  if (!(plain_attr_ref_name(left, name) && literal_value_of(right, value)) &&
      !(literal_value_of(left, value) && plain_attr_ref_name(right, name))) {
    return false;
  }
  op = kind;
  return true;
}

namespace {

// A comparison that states equality: name == value or name =?= value.
bool equality_comparison(const ExprTree* tree, std::string& name, Value& value) {
  Operation::OpKind op;
  return attr_literal_comparison(tree, op, name, value) &&
         (op == Operation::EqualOp || op == Operation::IsOp);
}

}  // namespace

bool cluster_proc_from_constraint(const ExprTree* tree, int32_t& cluster, int32_t& proc,
                                  bool& any_proc) {
  cluster = -1;
  proc = -1;
  any_proc = false;
  const ExprTree* node = strip_parens(tree);
  if (node == nullptr) return false;

  const bool is_and = node->NodeKind() == ExprTree::OperationNode &&
                      static_cast<const Operation*>(node)->GetOpKind() == Operation::LogicalAndOp;
  if (!is_and) {
    std::string name;
    Value value;
    int32_t c = 0;
    if (!equality_comparison(node, name, value) || !jovalin::EqualNoCase(name, "ClusterId") ||
        !value.NumberAsInt(c)) {
      return false;
    }
    // ClusterId == 12 alone gives cluster 12, proc -1 and any_proc false; the flag tells it from
    // an undefined ProcId.
    cluster = c;
    return true;
  }

  Operation::OpKind kind;
  ExprTree *first, *second, *third;
  static_cast<const Operation*>(node)->Decompose(kind, first, second, third);
  std::string name1, name2;
  Value value1, value2;
  if (!equality_comparison(first, name1, value1) || !equality_comparison(second, name2, value2)) {
    return false;
  }
  int32_t c = 0;
  const Value* proc_value = nullptr;
  if (jovalin::EqualNoCase(name1, "ClusterId") && value1.NumberAsInt(c) &&
      jovalin::EqualNoCase(name2, "ProcId")) {
    proc_value = &value2;
  } else if (jovalin::EqualNoCase(name1, "ProcId") && jovalin::EqualNoCase(name2, "ClusterId") &&
             value2.NumberAsInt(c)) {
    proc_value = &value1;
  } else {
    return false;
  }
  int32_t p = -1;
  // ClusterId == 12 && ProcId =?= undefined asks for any proc: proc stays -1 and any_proc is true.
  // ProcId == 3 gives proc 3 instead.
  const bool any = proc_value->IsUndefinedValue();
  if (!any && !proc_value->NumberAsInt(p)) return false;
  cluster = c;
  proc = p;
  any_proc = any;
  return true;
}

bool cluster_proc_from_plexum_constraint(const ExprTree* tree, int32_t& cluster, int32_t& proc,
                                         bool& any_proc, bool& plexum) {
  cluster = -1;
  proc = -1;
  any_proc = false;
  plexum = false;
  const ExprTree* node = strip_parens(tree);
  if (node == nullptr) return false;

  int32_t plexum_id = -1;
  if (node->NodeKind() == ExprTree::OperationNode &&
      static_cast<const Operation*>(node)->GetOpKind() == Operation::LogicalOrOp) {
    Operation::OpKind kind;
    ExprTree *left, *right, *third;
    static_cast<const Operation*>(node)->Decompose(kind, left, right, third);
    std::string name;
    Value value;
    // The PlexumJobId test is accepted only on the right of the ||. ClusterId == 12 || PlexumJobId
    // == 12 passes, and the left side may also carry a ProcId.
    if (!equality_comparison(right, name, value) || !jovalin::EqualNoCase(name, "PlexumJobId") ||
        !value.NumberAsInt(plexum_id)) {
      return false;
    }
    plexum = true;
    node = left;
  }
  if (!cluster_proc_from_constraint(node, cluster, proc, any_proc)) return false;
  // Both ids must agree: ClusterId == 7 || PlexumJobId == 8 is refused although cluster already
  // holds 7 and plexum is true, so the outputs count only after true.
  return !plexum || cluster == plexum_id;
}

namespace {

// The precedence level of an operation that is not a parenthesis node, or
// -1 for any other tree.
int operation_level(const ExprTree* tree) {
  if (tree == nullptr || tree->NodeKind() != ExprTree::OperationNode) return -1;
  const Operation::OpKind kind = static_cast<const Operation*>(tree)->GetOpKind();
  // Parentheses already keep their content together, so they report -1 like a leaf and are not
  // wrapped again.
  if (kind == Operation::ParenthesesOp) return -1;
  return Operation::PrecedenceOf(kind);
}

// Wraps the tree (taken over) in parentheses; null, with the tree deleted,
// when the node cannot be made.
ExprTree* parenthesised(ExprTree* tree) {
  ExprTree* wrapped = Operation::Create(Operation::ParenthesesOp, tree);
  if (wrapped == nullptr) delete tree;
  return wrapped;
}

// A copy of an operand for combine_exprs: null for an absent one; wrapped
// when its level is below the operator's, or equal on the right, where the
// operator's left grouping would otherwise read it apart.
bool operand_copy(const ExprTree* tree, int kind, bool right, ExprTree*& out) {
  out = nullptr;
  if (tree == nullptr) return true;
  const ExprTree* operand = unwrap_envelope(tree);
  if (operand == nullptr) return true;  // an envelope that stands for nothing
  ExprTree* copy = operand->Clone();
  if (copy == nullptr) return false;
  const int level = operation_level(copy);
  const int needed = Operation::PrecedenceOf(kind);
  // Level -1 must be ruled out first, or a leaf would be wrapped too. With subtraction, a right
  // operand b - c becomes (b - c), since a - b - c would group as (a - b) - c; the same operand on
  // the left stays bare.
  if (level >= 0 && (level < needed || (right && level == needed))) {
    copy = parenthesised(copy);
    if (copy == nullptr) return false;
  }
  out = copy;
  return true;
}

// Binary operators take both operands; unary ones and parentheses only the
// left. Anything else would make a node the library cannot use.
bool combinable(int kind, bool has_right) {
  switch (kind) {
    case Operation::UnaryPlusOp:
    case Operation::UnaryMinusOp:
    case Operation::LogicalNotOp:
    case Operation::BitwiseNotOp:
    case Operation::ParenthesesOp: return !has_right;
    case Operation::NoOp:
    case Operation::TernaryOp: return false;
    // kind is a plain int, so values outside the enum are refused too; the test relies on NoOp and
    // TernaryOp bounding the usable kinds.
    default: return kind > Operation::NoOp && kind < Operation::TernaryOp;
  }
}

}  // namespace

ExprTree* wrap_for_precedence(ExprTree* tree, int kind) {
  if (tree == nullptr) return nullptr;
  // The tree is taken over: the result is the same node, a new parenthesis node around it, or null
  // with the tree deleted. An equal level stays bare here, unlike on the right side in
  // operand_copy.
  const int level = operation_level(tree);
  if (level < 0 || level >= Operation::PrecedenceOf(kind)) return tree;
  return parenthesised(tree);
}

ExprTree* combine_exprs(int kind, const ExprTree* left, const ExprTree* right) {
  // left and right are cloned and stay the caller's. For LogicalAndOp, a || b on the left and c on
  // the right give (a || b) && c.
  if (!combinable(kind, right != nullptr)) return nullptr;
  ExprTree* left_copy = nullptr;
  ExprTree* right_copy = nullptr;
  if (!operand_copy(left, kind, false, left_copy)) return nullptr;
  if (!operand_copy(right, kind, true, right_copy)) {
    delete left_copy;
    return nullptr;
  }
  ExprTree* combined =
      Operation::Create(static_cast<Operation::OpKind>(kind), left_copy, right_copy, nullptr);
  if (combined == nullptr) {
    delete left_copy;
    delete right_copy;
  }
  return combined;
}

}  // namespace quarlo
