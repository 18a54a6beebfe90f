// The password and token method's entries in the driver's method table (its
// answers to the security policy are among the built-in hooks).
#pragma once

#include "quarlo_io/auth/auth_method_registry.h"

namespace quarlo {

// PASSWORD (bit 512) and IDTOKENS (bit 2048), both Quarlo_Auth_Passwd.
AuthMethodEntry password_auth_method_entry();
AuthMethodEntry token_auth_method_entry();

}  // namespace quarlo
