// Pending requests: forwarded to their target, answered to their client at
// most once, and gone when the answer went out, the client hung up or the
// target went away.
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "rlb/protocol/rlb_records.h"
#include "rlb/server/rlb_server.h"
#include "rlb/server/rlb_server_io.h"
#include "rlb/server/rlb_server_stats.h"

namespace quarlo {

namespace {

// The %lu in the log texts needs an unsigned long, which uint32_t need not be.
unsigned long request_id_arg(uint32_t id) { return static_cast<unsigned long>(id); }

}  // namespace

// Takes ownership of the request: from the reset below m_requests owns it, while the target's own
// map only points to it. The target must already be in m_targets, because removeRequest finds it
// there by id.
void RLBServer::addRequest(RLBPendingRequest* request, RLBTargetEntry* target) {
  while (true) {
    const uint32_t id = next_request_id++;
    // The counter can wrap round, so an id that is still pending is passed over.
    if (m_requests.count(id)) continue;
    request->request_id = id;
    // As for targets: the slot first, so that the fatal text can name it.
    const auto [slot, inserted] = m_requests.try_emplace(id);
    if (!inserted) {
      EXCEPT("RLB: failed to insert request id %lu for %s", request_id_arg(id),
             request->client_connection->peer_text());
    }
    slot->second.reset(request);
    break;
  }
  DaemonCore* core = DaemonCore::current();
  using SocketHandler = int (Service::*)(Stream*);
  // Counts the results the target owes, not its live requests. removeRequest leaves the count
  // alone, because the target still answers a request whose client has gone; readTargetRecord
  // lowers it.
  ++target->pending_results;
  registerTargetSocket(target);
  if (!target->m_requests) {
    target->m_requests = std::make_unique<std::map<uint32_t, RLBPendingRequest*>>();
  }
  const bool inserted = target->m_requests->emplace(request->request_id, request).second;
  ASSERT(inserted);

  const int registered = core->Register_Socket(
      request->client_connection.get(), request->client_connection->peer_text(),
      static_cast<SocketHandler>(&RLBServer::HandleRequestDisconnect),
      "RLBServer::HandleRequestDisconnect", this);
  ASSERT(registered >= 0);
  // The data goes to the socket registered just before, so no other registration may come between
  // the two calls. The target's own pair is therefore finished above.
  const bool data_set = core->Register_HandlerData(request);
  ASSERT(data_set);
  rlb_server_stats.RLBRequests.add(1);
}

// A failed send answers the client and frees the request, so the caller must not use the request
// afterwards. The target itself stays connected.
void RLBServer::forwardRequest(RLBPendingRequest* request, RLBTargetEntry* target) {
  jovalin::Jovalin forwarded;
  build_rlb_forwarded_request(forwarded, request->return_address, request->connect_id,
                              request->client_connection->peer_text(), request->request_id);
  if (send_record(*target->connection, forwarded)) return;
  dprintf(D_ALWAYS,
          "RLB: failed to forward request id %lu from %s to target daemon %s with rlbid %lu\n",
          request_id_arg(request->request_id), request->client_connection->peer_text(),
          target->connection->peer_text(), request_id_arg(target->rlbid));
  finishRequest(request, false, "failed to forward request to target");
}

void RLBServer::finishRequest(RLBPendingRequest* request, bool success, const char* text) {
  // The reply goes first, because removeRequest frees the request together with its client
  // connection.
  sendRequestReply(request->client_connection.get(), success, text, request->request_id,
                   request->target_id);
  removeRequest(request);
  (success ? rlb_server_stats.RLBRequestsSucceeded : rlb_server_stats.RLBRequestsFailed).add(1);
}

void RLBServer::sendRequestReply(Sock* connection, bool success, const char* text,
                                 uint32_t request_id, uint32_t target_id) {
  // A client that already hung up after a success has what it wanted.
  if (success && connection->input_ready()) return;
  jovalin::Jovalin reply;
  build_rlb_reply(reply, success, text);
  // A reply that cannot be sent is only logged. finishRequest removes the request either way, so
  // there is no second try.
  if (send_record(*connection, reply)) return;
  dprintf(success ? D_FULLDEBUG : D_ALWAYS,
          "RLB: failed to send result (%s) for request id %lu from %s requesting a reversed "
          "connection to target daemon with rlbid %lu: %s %s\n",
          success ? "request succeeded" : "request failed", request_id_arg(request_id),
          connection->peer_text(), request_id_arg(target_id), text ? text : "",
          success ? "(since the request was successful, it is expected that the client may "
                    "disconnect before receiving results)"
                  : "");
}

void RLBServer::removeRequest(RLBPendingRequest* request) {
  // Without a daemon core (the server outliving it at exit) nothing is
  // registered any more.
  if (DaemonCore* core = DaemonCore::current()) {
    // The loop must let go of the socket before the request, which owns it, is destroyed at the
    // end of this method.
    core->Cancel_Socket(request->client_connection.get());
  }
  const auto it = m_requests.find(request->request_id);
  // The pointer is compared as well as the id, so a different request under the same id is fatal
  // rather than erased by mistake.
  if (it == m_requests.end() || it->second.get() != request) {
    EXCEPT("RLB: failed to remove request id=%lu from %s for rlbid %lu",
           request_id_arg(request->request_id), request->client_connection->peer_text(),
           request_id_arg(request->target_id));
  }
  // Moved out of the map so that the ids and the peer text stay readable for the steps after the
  // erase.
  const std::unique_ptr<RLBPendingRequest> removed = std::move(it->second);
  m_requests.erase(it);
  if (RLBTargetEntry* target = findTarget(removed->target_id); target && target->m_requests) {
    target->m_requests->erase(removed->request_id);
    // An emptied map is dropped at once, so readers of m_requests must check for null before they
    // check for empty; removeTarget's loop does both.
    if (target->m_requests->empty()) target->m_requests.reset();
  }
  dprintf(D_FULLDEBUG, "RLB: removed request id=%lu from %s for rlbid %lu\n",
          request_id_arg(removed->request_id), removed->client_connection->peer_text(),
          request_id_arg(removed->target_id));
}

// Any event on a client's connection ends its request as succeeded. When the target's result comes
// later, readTargetRecord finds no request and counts nothing, so the request is counted once.
int RLBServer::HandleRequestDisconnect(Stream*) {
  auto* request = static_cast<RLBPendingRequest*>(DaemonCore::current()->Get_HandlerData());
  ASSERT(request);
  // A client closes its request connection as soon as the reversed
  // connection reaches it.
  removeRequest(request);
  rlb_server_stats.RLBRequestsSucceeded.add(1);
  // The stream was destroyed with the request, so the loop must not close it again.
  return DaemonCoreInterface::STREAM_KEPT;
}

}  // namespace quarlo
