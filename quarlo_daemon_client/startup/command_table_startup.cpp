// Fills the hooks of the layers below the daemon clients before main: the
// security layer names commands in its messages through the command table,
// and the job-user logon fetches passwords from the credential daemon
// through a Daemon handle and stashes them through the credential store
// client.
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/credentials/store_cred_client.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_utils/accounts/credd_password_hooks.h"

// Referenced by the library's link options so that every program keeps this
// object even though nothing else names it.
extern "C" {
extern const char quarlo_command_table_startup_anchor;
const char quarlo_command_table_startup_anchor = 0;
}

namespace {

struct InstallCommandNames {
  InstallCommandNames() {
    quarlo::register_command_name_lookup(quarlo::command_name_lookup);
    quarlo::register_fetch_password_hook(quarlo::fetch_password_from_credd);
    quarlo::register_stash_credential_hook(quarlo::stash_credential_locally);
  }
} install_command_names_at_startup;

}  // namespace
