// Registered targets: ids given out and reclaimed, the kept connections,
// and what arrives on them (results, heartbeats, a hang-up).
#include <cstring>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/secrets/get_random_num_secure.h"
#include "rlb/protocol/rlb_records.h"
#include "rlb/server/rlb_server.h"
#include "rlb/server/rlb_server_io.h"
#include "rlb/server/rlb_server_stats.h"

namespace quarlo {

namespace {

unsigned long id_arg(uint32_t id) { return static_cast<unsigned long>(id); }

// A missing address becomes the empty text, so that callers can compare and copy it without a null
// check.
const char* peer_ip_of(Sock& sock) {
  const char* ip = sock.peer_ip_text();
  return ip ? ip : "";
}

}  // namespace

RLBTargetEntry* RLBServer::findTarget(uint32_t id) const {
  const auto it = m_targets.find(id);
  return it == m_targets.end() ? nullptr : it->second.get();
}

// The entry's peer_ip and rlbid must be set before this call, since the share is kept under both.
// removeTarget takes the share out under the same two values, so they must not change while the
// entry is connected.
void RLBServer::connectTarget(RLBTargetEntry* entry) {
  target_shares.add(entry->peer_ip, entry->rlbid);
  RLBServerStats::moveGauge(rlb_server_stats.RLBEndpointsConnected, 1);
}

// shedTarget ends in removeTarget, which takes the id out of target_shares, so the shares shrink
// while makeRoom is still at work.
void RLBServer::makeRoomForTarget(const std::string& peer_ip) {
  target_shares.makeRoom(peer_ip, static_cast<size_t>(most_targets_per_peer),
                         static_cast<size_t>(most_targets), {},
                         [this](uint32_t id) { shedTarget(id); });
}

void RLBServer::shedTarget(uint32_t id) {
  RLBTargetEntry* target = findTarget(id);
  // Every id in target_shares must also be in m_targets; connectTarget and removeTarget keep the
  // two in step.
  ASSERT(target);
  ++targets_shed;
  const int64_t now = quarlo_platform::wall_clock_seconds();
  // After a report at second 100, drops at 103 and 105 are only counted, and one at 111 reports 3.
  // The first drop is reported at once, as last_shed_report starts at 0.
  if (now - last_shed_report >= kShedReportSeconds) {
    dprintf(D_ALWAYS,
            "RLB: too many targets (RLB_MAX_TARGETS_PER_PEER %d, RLB_MAX_TARGETS %d): dropped "
            "%lu, the oldest of the busiest peers, last %s with rlbid %lu.\n",
            static_cast<int>(most_targets_per_peer), static_cast<int>(most_targets),
            static_cast<unsigned long>(targets_shed), target->connection->peer_text(), id_arg(id));
    targets_shed = 0;
    last_shed_report = now;
  }
  // Comes last, because the report above still reads the target's connection.
  removeTarget(target);
}

// Takes ownership of the entry, gives it a new id and writes its reconnect record to memory and
// file.
void RLBServer::addTarget(RLBTargetEntry* entry) {
  entry->peer_ip = peer_ip_of(*entry->connection);
  // Room is made before the entry joins the shares, so the newcomer cannot be the one dropped.
  // Targets go before records: a record is dropped only when its target is not connected, and a
  // target shed here leaves such a record behind.
  makeRoomForTarget(entry->peer_ip);
  makeRoomForReconnectRecord(entry->peer_ip);
  // Ids that have a reconnect record stay free for their targets.
  while (true) {
    const uint32_t id = next_rlbid++;
    if (findReconnectRecord(id) || findTarget(id)) continue;
    entry->rlbid = id;
    // The slot is taken first, so that the fatal text can still name the
    // entry: a refused unique_ptr would already have freed it.
    const auto [slot, inserted] = m_targets.try_emplace(id);
    if (!inserted) {
      EXCEPT("RLB: failed to insert registered target rlbid %lu for %s", id_arg(id),
             entry->connection->peer_text());
    }
    slot->second.reset(entry);
    break;
  }
  // The target must show this number again to reclaim its id, so it comes from the secure
  // generator and not from a counter.
  const uint32_t cookie = secure_random_uint();
  auto record = std::make_unique<RLBReconnectRecord>(
      entry->rlbid, cookie, peer_ip_of(*entry->connection), quarlo_platform::wall_clock_seconds());
  // The reference stays good after the move below, because only the pointer changes hands and the
  // record itself stays in place.
  const RLBReconnectRecord& stored = *record;
  AddReconnectInfo(std::move(record));
  appendReconnectRecord(stored);
  rewriteReconnectFileWhenStale();
  connectTarget(entry);
  dprintf(D_FULLDEBUG, "RLB: registered target daemon %s with rlbid %lu\n",
          entry->connection->peer_text(), id_arg(entry->rlbid));
}

// The caller sets entry->rlbid to the id being claimed. Ownership passes only when the result is
// true; after false the entry is still the caller's. All checks come before any change, so a
// refused claim leaves the target now connected under that id untouched.
bool RLBServer::reconnectTarget(RLBTargetEntry* entry, uint32_t cookie) {
  const char* description = entry->connection->peer_text();
  const uint32_t id = entry->rlbid;
  RLBReconnectRecord* reconnect_info = findReconnectRecord(id);
  if (!reconnect_info) {
    dprintf(D_ALWAYS,
            "RLB: reconnect request from target daemon %s with rlbid %lu, but this rlbid has no "
            "reconnect info!\n",
            description, id_arg(id));
    return false;
  }
  const char* peer_ip = peer_ip_of(*entry->connection);
  // With reconnect_allow_any_ip set, a different address is only logged, and the cookie alone then
  // decides.
  if (std::strcmp(reconnect_info->peer_ip, peer_ip) != 0) {
    if (!reconnect_allow_any_ip) {
      dprintf(D_ALWAYS,
              "RLB: reconnect request from target daemon %s with rlbid %lu has wrong IP! "
              "(expected IP=%s)  - request denied\n",
              description, id_arg(id), reconnect_info->peer_ip);
      return false;
    }
    dprintf(D_FULLDEBUG,
            "RLB: reconnect request from target daemon %s with rlbid %lu moved from "
            "previous_ip=%s to new_ip=%s\n",
            description, id_arg(id), reconnect_info->peer_ip, peer_ip);
  }
  if (cookie != reconnect_info->cookie) {
    dprintf(D_ALWAYS,
            "RLB: reconnect request from target daemon %s with rlbid %lu has wrong cookie!  "
            "(cookie=%lu)\n",
            description, id_arg(id), id_arg(cookie));
    return false;
  }
  reconnect_info->last_alive = quarlo_platform::wall_clock_seconds();
  // The old connection must go before the emplace below: a taken id would refuse the new entry,
  // and the temporary unique_ptr would free it. Its pending requests fail with it.
  if (RLBTargetEntry* existing = findTarget(id)) {
    dprintf(D_ALWAYS,
            "RLB: disconnecting existing connection from target daemon %s with rlbid %lu because "
            "this daemon is reconnecting.\n",
            existing->connection->peer_text(), id_arg(id));
    removeTarget(existing);
  }
  entry->peer_ip = peer_ip;
  // Called after the old connection is gone, so a target that replaces itself does not count twice
  // towards the bounds.
  makeRoomForTarget(entry->peer_ip);
  const bool inserted = m_targets.emplace(id, std::unique_ptr<RLBTargetEntry>(entry)).second;
  ASSERT(inserted);
  connectTarget(entry);
  rlb_server_stats.RLBReconnects.add(1);
  dprintf(D_FULLDEBUG, "RLB: reconnected target daemon %s with rlbid %lu\n", description,
          id_arg(id));
  return true;
}

// Frees the target and its connection, so callers must return without touching either. The
// reconnect record stays, which lets the target come back under its id.
void RLBServer::removeTarget(RLBTargetEntry* target) {
  // Pending requests fail without a reply: their connections close.
  while (target->m_requests && !target->m_requests->empty()) {
    removeRequest(target->m_requests->begin()->second);
    rlb_server_stats.RLBRequestsFailed.add(1);
  }
  const auto it = m_targets.find(target->rlbid);
  if (it == m_targets.end() || it->second.get() != target) {
    EXCEPT("RLB: failed to remove target rlbid=%lu, %s", id_arg(target->rlbid),
           target->connection->peer_text());
  }
  // Held until the end of the method, because the share and the log line still need the entry's
  // address, id and connection.
  const std::unique_ptr<RLBTargetEntry> removed = std::move(it->second);
  m_targets.erase(it);
  target_shares.remove(removed->peer_ip, removed->rlbid);
  RLBServerStats::moveGauge(rlb_server_stats.RLBEndpointsConnected, -1);
  dprintf(D_FULLDEBUG, "RLB: unregistered target daemon %s with rlbid %lu\n",
          removed->connection->peer_text(), id_arg(removed->rlbid));
}

// The target may be gone after the read, so nothing here uses it again, and the loop is told to
// leave the stream alone in either case.
int RLBServer::HandleRequestResultsMsg(Stream*) {
  auto* target = static_cast<RLBTargetEntry*>(DaemonCore::current()->Get_HandlerData());
  ASSERT(target);
  readTargetRecord(target);
  return DaemonCoreInterface::STREAM_KEPT;
}

void RLBServer::PollSockets() {
  // A read may remove its target (and only its own): walk a copy of the ids.
  std::vector<uint32_t> ids;
  ids.reserve(m_targets.size());
  for (const auto& [id, target] : m_targets) ids.push_back(id);
  for (const uint32_t id : ids) {
    RLBTargetEntry* target = findTarget(id);
    // Looked up again by id, since the pointer seen when the ids were copied may no longer be
    // valid.
    if (target && input_arrived(*target->connection)) readTargetRecord(target);
  }
  // The sweep has no timer of its own and runs on the polling one.
  sweepReconnectRecords();
}

void RLBServer::answerHeartbeat(RLBTargetEntry* target) {
  jovalin::Jovalin heartbeat;
  build_rlb_heartbeat(heartbeat);
  if (send_record(*target->connection, heartbeat)) {
    dprintf(D_FULLDEBUG, "RLB: sent heartbeat to target %s\n", target->connection->peer_text());
    return;
  }
  dprintf(D_ALWAYS, "RLB: failed to send heartbeat to target daemon %s with rlbid %lu\n",
          target->connection->peer_text(), id_arg(target->rlbid));
  // The target is gone after this, so readTargetRecord returns straight after the call.
  removeTarget(target);
}

void RLBServer::registerTargetSocket(RLBTargetEntry* target) {
  // Both a new request and a half-arrived record ask for the registration, so a second call must
  // do nothing.
  if (target->socket_registered) return;
  using SocketHandler = int (Service::*)(Stream*);
  DaemonCore* core = DaemonCore::current();
  const int registered =
      core->Register_Socket(target->connection.get(), target->connection->peer_text(),
                            static_cast<SocketHandler>(&RLBServer::HandleRequestResultsMsg),
                            "RLBServer::HandleRequestResultsMsg", this);
  ASSERT(registered >= 0);
  const bool data_set = core->Register_HandlerData(target);
  ASSERT(data_set);
  target->socket_registered = true;
}

// Besides telling how far the record is, this starts and ends the wait for it. An arriving record
// gets a deadline and a place on the loop; a whole or failed one gives both up.
RecordArrival RLBServer::targetRecordArrival(RLBTargetEntry* target) {
  Sock& connection = *target->connection;
  RecordArrival arrival = record_arrival(connection);
  if (arrival == RecordArrival::arriving) {
    if (!target->awaiting_record) {
      // The rest is watched for on the loop, whether or not results are
      // pending on the connection.
      target->awaiting_record = true;
      // Set only at the first look. Later pieces do not extend it, so a record that trickles in
      // still has to be whole within kRecordTimeoutSeconds of that look.
      connection.set_due_in(kRecordTimeoutSeconds);
      registerTargetSocket(target);
      return arrival;
    }
    if (!connection.due_time_passed()) return arrival;
    arrival = RecordArrival::failed;
  }
  if (target->awaiting_record) {
    target->awaiting_record = false;
    // A deadline left here would have the loop call the handler again with no record being waited
    // for.
    connection.set_due_time(0);
    // The registration stays while results are pending; otherwise the connection goes back to
    // being read by the polling timer.
    if (target->socket_registered && target->pending_results <= 0) {
      target->socket_registered = false;
      DaemonCore::current()->Cancel_Socket(&connection);
    }
  }
  return arrival;
}

// Handles one record: a heartbeat is answered, a result is matched to its request. The target may
// be removed on the way, so callers must not use it afterwards.
void RLBServer::readTargetRecord(RLBTargetEntry* target) {
  Sock& connection = *target->connection;
  const uint32_t id = target->rlbid;
  const RecordArrival arrival = targetRecordArrival(target);
  if (arrival == RecordArrival::arriving) return;
  jovalin::Jovalin record;
  if (arrival == RecordArrival::failed || !read_record(connection, record)) {
    dprintf(D_FULLDEBUG, "RLB: received disconnect from target daemon %s with rlbid %lu.\n",
            connection.peer_text(), id_arg(id));
    removeTarget(target);
    return;
  }
  // Checked before the count is lowered, because a heartbeat is not a result the target owed.
  if (is_rlb_heartbeat(record)) {
    answerHeartbeat(target);
    return;
  }
  // With two requests forwarded the count is 2. The first result leaves 1 and the socket stays
  // registered; the second leaves 0 and the socket is cancelled.
  --target->pending_results;
  if (target->pending_results <= 0 && target->socket_registered) {
    target->socket_registered = false;
    DaemonCore::current()->Cancel_Socket(&connection);
  }
  RLBResult result;
  read_rlb_result(record, result);
  // Without an id there is no telling which request was answered, so the target is dropped and its
  // pending requests fail with it.
  if (!result.request_id_valid) {
    std::string printed;
    print_jovalin_public_to_string(printed, record, nullptr);
    dprintf(D_ALWAYS,
            "RLB: received reply from target daemon %s with rlbid %lu without a valid request "
            "id: %s\n",
            connection.peer_text(), id_arg(id), printed.c_str());
    removeTarget(target);
    return;
  }
  // An id that is not found is no error: the client may have hung up first. The result is then
  // only logged, and the target stays.
  const auto found = m_requests.find(result.request_id);
  RLBPendingRequest* request = found == m_requests.end() ? nullptr : found->second.get();
  if (request && request->client_connection->input_ready()) {
    // The client hung up (or spoke out of turn): nobody waits for a reply.
    removeRequest(request);
    (result.result ? rlb_server_stats.RLBRequestsSucceeded : rlb_server_stats.RLBRequestsFailed)
        .add(1);
    request = nullptr;
  }
  // The text belongs to the request's connection, so it may be used only until finishRequest frees
  // that.
  const char* client =
      request ? request->client_connection->peer_text() : "(client which has gone away)";
  if (result.result) {
    dprintf(D_FULLDEBUG,
            "RLB: received 'success' from target daemon %s with rlbid %lu for request %s from "
            "%s.\n",
            connection.peer_text(), id_arg(id), result.request_id_text.c_str(), client);
  } else {
    dprintf(D_FULLDEBUG,
            "RLB: received error from target daemon %s with rlbid %lu for request %s from %s: "
            "%s\n",
            connection.peer_text(), id_arg(id), result.request_id_text.c_str(), client,
            result.error.c_str());
  }
  if (!request) {
    if (!result.result) {
      dprintf(D_FULLDEBUG,
              "RLB: client for request %s to target daemon %s with rlbid %lu disappeared before "
              "receiving error details.\n",
              result.request_id_text.c_str(), connection.peer_text(), id_arg(id));
    }
    return;
  }
  // Request ids come from one counter shared by all targets, so the id alone does not show that
  // the result belongs to this request. It must also carry the connect id that was forwarded.
  if (result.connect_id != request->connect_id) {
    dprintf(D_FULLDEBUG,
            "RLB: received wrong connect id (%s) from target daemon %s with rlbid %lu for "
            "request %s\n",
            result.connect_id.c_str(), connection.peer_text(), id_arg(id),
            result.request_id_text.c_str());
    removeTarget(target);
    return;
  }
  // Replies to the client, counts the outcome and frees the request.
  finishRequest(request, result.result, result.error.c_str());
}

}  // namespace quarlo
