// Feeds arbitrary text to the expression helpers of the record layer: the
// text is parsed as one old-syntax expression and then looked into by every
// reader (envelope and parentheses, literal values, plain references,
// attribute-literal comparisons, cluster and proc constraints), joined with
// itself under several operators (the join must print as text that reads
// back to the same tree), walked for its references and renamed. The raw
// bytes also go through the escape conversion and the string quoting.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/exprlist.h"
#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/support/case_blind_names.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/values/value.h"
#include "quarlo_utils/records/expressions/compat_jovalin_escapes.h"
#include "quarlo_utils/records/expressions/compat_jovalin_refwalk.h"
#include "quarlo_utils/records/expressions/compat_jovalin_util.h"

using namespace quarlo;
using jovalin::ExprTree;

namespace {

void LookInto(const ExprTree* tree) {
  strip_parens(tree);
  jovalin::Value value;
  literal_value_of(tree, value);
  bool b;
  double r;
  int64_t i;
  std::string s;
  const char* chars;
  literal_bool_of(tree, b);
  literal_real_of(tree, r);
  literal_int64_of(tree, i);
  literal_string_of(tree, s);
  literal_string_of_expr(tree, chars);
  plain_attr_ref_name(tree, s);
  jovalin::Operation::OpKind op;
  attr_literal_comparison(tree, op, s, value);
  int32_t cluster, proc;
  bool any, plexum;
  cluster_proc_from_constraint(tree, cluster, proc, any);
  cluster_proc_from_plexum_constraint(tree, cluster, proc, any, plexum);
  expr_to_text_buffer(tree);
}

// Whether the tree's printed text reads back to the same tree also with more
// text after it (as the first item of a list). Some trees cannot: an
// old-syntax string that ends in a backslash closes only at the end of the
// text. The language's own round trip is checked by its own fuzz target.
bool ReadsBackInContext(const ExprTree* tree) {
  std::string text = "{";
  expr_to_text(tree, text);
  text += ", 1}";
  ExprTree* parsed = nullptr;
  if (parse_expr_text(text.c_str(), parsed) != 0) return false;
  std::unique_ptr<ExprTree> list(parsed);
  if (list->NodeKind() != ExprTree::ExprListNode) return false;
  std::vector<ExprTree*> items;
  static_cast<const jovalin::ExprList*>(list.get())->CollectItems(items);
  return items.size() == 2 && items[0]->IsIdentical(*tree);
}

// A join of a tree that reads back must read back too: the parentheses it
// adds are the ones the operator's precedence needs.
void JoinAndReadBack(const ExprTree* tree, int kind) {
  if (!ReadsBackInContext(tree)) return;
  std::unique_ptr<ExprTree> joined(combine_exprs(kind, tree, tree));
  if (!joined) return;
  std::string text;
  expr_to_text(joined.get(), text);
  ExprTree* parsed = nullptr;
  if (parse_expr_text(text.c_str(), parsed) != 0) return;  // too tall to read back
  std::unique_ptr<ExprTree> again(parsed);
  if (!again->IsIdentical(*joined)) abort();
}

void Walk(ExprTree* tree) {
  jovalin::NameSet names, scopes, scoped;
  collect_attr_refs(tree, names, &scopes);
  collect_attr_refs(tree, names, nullptr);
  for (const std::string& scope : scopes) collect_scoped_attr_refs(tree, scoped, scope);
  AttrRenameMap renames;
  for (const std::string& name : names) renames[name] = name + "_r";
  for (const std::string& scope : scopes) renames[scope] = "";
  rename_attr_refs(tree, renames);
  LookInto(tree);
}

// The old syntax cannot carry every text (a trailing backslash escapes the
// closing quote), so the quoted text is only read, not compared.
void Convert(const std::string& raw) {
  // The bytes up to the first NUL are the C text the helpers see.
  const char* text = raw.c_str();
  std::string converted;
  convert_old_escapes_to_new(text, converted);
  std::string quoted;
  quote_string_literal(text, quoted);
  ExprTree* parsed = nullptr;
  if (parse_expr_text(quoted.c_str(), parsed) == 0) LookInto(parsed);
  delete parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  Convert(raw);
  collect_attr_refs_of_text(raw.c_str(), nullptr, nullptr);

  ExprTree* parsed = nullptr;
  if (parse_expr_text(raw.c_str(), parsed) != 0) return 0;
  std::unique_ptr<ExprTree> tree(parsed);
  LookInto(tree.get());
  for (int kind : {jovalin::Operation::LogicalAndOp, jovalin::Operation::SubtractionOp,
                   jovalin::Operation::EqualOp, jovalin::Operation::MultiplicationOp}) {
    JoinAndReadBack(tree.get(), kind);
  }
  Walk(tree.get());
  return 0;
}
