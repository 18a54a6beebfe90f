/*
 * Keeps one process-wide pointer to the hook table in use, which starts at the built-in table and
 * is replaced, not copied, on installation. Each question goes through that pointer and is
 * answered false when the table or the hook is null.
 */
#include "quarlo_io/security/security_method_hooks.h"

namespace quarlo {

namespace {
const SecurityMethodHooks* g_hooks = &kBuiltInSecurityMethodHooks;
}  // namespace

const SecurityMethodHooks* built_in_security_method_hooks() { return &kBuiltInSecurityMethodHooks; }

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
