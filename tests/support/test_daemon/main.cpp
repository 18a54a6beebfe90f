// The test daemon: a daemon on the real daemon main and core that answers
// the test commands (test_commands.h) and reports each exchange
// (exchange_reporter.h). Tests start it only through the fixture
// (tests/support/test_daemon_fixture.h), which writes its configuration,
// names it in QUARLO_CONFIG and gives it "-f -pidfile <file>" and the
// test's own options.
//
// Subsystem TESTD of type DAEMON, or the type TESTD_SUBSYSTEM_TYPE names. Its hooks: dc_main_init
// logs the arguments it got, registers the test commands and starts the roles the configuration or
// the arguments ask for (shared-port server, broker server, client); dc_main_config logs a marker
// with TESTD_MARK and whether the address file is in place, and configures the broker server again;
// the two shutdown hooks log a marker and leave through daemon_exit (unless told to stay). Started
// by the fixture, which sets TESTD_DIES_WITH_PARENT, it never outlives the process that started it;
// started by hand, it runs until it is told to stop.
#include <sys/prctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/shown_text.h"
#include "tests/support/test_daemon/broker_script_role.h"
#include "tests/support/test_daemon/broker_server_role.h"
#include "tests/support/test_daemon/child_daemon_spawner.h"
#include "tests/support/test_daemon/claim_agent_role.h"
#include "tests/support/test_daemon/client_mode.h"
#include "tests/support/test_daemon/collector_role.h"
#include "tests/support/test_daemon/credential_role.h"
#include "tests/support/test_daemon/exchange_reporter.h"
#include "tests/support/test_daemon/message_echo_role.h"
#include "tests/support/test_daemon/publishing_mode.h"
#include "tests/support/test_daemon/sending_mode.h"
#include "tests/support/test_daemon/shared_port_server.h"
#include "tests/support/test_daemon/signal_control_role.h"
#include "tests/support/test_daemon/test_commands.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon/transfer_queue_manager_role.h"

namespace {

std::unique_ptr<quarlo_test::ExchangeReporter> reporter;
std::unique_ptr<quarlo_test::TestCommands> commands;

constexpr const char* kUsageLine = "test_daemon [options] [client TARGET RESULT_FILE COMMAND...]";

// What the daemon options left must be one of the program's modes: nothing,
// "client TARGET RESULT_FILE COMMAND..." or "send TARGET RESULT_FILE CLASS
// COMMAND COUNT [together]". Anything else (a mistyped option, "--port")
// would be dropped in silence and the daemon run on defaults: it is named,
// and the daemon leaves with status 1.
void refuse_unknown_arguments(int argc, char** argv) {
  if (argc < 2) return;
  const std::string first = quarlo::shown_text(argv[1], 64);
  std::string line;
  if (first == "client") {
    if (argc >= 4) return;
    line = "test daemon: client needs TARGET and RESULT_FILE; usage: " + std::string(kUsageLine);
  } else if (first == "send") {
    if (argc >= 7) return;
    line = "test daemon: send needs TARGET RESULT_FILE CLASS COMMAND COUNT [together]";
  } else {
    line = "test daemon: unknown argument \"" + first + "\"; usage: " + kUsageLine +
           " (test_daemon --help lists the options)";
  }
  quarlo::dprintf(quarlo::D_ALWAYS, "%s\n", line.c_str());
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  quarlo::daemon_exit(1);
}

void main_init(int argc, char** argv) {
  std::string args;
  for (int i = 0; i < argc; ++i) args += std::string(i ? " " : "") + argv[i];
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: dc_main_init argc=%d argv=[%s]\n", argc,
                  args.c_str());
  refuse_unknown_arguments(argc, argv);
  quarlo::DaemonCore& core = *quarlo::DaemonCore::current();
  reporter = std::make_unique<quarlo_test::ExchangeReporter>();
  core.setCommandExchangeObserver(reporter.get());
  commands = std::make_unique<quarlo_test::TestCommands>(core, *reporter);
  commands->registerAll();
  // The administrative commands' switches: a delayed reconfiguration, and
  // an id to take for the family session's in place of the one the daemon
  // made or inherited.
  core.setDelayReconfig(quarlo::config_bool("TESTD_DELAY_RECONFIG", false));
  std::string family_session;
  if (quarlo::config_string_into("TESTD_FAMILY_SESSION", family_session)) {
    core.familySessionId = family_session;
  }
  quarlo_test::start_shared_port_server_role(core);
  quarlo_test::start_broker_server_role(core);
  quarlo_test::start_broker_script_role(core);
  quarlo_test::start_client_mode(core, argc, argv);
  quarlo_test::start_child_daemon_spawner_role(core);
  quarlo_test::start_transfer_queue_manager_role(core);
  quarlo_test::start_collector_role(core);
  quarlo_test::start_publishing_mode(core);
  quarlo_test::start_claim_agent_role(core);
  quarlo_test::start_credential_role(core);
  quarlo_test::start_signal_control_role(core);
  quarlo_test::register_message_echo_role(core);
  quarlo_test::start_sending_mode(core, argc, argv);
  const char* address = core.publicCommandAddress();
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: serving at %s\n", address ? address : "(none)");
}

void main_config() {
  std::string mark = "(unset)";
  quarlo::config_string_into("TESTD_MARK", mark);
  const std::string& address_file = quarlo::daemon_main_state().addressFiles[0];
  struct stat status {};
  const bool present = !address_file.empty() && stat(address_file.c_str(), &status) == 0;
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: dc_main_config TESTD_MARK=%s address file %s\n",
                  mark.c_str(), present ? "present" : "absent");
  quarlo_test::reconfigure_broker_server_role();
}

// Each shutdown hook leaves unless TESTD_FAST_STAYS / TESTD_GRACEFUL_STAYS
// keeps the daemon running, so that what follows the hook can be seen.
void main_shutdown_fast() {
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: dc_main_shutdown_fast\n");
  if (!quarlo::config_bool("TESTD_FAST_STAYS", false)) {
    quarlo::daemon_exit(quarlo::config_int("TESTD_FAST_EXIT_STATUS", 0));
  }
}

void main_shutdown_graceful() {
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: dc_main_shutdown_graceful\n");
  if (!quarlo::config_bool("TESTD_GRACEFUL_STAYS", false)) quarlo::daemon_exit(0);
}

// The type kSubsystemTypeVariable names, DAEMON without it.
int subsystem_type() {
  const struct {
    const char* name;
    int type;
  } types[] = {{"SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD},
               {"MASTER", quarlo::SUBSYSTEM_TYPE_MASTER},
               {"COLLECTOR", quarlo::SUBSYSTEM_TYPE_COLLECTOR},
               {"NEGOTIATOR", quarlo::SUBSYSTEM_TYPE_NEGOTIATOR},
               {"STARTD", quarlo::SUBSYSTEM_TYPE_STARTD},
               {"TOOL", quarlo::SUBSYSTEM_TYPE_TOOL}};
  const char* wanted = std::getenv(quarlo_test::kSubsystemTypeVariable);
  for (const auto& row : types) {
    if (wanted && std::string(wanted) == row.name) return row.type;
  }
  return quarlo::SUBSYSTEM_TYPE_DAEMON;
}

constexpr const char* kUsage =
    "Usage: test_daemon [options] [client TARGET RESULT_FILE COMMAND...]\n"
    "A daemon on the Quarlo daemon core that answers the test commands.\n"
    "It reads its configuration from the file QUARLO_CONFIG names; without\n"
    "it, it says where it looked and exits 1. docs/running-a-daemon.md has a\n"
    "sample configuration and a tour.\n"
    "Options:\n"
    "  -f               stay in the foreground (the usual way to run it)\n"
    "  -b               background run mode (reported only; it does not detach)\n"
    "  -pidfile FILE    write the process id to FILE\n"
    "  -log DIR         log directory in place of the configured LOG\n"
    "  -a TEXT          append TEXT to the log file's name\n"
    "  -local-name NAME read the configuration's NAME.* settings first\n"
    "  -port N          command port in place of an ephemeral one\n"
    "  -sock NAME       the shared-port socket name to listen under\n"
    "  -runfor MINUTES  exit after that many minutes\n"
    "  -t               log to the terminal as well\n"
    "  -q               quiet\n"
    "  -v               print the version and platform stamps and exit\n"
    "  -h, --help       print this text and exit\n"
    "client TARGET RESULT_FILE COMMAND...  send each COMMAND (a command name\n"
    "  such as DC_NOP, or its number) to the daemon at TARGET (\"<host:port>\")\n"
    "  and write one line per event to RESULT_FILE; with\n"
    "  TESTD_CLIENT_EXIT_WHEN_DONE = true it exits once every command is done.\n"
    "Environment: QUARLO_CONFIG (the configuration file), QUARLO_STATE_ROOT\n"
    "(emulated host state), TESTD_DIES_WITH_PARENT=true (end with the process\n"
    "that started it, as the tests ask).\n";

// "-h" or "--help" anywhere among the daemon's own arguments (before the
// client mode's words, which are commands).
bool asks_for_help(int argc, char** argv) {
  for (int i = 1; i < argc && std::strcmp(argv[i], "client") != 0; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (asks_for_help(argc, argv)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The tests ask the kernel to end the daemon with the process that
  // started it, so a test that crashes leaves no daemon behind; a daemon
  // started by hand from a script that then ends must stay up.
  const char* dies_with_parent = std::getenv("TESTD_DIES_WITH_PARENT");
  if (dies_with_parent && std::strcmp(dies_with_parent, "true") == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
  }
  quarlo::replace_mySubSystem("TESTD", subsystem_type());
  quarlo::dc_main_init = main_init;
  quarlo::dc_main_config = main_config;
  quarlo::dc_main_shutdown_fast = main_shutdown_fast;
  quarlo::dc_main_shutdown_graceful = main_shutdown_graceful;
  quarlo::daemon_main(argc, argv);
}
