// Expression text and trees: parsing and printing in the old syntax, and
// looking into a tree without evaluating it (envelopes and parentheses
// unwrapped, literal values read, plain references and attribute-literal
// comparisons recognised, a job's cluster and proc read from a constraint),
// and joining two expressions under an operator with the parentheses its
// precedence needs.
//
// The lookups never change a tree; a missing tree or another shape gives
// false or null.
#pragma once

#include <cstdint>
#include <string>

#include "jovalin/expressions/exprtree.h"
#include "jovalin/expressions/operations.h"
#include "jovalin/values/value.h"

namespace quarlo {

// ---- text and trees --------------------------------------------------------

// Parses text as one old-syntax expression that takes the whole text: 0 with
// tree set, or 1 with tree null and *error_pos (when given) 0.
int parse_expr_text(const char* text, jovalin::ExprTree*& tree, int* error_pos = nullptr);
// Parses "name = value": name gets the name without surrounding blanks and
// tree the parsed value; true when the value parsed. Text without '=' or
// with an empty name gives false, *error_pos 0 and tree untouched.
bool parse_attr_assignment(const char* text, std::string& name, jovalin::ExprTree*& tree,
                           int* error_pos = nullptr);

// Append the old-syntax text of a tree or value to out; return out's characters.
const char* expr_to_text(const jovalin::ExprTree* tree, std::string& out);
const char* value_to_text(const jovalin::Value& value, std::string& out);
// The same into a process-wide buffer of each; valid until the next call.
const char* expr_to_text_buffer(const jovalin::ExprTree* tree);
const char* value_to_text_buffer(const jovalin::Value& value);

// The frame of an XML record list.
void append_xml_list_header(std::string& out);
void append_xml_list_footer(std::string& out);

// ---- looking into trees ----------------------------------------------------

// A cached envelope's shared expression (null when it stands for nothing);
// any other tree itself.
jovalin::ExprTree* unwrap_envelope(const jovalin::ExprTree* tree);
// The tree below an envelope at the top and any parentheses.
jovalin::ExprTree* strip_parens(const jovalin::ExprTree* tree);

// True when the tree, below envelope and parentheses, is a literal: its
// value is copied with the number factor cleared (2K reads as 2).
bool literal_value_of(const jovalin::ExprTree* tree, jovalin::Value& out);
// The literal as a number (reals truncated), true when not 0.
bool literal_bool_of(const jovalin::ExprTree* tree, bool& out);
bool literal_real_of(const jovalin::ExprTree* tree, double& out);
bool literal_int64_of(const jovalin::ExprTree* tree, int64_t& out);
bool literal_string_of(const jovalin::ExprTree* tree, std::string& out);
// out points at the literal's own characters, valid while the tree lives.
bool literal_string_of_expr(const jovalin::ExprTree* tree, const char*& out);

// For an attribute reference: its name and absolute flag; true when it has
// no scope (scope.name gives false with the name still written).
bool plain_attr_ref_name(const jovalin::ExprTree* tree, std::string& name,
                         bool* absolute = nullptr);

// A comparison (kinds 1 to 8) between a plain attribute reference and a
// literal, on either side, parentheses ignored. The operator is given as
// written: 5 < X gives < with X and 5.
bool attr_literal_comparison(const jovalin::ExprTree* tree, jovalin::Operation::OpKind& op,
                             std::string& name, jovalin::Value& value);

// "ClusterId == c && ProcId == p" (either order; ProcId =?= undefined sets
// any_proc) or "ClusterId == c" alone; every comparison must be == or =?=.
// cluster and proc start at -1, any_proc at false.
bool cluster_proc_from_constraint(const jovalin::ExprTree* tree, int32_t& cluster, int32_t& proc,
                                  bool& any_proc);
// The same, also in the form "(...) || PlexumJobId == c", which sets plexum
// and must name the same cluster.
bool cluster_proc_from_plexum_constraint(const jovalin::ExprTree* tree, int32_t& cluster,
                                         int32_t& proc, bool& any_proc, bool& plexum);

// The tree (taken over) wrapped in parentheses when it is an operation of
// lower precedence than kind; otherwise the tree itself.
jovalin::ExprTree* wrap_for_precedence(jovalin::ExprTree* tree, int kind);
// A new operation of the kind over copies of the given operands (either may
// be null: absent), each parenthesised where the operator's precedence
// needs it so the printed text reads back to the same tree. Null when a copy
// or the node cannot be made, and for a kind that takes no such operands (a
// unary kind with a right operand, the conditional, an unknown kind).
jovalin::ExprTree* combine_exprs(int kind, const jovalin::ExprTree* left,
                                 const jovalin::ExprTree* right);

}  // namespace quarlo
