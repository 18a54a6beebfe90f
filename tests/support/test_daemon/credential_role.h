// The credential role of the test daemon (TESTD_CREDENTIAL_ROLE true): the
// credential store protocol's handlers for STORE_CRED (WRITE, in place of
// its echo),
// STORE_POOL_CRED (ADMINISTRATOR), CREDD_GET_PASSWD and CREDD_GET_CRED
// (DAEMON), and CREDD_CHECK_CREDS, which belongs to the credential daemon
// itself: it reads the count and the request records, logs each record's
// "Handle", "Scopes" and "Audience" as "test daemon: check creds <i>
// Handle=<v> Scopes=<v> Audience=<v>" (<missing> for an absent one) and
// answers the text TESTD_CHECK_CREDS_TEXT (default empty).
//
// The credential directories and the password store's root are whatever
// the test configures (SEC_CREDENTIAL_DIRECTORY_KRB/_OAUTH, and the
// QUARLO_STATE_ROOT of its environment); the test plays the credential
// monitor by writing ".cc" and ".use" files.
#pragma once

namespace quarlo {
class DaemonCore;
}

namespace quarlo_test {

void start_credential_role(quarlo::DaemonCore& core);

}  // namespace quarlo_test
