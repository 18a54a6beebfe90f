// The daemon's command sockets: made once at start-up for the requested
// port, registered with the socket table, the collector's buffers, the
// super-user pair, the shared-port decision and the settable attributes.
#include <atomic>
#include <cstdlib>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/command_sockets/command_socket_pairs.h"
#include "quarlo_daemon_core.V6/keep_alive/daemon_keep_alive.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/config/identity/subsystem_info.h"
#include "quarlo_utils/config/lookup/param_lookup.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// DC_RAISESIGNAL and DC_CHILDALIVE are registered once per process.
std::atomic<bool> common_commands_registered{false};

const char* config_prefix() { return get_mySubSystem()->configName(); }

// "NNNk (UDP), NNNk (TCP)": the buffer sizes the host granted a collector.
void grow_collector_buffers(DaemonCore::SockPair& pair) {
  std::string text;
  if (SafeSock* udp = pair.udpSocket().get()) {
    const int wanted = config_int("COLLECTOR_SOCKET_BUFSIZE", 10240000, 1024, 2147483647);
    text += std::to_string(udp->grow_os_buffer(wanted, false) / 1024) + "k (UDP), ";
  }
  if (ReliSock* tcp = pair.tcpSocket().get()) {
    const int wanted = config_int("COLLECTOR_TCP_SOCKET_BUFSIZE", 131072, 1024, 2147483647);
    text += std::to_string(tcp->grow_os_buffer(wanted, true) / 1024) + "k (TCP)";
  }
  if (!text.empty()) dprintf(D_FULLDEBUG, "Reset OS socket buffer size to %s\n", text.c_str());
}

}  // namespace

void DaemonCore::SetupCommandSockets(int command_port) {
  requestedCommandPort = command_port;
  if (command_port == 0) {
    dprintf(D_ALWAYS, "DaemonCore: No command port requested.\n");
    return;
  }
  dprintf(D_DAEMONCORE, "Setting up command socket\n");
  // What a parent daemon handed down comes first: its command sockets and
  // endpoint are used instead of new ones.
  Inherit();
  ConfigureSharedPortEndpoint(true);
  if (!has_shared_port_endpoint() && commandSocketPairs.empty()) {
    CreateCommandSocketPairs(requestedCommandPort, requestedCommandPort, commandSocketPairs,
                             wantsUdpCommandSocket, true);
  }

  for (SockPair& pair : commandSocketPairs) {
    ReliSock* tcp = pair.tcpSocket().get();
    SafeSock* udp = pair.udpSocket().get();
    if (my_subsystem_type() == SUBSYSTEM_TYPE_COLLECTOR) grow_collector_buffers(pair);
    // A second run (the shared port turned off later) registers only what
    // the table does not hold yet.
    for (Stream* stream : {static_cast<Stream*>(tcp), static_cast<Stream*>(udp)}) {
      if (stream && socketIndexOf(stream) < 0) {
        address_.markListStale();
        AddCommandSocket(stream, nullptr);
      }
    }
    if (tcp && has_shared_port_endpoint()) {
      dprintf(D_ALWAYS, "DaemonCore: non-shared command socket at %s\n", tcp->local_sinful_text());
    }
    if (!udp) dprintf(D_FULLDEBUG, "DaemonCore: UDP Command socket not created.\n");
    if (tcp && tcp->local_address().points_to_loopback()) {
      dprintf(D_ALWAYS, "WARNING: Quarlo is running on a loopback address\n");
      dprintf(D_ALWAYS, "         of this machine, and may not visible to other hosts!\n");
    }
    std::string kinds = tcp ? "TCP (ReliSock)" : "";
    if (udp) kinds += std::string(kinds.empty() ? "" : " and ") + "UDP (SafeSock)";
    const MyString raw = tcp ? tcp->local_address_raw().sinful_text_exact() : MyString();
    dprintf(D_ALWAYS, "Daemoncore: Listening at %s on %s.\n", raw.c_str(), kinds.c_str());
  }

  if (const char* address = publicCommandAddress()) {
    dprintf(D_ALWAYS, "DaemonCore: command socket at %s\n", address);
  }
  if (const char* address = privateCommandAddress()) {
    dprintf(D_ALWAYS, "DaemonCore: private command socket at %s\n", address);
  }

  MyString super_knob;
  super_knob.assignFormatted("%s_SUPER_ADDRESS_FILE", config_prefix());
  std::string super_file;
  if (config_string_into(super_knob.c_str(), super_file) && !super_dc_rsock) {
    super_dc_rsock = std::make_unique<ReliSock>();
    super_dc_ssock = std::make_unique<SafeSock>();
    if (!BindAnyLocalCommandPort(super_dc_rsock.get(), super_dc_ssock.get())) {
      EXCEPT("Failed to bind SuperUser Command socket");
    }
    if (!super_dc_rsock->listen()) EXCEPT("Failed to post a listen on SuperUser Command socket");
    address_.markListStale();
    AddCommandSocket(super_dc_rsock.get(), nullptr);
    address_.markListStale();
    AddCommandSocket(super_dc_ssock.get(), nullptr);
    super_dc_rsock->set_inheritable(false);
    super_dc_ssock->set_inheritable(false);
    superUserCommandPort = super_dc_rsock->local_port();
  }

  // The address files (the super-user one naming the super-user socket);
  // a core without the daemon main has none of its own.
  if (daemon_main_state().started) write_address_files();

  if (!common_commands_registered.exchange(true)) {
    Register_ServiceCommandHandler(DC_RAISESIGNAL, "DC_RAISESIGNAL",
                                   static_cast<CommandHandlercpp>(&DaemonCore::HandleSigCommand),
                                   "HandleSigCommand()", this, DAEMON, D_COMMAND, false, 300);
    Register_ServiceCommandHandler(
        DC_CHILDALIVE, "DC_CHILDALIVE",
        static_cast<CommandHandlercpp>(&DaemonKeepAlive::HandleChildAliveCommand),
        "HandleChildAliveCommand", m_keep_alive.get(), DAEMON, D_FULLDEBUG, false, 300);
  }
}

void DaemonCore::ConfigureSharedPortEndpoint(bool in_init) {
  MyString why_not;
  why_not = "no command port requested";
  if (requestedCommandPort != 0 && shared_port_wanted(&why_not)) {
    if (!m_shared_port_endpoint) {
      // Named by the daemon main's "-sock" option, else a generated id.
      m_shared_port_endpoint = std::make_unique<SharedPortEndpoint>(
          m_daemon_sock_name.empty() ? nullptr : m_daemon_sock_name.c_str());
    }
    m_shared_port_endpoint->ReadSettings();
    if (!m_shared_port_endpoint->StartListener()) {
      EXCEPT("Failed to start local listener (USE_SHARED_PORT=true)");
    }
    return;
  }
  if (m_shared_port_endpoint) {
    dprintf(D_ALWAYS, "Turning off shared port endpoint because %s\n", why_not.c_str());
    m_shared_port_endpoint.reset();
    address_.markAddressStale();
    address_.markListStale();
    if (!in_init) SetupCommandSockets(requestedCommandPort);
    return;
  }
  if (dprintf_category_enabled(D_FULLDEBUG)) {
    dprintf(D_FULLDEBUG, "Not using shared port because %s\n", why_not.c_str());
  }
}

bool DaemonCore::IsSuperUserCommandSocket(Stream* stream) {
  if (superUserCommandPort < 0) return false;
  Sock* sock = dynamic_cast<Sock*>(stream);
  return sock && sock->local_port() == superUserCommandPort;
}

// ---- settable attributes ----------------------------------------------------------

bool DaemonCore::LoadSettableAttributeList(const char* subsystem_name, int level) {
  (void)subsystem_name;  // config_string already tries the qualified names
  MyString knob;
  knob.assignFormatted("SETTABLE_ATTRS_%s", permission_level_name(level));
  char* value = config_string(knob.c_str());
  if (!value) return false;
  settableAttrLists[level] = std::make_unique<StringList>(value, " ,");
  free(value);
  return true;
}

void DaemonCore::LoadSettableAttributeLists() {
  for (auto& list : settableAttrLists) list.reset();
  const SubsystemInfo* subsystem = get_mySubSystem();
  const char* name = subsystem->localNameOr(subsystem->getName());
  for (int level = 1; level < static_cast<int>(settableAttrLists.size()); ++level) {
    if (!LoadSettableAttributeList(name, level)) LoadSettableAttributeList(nullptr, level);
  }
}

StringList* DaemonCore::settableAttributeList(int level) const {
  if (level < 0 || level >= static_cast<int>(settableAttrLists.size())) return nullptr;
  return settableAttrLists[level].get();
}

}  // namespace quarlo
