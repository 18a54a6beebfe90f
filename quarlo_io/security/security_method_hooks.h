// What the security policy asks of authentication methods that live above
// it: whether this process can serve SSL, whether offering TOKEN is
// worthwhile, and the token method's pre-authentication metadata.
//
// The methods built into the program answer through the built-in hooks,
// installed from the start; a hook left null gives the honest answer for a
// process without that method: not ready for SSL, no token, no metadata.
#pragma once

namespace jovalin {
class Jovalin;
}

namespace quarlo {

struct SecurityMethodHooks {
  bool (*server_ready_for_ssl)() = nullptr;
  bool (*should_try_token_auth)() = nullptr;
  // Adds "IssuerKeys" to a policy record; false when it could not.
  bool (*insert_preauth_metadata)(jovalin::Jovalin& record) = nullptr;
};

// The methods built into the program, defined where they live (the
// authentication room, above this one).
extern const SecurityMethodHooks kBuiltInSecurityMethodHooks;

// Replaces the installed hooks (nullptr: none). The hooks must outlive
// their installation.
void install_security_method_hooks(const SecurityMethodHooks* hooks);
// The hooks installed at start.
const SecurityMethodHooks* built_in_security_method_hooks();
const SecurityMethodHooks* installed_security_method_hooks();

// The answers through the hooks; false when a hook is not installed.
bool security_server_ready_for_ssl();
bool security_should_try_token_auth();
bool security_insert_preauth_metadata(jovalin::Jovalin& record);

}  // namespace quarlo
