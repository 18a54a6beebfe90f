// The names of the two environment variables in which a parent daemon hands
// a child what it takes over (QUARLO_INHERIT, public, and
// QUARLO_PRIVATE_INHERIT, keys): process creation writes them, the child's
// inheritance reads them (inheritance/inherit_texts.h has the texts' form).
#pragma once

namespace quarlo {

// The name of the public and of the private variable.
const char* inherit_variable_name();
const char* private_inherit_variable_name();

}  // namespace quarlo
