/*
 * Gathers the attribute names an expression depends on, split into those the record binds and
 * those it does not. The text and attribute-name entry points only obtain a tree, then hand it to
 * get_expr_references, which asks the record to walk it. Names are collected in local sets,
 * trimmed to their leading attribute, and merged into the caller's sets once the requested walks
 * have succeeded.
 */
#include "quarlo_utils/records/expressions/compat_jovalin_refs.h"

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "jovalin/text_forms/parser.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"

namespace quarlo {

namespace {

bool starts_with_no_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         jovalin::EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// The text from the start point up to the first '.' or '[' after it.
std::string trimmed(const std::string& name, bool external) {
  size_t start = 0;
  // The longer scopes are tested before the lone dot, since .left.Disk would otherwise start at 1
  // and come out as left. With external set, target.Memory[0] starts at 7 and ends at the bracket,
  // giving Memory; without it the result is target.
  if (external && starts_with_no_case(name, "target.")) {
    start = 7;
  } else if (external &&
             (starts_with_no_case(name, "other.") || starts_with_no_case(name, ".left."))) {
    start = 6;
  } else if (external && starts_with_no_case(name, ".right.")) {
    start = 7;
  } else if (!name.empty() && name[0] == '.') {
    start = 1;
  }
  const size_t end = name.find_first_of(".[", start);
  return name.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

void trim_reference_names(jovalin::NameSet& names, bool external) {
  // Names are rebuilt into a second set because trimming can make two of them equal: a.b and a.c
  // together leave one a.
  jovalin::NameSet result;
  for (const std::string& name : names) result.insert(trimmed(name, external));
  names.swap(result);
}

bool get_expr_references(const jovalin::ExprTree* tree, const jovalin::Jovalin* record,
                         jovalin::NameSet* internal, jovalin::NameSet* external) {
  if (tree == nullptr || record == nullptr) return false;
  jovalin::NameSet found_external;
  jovalin::NameSet found_internal;
  bool ok = true;
  if (external != nullptr) ok = record->CollectExternalRefs(tree, found_external, true);
  if (ok && internal != nullptr) ok = record->CollectInternalRefs(tree, found_internal, true);
  if (!ok) {
    dprintf(D_FULLDEBUG,
            "warning: failed to get all attribute references in Jovalin (perhaps caused by "
            "circular reference).\n");
    log_jovalin_record(static_cast<int>(D_FULLDEBUG), *record, true);
    dprintf(D_FULLDEBUG, "End of offending ad.\n");
    return false;
  }
  if (external != nullptr) {
    // Only the fresh names are trimmed; those already in the caller's set stay as they were.
    trim_reference_names(found_external, true);
    external->insert(found_external.begin(), found_external.end());
  }
  if (internal != nullptr) {
    trim_reference_names(found_internal, false);
    internal->insert(found_internal.begin(), found_internal.end());
  }
  return true;
}

bool get_expr_text_references(const char* text, const jovalin::Jovalin* record,
                              jovalin::NameSet* internal, jovalin::NameSet* external) {
  if (text == nullptr) return false;
  jovalin::JovalinParser parser;
  parser.SetOldSyntax(true);
  jovalin::ExprTree* parsed = nullptr;
  if (!parser.ParseExprTextInto(text, parsed, true)) {
    // A failed parse may still have left a partial tree, which is owned here.
    delete parsed;
    return false;
  }
  std::unique_ptr<jovalin::ExprTree> tree(parsed);
  return get_expr_references(tree.get(), record, internal, external);
}

bool get_attr_references(const char* name, const jovalin::Jovalin* record,
                         jovalin::NameSet* internal, jovalin::NameSet* external) {
  if (name == nullptr || record == nullptr) return false;
  const jovalin::ExprTree* tree = record->LookupExpr(name);
  if (tree == nullptr) return false;
  return get_expr_references(tree, record, internal, external);
}

}  // namespace quarlo
