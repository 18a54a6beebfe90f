/*
 * Answers three questions of the security layer through one replaceable table of function
 * pointers, which starts out as the SSL and password methods' own functions. A null table or a
 * null entry answers false.
 */
#include "quarlo_io/auth/security_method_hooks.h"

#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"

namespace quarlo {

namespace {
const SecurityMethodHooks kBuiltInHooks = {Quarlo_Auth_SSL::server_ready_for_ssl,
                                           Quarlo_Auth_Passwd::should_try_token_auth,
                                           Quarlo_Auth_Passwd::insert_preauth_metadata};
const SecurityMethodHooks* g_hooks = &kBuiltInHooks;
}  // namespace

const SecurityMethodHooks* built_in_security_method_hooks() { return &kBuiltInHooks; }

// Keeps the pointer and not a copy, so the table must live as long as it is installed. Null makes
// the three calls below answer false.
void install_security_method_hooks(const SecurityMethodHooks* hooks) { g_hooks = hooks; }

const SecurityMethodHooks* installed_security_method_hooks() { return g_hooks; }

bool security_server_ready_for_ssl() {
  return g_hooks && g_hooks->server_ready_for_ssl && g_hooks->server_ready_for_ssl();
}

bool security_should_try_token_auth() {
  return g_hooks && g_hooks->should_try_token_auth && g_hooks->should_try_token_auth();
}

bool security_insert_preauth_metadata(jovalin::Jovalin& record) {
  return g_hooks && g_hooks->insert_preauth_metadata && g_hooks->insert_preauth_metadata(record);
}

}  // namespace quarlo
