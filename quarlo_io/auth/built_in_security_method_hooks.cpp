// The answers of the methods built into the program to what the security
// policy asks of them: SSL readiness, and the token method's offer and
// pre-authentication metadata.
#include "quarlo_io/auth/password/auth_passwd.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/security/security_method_hooks.h"

namespace quarlo {

const SecurityMethodHooks kBuiltInSecurityMethodHooks = {
    Quarlo_Auth_SSL::server_ready_for_ssl, Quarlo_Auth_Passwd::should_try_token_auth,
    Quarlo_Auth_Passwd::insert_preauth_metadata};

}  // namespace quarlo
