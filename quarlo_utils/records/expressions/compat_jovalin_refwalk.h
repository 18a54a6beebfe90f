// Walking the attribute references inside an expression tree: a visit that
// hands each reference to a callback, collectors of the names referred to,
// and a rewrite that renames references or drops their scope.
//
// A reference is an attribute name, optionally reached through a scope
// (scope.name) and optionally absolute (.name). A reference whose scope is
// itself scoped (a.b.c) is reported as what its scope expression holds.
#pragma once

#include <map>
#include <string>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/support/case_blind_names.h"

namespace quarlo {

// Old name to new name, names compared without regard to case. An empty new
// name drops a scope of that name.
using AttrRenameMap = std::map<std::string, std::string, jovalin::NoCaseLess>;

// Called for each reference with the caller's data, the attribute name, the
// scope name ("" without a scope) and the absolute flag; the walk adds up
// what it returns.
using AttrRefCallback = int (*)(void* data, const std::string& name, const std::string& scope,
                                bool absolute);

// The sum of the callback's results over the references reached; 0 for no tree.
int visit_attr_refs(const jovalin::ExprTree* tree, AttrRefCallback callback, void* data);

// Puts every non-empty attribute name into names and every non-empty scope
// name into scopes (into names when scopes is null); the number of
// references reached.
int collect_attr_refs(const jovalin::ExprTree* tree, jovalin::NameSet& names,
                      jovalin::NameSet* scopes);
// Puts into out the names of the references whose scope is `scope` (any
// case); the number of references reached.
int collect_scoped_attr_refs(const jovalin::ExprTree* tree, jovalin::NameSet& out,
                             const std::string& scope);
// Parses the old-syntax text and, when names is given, collects its
// references; false (no set touched) for no text, an empty one or one that
// does not parse.
bool collect_attr_refs_of_text(const char* text, jovalin::NameSet* names, jovalin::NameSet* scopes);

// Renames references in place as the map says; the number changed. Cached
// envelopes are left alone: the expression they share belongs to every
// record that uses it.
int rename_attr_refs(jovalin::ExprTree* tree, const AttrRenameMap& renames);

}  // namespace quarlo
