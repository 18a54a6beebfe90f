/*
 * Looks up both variable names by fixed row in the environment-name table, so the two row numbers
 * must follow that table's order.
 */
#include "quarlo_daemon_core.V6/children/inherit_variables.h"

#include "quarlo_utils/settings/product_word.h"

namespace quarlo {

namespace {

// Rows of the environment-name table.
constexpr int kInheritVariable = 0;
constexpr int kPrivateInheritVariable = 18;

}  // namespace

const char* inherit_variable_name() { return EnvGetName(kInheritVariable); }

const char* private_inherit_variable_name() { return EnvGetName(kPrivateInheritVariable); }

}  // namespace quarlo
