// The daemon's command sockets: made once at start-up for the requested
// port, registered with the socket table, the collector's buffers, the
// super-user pair, the shared-port decision and the settable attributes.
#include "quarlo_daemon_core.V6/command_sockets/command_sockets.h"

#include <cstdlib>
#include <string>

#include "quarlo_daemon_core.V6/command_sockets/command_socket_pairs.h"
#include "quarlo_daemon_core.V6/command_sockets/command_sockets_host.h"
#include "quarlo_daemon_core.V6/registration/socket_table.h"
#include "quarlo_io/security/permission_levels.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// Decides how a daemon can be reached and puts the sockets for it into service. Set-up first
// settles whether the daemon sits behind the shared port, makes its own socket pairs only if it
// does not and inherited none, and then registers what the socket table lacks. A super-user pair
// is added when its setting is present, and the host is told of the new addresses. Anything
// inherited must be adopted after requestPort and before setUpRequested. Set-up can run again when
// a reconfiguration drops the shared-port endpoint, so its steps check what already exists.
const char* config_prefix() { return get_mySubSystem()->configName(); }

// "NNNk (UDP), NNNk (TCP)": the buffer sizes the host granted a collector.
void grow_collector_buffers(CommandSockPair& pair) {
  std::string text;
  if (SafeSock* udp = pair.udpSocket().get()) {
    const int wanted = config_int("COLLECTOR_SOCKET_BUFSIZE", 10240000, 1024, 2147483647);
    // The host may grant less than was asked, so the granted size is logged: a full grant of the
    // default 10240000 bytes shows as 10000k.
    text += std::to_string(udp->grow_os_buffer(wanted, false) / 1024) + "k (UDP), ";
  }
  if (ReliSock* tcp = pair.tcpSocket().get()) {
    const int wanted = config_int("COLLECTOR_TCP_SOCKET_BUFSIZE", 131072, 1024, 2147483647);
    text += std::to_string(tcp->grow_os_buffer(wanted, true) / 1024) + "k (TCP)";
  }
  if (!text.empty()) dprintf(D_FULLDEBUG, "Reset OS socket buffer size to %s\n", text.c_str());
}

// A command socket: no handler of its own, the command dispatch serves it.
void addCommandSocket(SocketTable& sockets, Stream* stream) {
  // With both handlers null, CommandDispatch::runSocketHandler sends a UDP row to
  // serveCommandSocket and accepts connections in batches on a listening TCP row.
  sockets.registerSocket(stream, nullptr, nullptr, nullptr, "DC Command Handler", nullptr, ALLOW,
                         HANDLE_READ, false, nullptr);
}

}  // namespace

CommandSockets::CommandSockets(CommandSocketsHost& host, SocketTable& sockets)
    : host_(host), sockets_(sockets) {
  // Read once here; configure() does not look at it again, so a changed value has no effect on
  // this object.
  wants_udp_ = config_bool("WANT_UDP_COMMAND_SOCKET", true);
  wants_own_udp_ = wants_udp_ && my_subsystem_type() != SUBSYSTEM_TYPE_SHARED_PORT;
}

CommandSockets::~CommandSockets() = default;

void CommandSockets::configure() {
  loadSettableAttributeLists();
  // The false says that start-up is over, so dropping the endpoint also makes the daemon's own
  // sockets.
  configureSharedPortEndpoint(false);
}

void CommandSockets::release() {
  shared_port_endpoint_.reset();
  // From here on isSuperUserCommandSocket answers false for every stream, though the super-user
  // sockets themselves stay until destruction.
  super_user_port_ = -1;
}

// An endpoint adopted before setUpRequested is kept there: configureSharedPortEndpoint makes a new
// one only when none exists, and otherwise just reads the settings and starts the listener.
void CommandSockets::adoptInheritedEndpoint(const char* serialized) {
  shared_port_endpoint_.reset();
  auto endpoint = std::make_unique<SharedPortEndpoint>();
  endpoint->deserialize(serialized);
  shared_port_endpoint_ = std::move(endpoint);
}

void CommandSockets::adoptInheritedSocket(bool tcp, const std::string& text) {
  const bool last_has_kind = !pairs_.empty() && (tcp ? pairs_.back().tcpSocket() != nullptr
                                                     : pairs_.back().udpSocket() != nullptr);
  // Sockets have to arrive pair by pair. TCP, UDP, TCP, UDP gives two full pairs, but TCP, TCP,
  // UDP, UDP would give three: the first UDP socket joins the second TCP socket and the last one
  // stands alone.
  if (pairs_.empty() || last_has_kind) {
    pairs_.emplace_back();
  }
  Sock* sock = nullptr;
  if (tcp) {
    pairs_.back().has_relisock(true);
    sock = pairs_.back().tcpSocket().get();
  } else {
    pairs_.back().has_safesock(true);
    sock = pairs_.back().udpSocket().get();
  }
  sock->restore_serialized(text.c_str());
  sock->set_inheritable(false);
}

// Only the first pair is measured, and depth keeps its old value when the answer is false.
bool CommandSockets::udpQueueDepth(int& depth) const {
  if (!wants_udp_ || pairs_.empty() || !pairs_[0].tcpSocket() ||
      pairs_[0].tcpSocket()->local_port() <= 0) {
    return false;
  }
  const auto udp = pairs_[0].udpSocket();
  depth = udp ? udp->udp_queue_depth() : 0;
  return true;
}

void CommandSockets::setup(int command_port) {
  if (requestPort(command_port)) setUpRequested();
}

bool CommandSockets::requestPort(int command_port) {
  // Kept even when it is 0, since configureSharedPortEndpoint reads it later to see whether a port
  // was requested at all.
  requested_port_ = command_port;
  if (command_port == 0) {
    dprintf(D_ALWAYS, "DaemonCore: No command port requested.\n");
    return false;
  }
  dprintf(D_DAEMONCORE, "Setting up command socket\n");
  return true;
}

void CommandSockets::setUpRequested() {
  // This comes first because the presence of an endpoint decides whether own sockets are made
  // below.
  configureSharedPortEndpoint(true);
  if (!shared_port_endpoint_ && pairs_.empty()) {
    // The same number goes in for TCP and UDP, as the assertion in CreateCommandSocketPairs
    // demands for a well-known port.
    CreateCommandSocketPairs(requested_port_, requested_port_, pairs_, wants_udp_, true);
  }

  for (CommandSockPair& pair : pairs_) {
    ReliSock* tcp = pair.tcpSocket().get();
    SafeSock* udp = pair.udpSocket().get();
    if (my_subsystem_type() == SUBSYSTEM_TYPE_COLLECTOR) grow_collector_buffers(pair);
    // A second run (the shared port turned off later) registers only what
    // the table does not hold yet.
    for (Stream* stream : {static_cast<Stream*>(tcp), static_cast<Stream*>(udp)}) {
      if (stream && sockets_.indexOf(stream) < 0) {
        host_.commandAddressesChanged();
        addCommandSocket(sockets_, stream);
      }
    }
    // Both can exist when the parent handed down a socket and the daemon also uses the shared
    // port.
    if (tcp && shared_port_endpoint_) {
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

  if (const char* address = host_.publicCommandAddress()) {
    dprintf(D_ALWAYS, "DaemonCore: command socket at %s\n", address);
  }
  if (const char* address = host_.privateCommandAddress()) {
    dprintf(D_ALWAYS, "DaemonCore: private command socket at %s\n", address);
  }

  MyString super_knob;
  // A prefix of COLLECTOR gives COLLECTOR_SUPER_ADDRESS_FILE. The value only has to be present
  // here, as the file name itself is not used in this function.
  super_knob.assignFormatted("%s_SUPER_ADDRESS_FILE", config_prefix());
  std::string super_file;
  // setting: <SUBSYS>_SUPER_ADDRESS_FILE
  if (config_string_into(super_knob.c_str(), super_file) && !super_tcp_) {
    // Made once only: a later run finds super_tcp_ set and keeps the pair with its port.
    super_tcp_ = std::make_unique<ReliSock>();
    super_udp_ = std::make_unique<SafeSock>();
    if (!BindAnyLocalCommandPort(super_tcp_.get(), super_udp_.get())) {
      EXCEPT("Failed to bind SuperUser Command socket");
    }
    // The helper above has only bound the two sockets, and TCP must also listen before it can
    // accept.
    if (!super_tcp_->listen()) EXCEPT("Failed to post a listen on SuperUser Command socket");
    host_.commandAddressesChanged();
    addCommandSocket(sockets_, super_tcp_.get());
    host_.commandAddressesChanged();
    addCommandSocket(sockets_, super_udp_.get());
    super_tcp_->set_inheritable(false);
    super_udp_->set_inheritable(false);
    // Both sockets were bound to the same number, so the TCP port stands for UDP as well.
    super_user_port_ = super_tcp_->local_port();
  }

  // The address files (the super-user one naming the super-user socket);
  // a core without the daemon main has none of its own.
  host_.addressesChanged();

  // Runs at each set-up, including one after the shared port is turned off, so registering only
  // once is left to the host.
  host_.registerCommonCommands();
}

void CommandSockets::configureSharedPortEndpoint(bool in_init) {
  MyString why_not;
  // Stands as the reason when the port is 0, because shared_port_wanted is then not called and
  // cannot fill in its own.
  why_not = "no command port requested";
  if (requested_port_ != 0 && shared_port_wanted(&why_not)) {
    if (!shared_port_endpoint_) {
      // Named by the daemon main's "-sock" option, else a generated id.
      shared_port_endpoint_ = std::make_unique<SharedPortEndpoint>(
          shared_port_name_.empty() ? nullptr : shared_port_name_.c_str());
    }
    // An endpoint that already exists passes through here too, so a reconfiguration reaches it
    // without making a new one.
    shared_port_endpoint_->ReadSettings();
    if (!shared_port_endpoint_->StartListener()) {
      EXCEPT("Failed to start local listener (USE_SHARED_PORT=true)");
    }
    return;
  }
  if (shared_port_endpoint_) {
    dprintf(D_ALWAYS, "Turning off shared port endpoint because %s\n", why_not.c_str());
    // Must go before setup() runs, since setUpRequested makes own sockets only when there is no
    // endpoint.
    shared_port_endpoint_.reset();
    host_.ownAddressChanged();
    // During start-up the calling setUpRequested goes on to make the sockets itself. Otherwise
    // setup() comes back into this function once, with in_init true, which rules out a further
    // round.
    if (!in_init) setup(requested_port_);
    return;
  }
  if (dprintf_category_enabled(D_FULLDEBUG)) {
    dprintf(D_FULLDEBUG, "Not using shared port because %s\n", why_not.c_str());
  }
}

bool CommandSockets::isSuperUserCommandSocket(Stream* stream) const {
  if (super_user_port_ < 0) return false;
  Sock* sock = dynamic_cast<Sock*>(stream);
  // The test compares port numbers, not sockets, so a connection accepted on the super-user TCP
  // socket matches too. A null stream fails the cast and gives false.
  return sock && sock->local_port() == super_user_port_;
}

// ---- settable attributes ----------------------------------------------------------

bool CommandSockets::loadSettableAttributeList(const char* subsystem_name, int level) {
  (void)subsystem_name;  // config_string already tries the qualified names
  MyString knob;
  knob.assignFormatted("SETTABLE_ATTRS_%s", permission_level_name(level));
  // setting: SETTABLE_ATTRS_<LEVEL>
  char* value = config_string(knob.c_str());
  if (!value) return false;
  // Blanks and commas both separate names. The level is used as an index unchecked, so callers
  // must keep it within the array.
  settable_lists_[level] = std::make_unique<StringList>(value, " ,");
  free(value);
  return true;
}

void CommandSockets::loadSettableAttributeLists() {
  // Emptied first, so that a setting removed since the last reading does not leave its old list in
  // force.
  for (auto& list : settable_lists_) list.reset();
  const SubsystemInfo* subsystem = get_mySubSystem();
  const char* name = subsystem->localNameOr(subsystem->getName());
  for (int level = 1; level < static_cast<int>(settable_lists_.size()); ++level) {
    if (!loadSettableAttributeList(name, level)) loadSettableAttributeList(nullptr, level);
  }
}

// The object keeps ownership, and each reconfiguration destroys the lists, so a caller must not
// hold the pointer across one.
StringList* CommandSockets::settableAttributeList(int level) const {
  if (level < 0 || level >= static_cast<int>(settable_lists_.size())) return nullptr;
  return settable_lists_[level].get();
}

}  // namespace quarlo
