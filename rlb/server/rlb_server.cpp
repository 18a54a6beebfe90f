// The server's life: construction, configuration, destruction and the two
// command handlers that take in registrations and requests.
#include "rlb/server/rlb_server.h"

#include <cfloat>
#include <climits>
#include <cstring>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/rlb_contact.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/stl_string_utils.h"
#include "quarlo_utils/time/timeslice.h"
#include "rlb/protocol/rlb_records.h"
#include "rlb/server/rlb_server_io.h"
#include "rlb/server/rlb_server_stats.h"

namespace quarlo {

// The entry holds the socket from here on, so takeRegistration no longer returns 0 once it has
// made one.
RLBTargetEntry::RLBTargetEntry(Sock* sock) : connection(sock) {}

RLBTargetEntry::~RLBTargetEntry() {
  // The destructor body runs before the members go, so the socket is still alive when the daemon
  // core is told to forget it. The core itself may already be gone at shutdown.
  if (socket_registered) {
    if (DaemonCore* core = DaemonCore::current()) core->Cancel_Socket(connection.get());
  }
}

// The id parameter is the client's ClaimId text, which is neither the target's number nor the
// server's own request_id.
RLBPendingRequest::RLBPendingRequest(Sock* client, uint32_t target, const std::string& address,
                                     const std::string& id)
    : client_connection(client), target_id(target), return_address(address), connect_id(id) {}

RLBPendingRequest::~RLBPendingRequest() = default;

RLBReconnectRecord::RLBReconnectRecord(uint32_t id, uint32_t reconnect_cookie, const char* ip,
                                       int64_t alive)
    : rlbid(id), cookie(reconnect_cookie), last_alive(alive) {
  // A null ip gives length 0 and an empty peer_ip; the copy is then skipped, because memcpy must
  // not be given a null source. An overlong text is cut to leave room for the terminator.
  const size_t length = ip ? strnlen(ip, sizeof peer_ip - 1) : 0;
  if (length) std::memcpy(peer_ip, ip, length);
  peer_ip[length] = '\0';
}

RLBServer::RLBServer() = default;

// The handlers and the timer were registered with this object, so they are withdrawn before its
// state is taken down. Each use of the core is guarded because it may have been destroyed first.
RLBServer::~RLBServer() {
  closeReconnectFile();
  DaemonCore* core = DaemonCore::current();
  if (handlers_registered && core) {
    core->Unregister_CommandHandler(RLB_REGISTER);
    core->Unregister_CommandHandler(RLB_REQUEST);
  }
  handlers_registered = false;
  if (polling_timer != -1 && core) core->Unschedule_Timer(polling_timer);
  polling_timer = -1;
  while (!m_targets.empty()) removeTarget(m_targets.begin()->second.get());
  // Connections whose command record was still incomplete belong to no target, so removing the
  // targets does not reach them.
  dropArrivingRecords();
}

// Can be called again for a reconfiguration: the polling timer is replaced, the command handlers
// are registered once, and a changed reconnect file name moves the existing file.
void RLBServer::configure() {
  DaemonCore* core = DaemonCore::current();
  ASSERT(core);
  // The published command address (a core without command sockets, in a
  // test, gives the one it was told), without the private address and any
  // broker contacts of its own.
  const char* own = core->InfoCommandAddress(-1);
  ASSERT(own);
  Sinful address(own);
  address.putPrivateAddr(nullptr);
  address.putRLBContact(nullptr);
  broker_address = address.bareAddressText();

  socket_read_buffer = config_int("RLB_SERVER_READ_BUFFER", 2048);
  socket_write_buffer = config_int("RLB_SERVER_WRITE_BUFFER", 2048);
  // Counting from now puts the next sweep a full interval away. With the default of 300, a record
  // is pruned once its target has not been seen for more than 600 seconds.
  last_sweep = quarlo_platform::wall_clock_seconds();
  sweep_interval = config_int("RLB_SWEEP_INTERVAL", 300);
  reconnect_allow_any_ip = config_bool("RLB_RECONNECT_ALLOWED_FROM_ANY_IP", false);
  // These ranges start at 1; the record bounds are later cast to size_t, where a negative number
  // would become a huge limit.
  most_targets = config_int("RLB_MAX_TARGETS", 8192, 1, INT_MAX);
  most_targets_per_peer = config_int("RLB_MAX_TARGETS_PER_PEER", 1024, 1, INT_MAX);
  most_reconnect_records = config_int("RLB_MAX_RECONNECT_RECORDS", 16384, 1, INT_MAX);
  most_reconnect_records_per_peer =
      config_int("RLB_MAX_RECONNECT_RECORDS_PER_PEER", 2048, 1, INT_MAX);

  // Must follow the bounds above, since naming the file for the first time loads it and
  // makeRoomForReconnectRecord applies them. It must also precede the handlers, so that next_rlbid
  // has moved past the ids in the file before a new one is given out.
  nameReconnectFile();
  restartPollingTimer();
  registerCommandHandlers();
}

void RLBServer::restartPollingTimer() {
  DaemonCore* core = DaemonCore::current();
  TimesliceSchedule schedule;
  schedule.assignFraction(config_double("RLB_POLLING_TIMESLICE", 0.05, -DBL_MAX, DBL_MAX));
  schedule.assignDefaultDelay(config_int("RLB_POLLING_INTERVAL", 20, 0, INT_MAX));
  schedule.assignMaximumDelay(config_int("RLB_POLLING_MAX_INTERVAL", 600));
  // A polling_timer of -1 means none is scheduled. Cancelling the old one first keeps a
  // reconfiguration from leaving two timers polling.
  if (polling_timer != -1) core->Unschedule_Timer(polling_timer);
  polling_timer = core->Schedule_TimesliceServiceTimer(
      schedule, static_cast<DaemonCore::ServiceTimerHandler>(&RLBServer::PollSockets),
      "RLBServer::PollSockets", this);
}

void RLBServer::registerCommandHandlers() {
  if (handlers_registered) return;
  DaemonCore* core = DaemonCore::current();
  using Handler = int (Service::*)(int, Stream*);
  constexpr int kPayloadWait = 300;
  const std::vector<PermissionLevel> advertisers = {ADVERTISE_STARTD, ADVERTISE_SCHEDD,
                                                    ADVERTISE_MASTER};
  core->Register_ServiceCommandHandler(
      RLB_REGISTER, "RLB_REGISTER", static_cast<Handler>(&RLBServer::HandleRegistration),
      "RLBServer::HandleRegistration", this, DAEMON, D_COMMAND, false, kPayloadWait, &advertisers);
  core->Register_ServiceCommandHandler(
      RLB_REQUEST, "RLB_REQUEST", static_cast<Handler>(&RLBServer::HandleRequest),
      "RLBServer::HandleRequest", this, READ, D_COMMAND, false, kPayloadWait);
  // Both read their record on the loop, a second at most for what has not
  // come (rlb_record_arrivals.cpp).
  core->setHandlerReadsPartialBody(RLB_REGISTER);
  core->setHandlerReadsPartialBody(RLB_REQUEST);
  handlers_registered = true;
}

// The flag selects the direction, false for reading and true for writing. At the defaults, 8192
// targets ask for 2048 bytes each way, 32 MiB in all.
void RLBServer::shrinkSocketBuffers(Sock* sock) const {
  sock->grow_os_buffer(socket_read_buffer, false);
  sock->grow_os_buffer(socket_write_buffer, true);
}

// takeRegistration runs at once if the record is already whole, otherwise later from
// HandleRecordArrival, so it must not rely on being inside the command handler.
int RLBServer::HandleRegistration(int command, Stream* stream) {
  ASSERT(command == RLB_REGISTER);
  return takeCommandRecord(command, stream);
}

// Returning 0 leaves the socket to the caller to dispose of, while STREAM_KEPT means the server
// has it. Once the entry exists only STREAM_KEPT is right, even on failure, or the socket would be
// released twice.
int RLBServer::takeRegistration(Sock* sock) {
  jovalin::Jovalin record;
  if (!read_kept_connection_record(*sock, record)) {
    dprintf(D_ALWAYS, "RLB: failed to receive registration from %s.\n", sock->peer_text());
    return 0;
  }
  shrinkSocketBuffers(sock);
  RLBRegistration registration;
  read_rlb_registration(record, registration);
  if (registration.has_name) name_peer(*sock, registration.name);

  auto* entry = new RLBTargetEntry(sock);
  bool reconnected = false;
  if (registration.reconnect) {
    // reconnectTarget gets the claimed id through the entry. When it refuses, the target is not
    // turned away but goes through addTarget like a first registration.
    entry->rlbid = registration.id;
    reconnected = reconnectTarget(entry, registration.cookie);
  }
  if (!reconnected) addTarget(entry);

  // Either path must have left a reconnect record for the entry's id; the cookie sent back is the
  // one in that record.
  RLBReconnectRecord* reconnect_info = findReconnectRecord(entry->rlbid);
  ASSERT(reconnect_info);
  jovalin::Jovalin reply;
  build_rlb_registration_reply(reply, make_rlb_contact(broker_address.c_str(), entry->rlbid),
                               reconnect_info->cookie);
  if (!send_record(*sock, reply)) {
    dprintf(D_ALWAYS, "RLB: failed to send registration response to %s.\n", sock->peer_text());
    // Comes after the log line because the map owns the entry, and the socket goes with it.
    removeTarget(entry);
  }
  return DaemonCoreInterface::STREAM_KEPT;
}

int RLBServer::HandleRequest(int command, Stream* stream) {
  ASSERT(command == RLB_REQUEST);
  return takeCommandRecord(command, stream);
}

int RLBServer::takeRequest(Sock* sock) {
  jovalin::Jovalin record;
  if (!read_kept_connection_record(*sock, record)) {
    dprintf(D_ALWAYS, "RLB: failed to receive request from %s.\n", sock->peer_text());
    return 0;
  }
  RLBRequest request;
  const RLBRequestCheck check = check_rlb_request(record, request);
  // Done before the checks so that a rejected request's connection is named too.
  if (request.has_name) name_peer(*sock, request.name);
  if (check == RLBRequestCheck::missing_attributes) {
    std::string printed;
    print_jovalin_public_to_string(printed, record, nullptr);
    dprintf(D_ALWAYS, "RLB: invalid request from %s: %s\n", sock->peer_text(), printed.c_str());
    return 0;
  }
  if (check == RLBRequestCheck::invalid_id) {
    dprintf(D_ALWAYS, "RLB: request from %s contains invalid RLBID %s\n", sock->peer_text(),
            request.id_text.c_str());
    return 0;
  }
  RLBTargetEntry* target = findTarget(request.id);
  if (!target) {
    dprintf(D_ALWAYS,
            "RLB: rejecting request from %s for rlbid %s because no daemon is currently "
            "registered with that id (perhaps it recently disconnected).\n",
            sock->peer_text(), request.id_text.c_str());
    std::string text;
    sprintf_into(text,
                 "RLB server rejecting request for rlbid %s because no daemon is currently "
                 "registered with that id (perhaps it recently disconnected).",
                 request.id_text.c_str());
    // The request id is 0 because no pending request was created. Malformed requests above get no
    // reply, only a log line.
    sendRequestReply(sock, false, text.c_str(), 0, request.id);
    rlb_server_stats.RLBRequests.add(1);
    rlb_server_stats.RLBRequestsNotFound.add(1);
    return 0;
  }
  shrinkSocketBuffers(sock);
  // From here the pending request holds the client's socket, so the function must return
  // STREAM_KEPT. It is added before it is forwarded, so that the target's result can be matched to
  // it.
  auto* pending = new RLBPendingRequest(sock, request.id, request.my_address, request.connect_id);
  addRequest(pending, target);
  dprintf(D_FULLDEBUG,
          "RLB: received request id %lu from %s for target rlbid %s (registered as %s)\n",
          static_cast<unsigned long>(pending->request_id), sock->peer_text(),
          request.id_text.c_str(), target->connection->peer_text());
  // Nothing after this call touches pending, target or sock; keep it so, as a failed forward may
  // end the request.
  forwardRequest(pending, target);
  return DaemonCoreInterface::STREAM_KEPT;
}

}  // namespace quarlo
