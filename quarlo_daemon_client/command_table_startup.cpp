// Fills the security layer's command-name hook before main: the layer sits
// below the daemon clients and names commands in its messages through the
// command table.
#include "quarlo_daemon_client/command_table.h"
#include "quarlo_io/command_handshake/command_names.h"

// Referenced by the library's link options so that every program keeps this
// object even though nothing else names it.
extern "C" {
extern const char quarlo_command_table_startup_anchor;
const char quarlo_command_table_startup_anchor = 0;
}

namespace {

struct InstallCommandNames {
  InstallCommandNames() { quarlo::register_command_name_lookup(quarlo::command_name_lookup); }
} install_command_names_at_startup;

}  // namespace
