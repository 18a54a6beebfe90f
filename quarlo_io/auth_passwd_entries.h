// The password and token method's entries in the driver's method table,
// and its answers to the security policy's hooks.
#pragma once

#include "quarlo_io/auth_method_registry.h"

namespace quarlo {

// PASSWORD (bit 512) and IDTOKENS (bit 2048), both Quarlo_Auth_Passwd.
AuthMethodEntry password_auth_method_entry();
AuthMethodEntry token_auth_method_entry();

// Adds should_try_token_auth and insert_preauth_metadata to the installed
// security-method hooks, keeping the others. Done before main; tests that
// cleared the hooks call it again.
void install_token_method_hooks();

}  // namespace quarlo
