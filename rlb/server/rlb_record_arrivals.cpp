// Command records that have not arrived whole: the loop never waits for the
// rest. The connection is registered with the daemon core until the record
// is whole in its buffer, and closed when it does not come whole within its
// time-out, or breaks off.
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/matching/peer_record_evaluations.h"
#include "rlb/server/rlb_server.h"
#include "rlb/server/rlb_server_io.h"

namespace quarlo {

namespace {

void log_receive_failure(int command, Stream* stream) {
  if (command == RLB_REGISTER) {
    dprintf(D_ALWAYS, "RLB: failed to receive registration from %s.\n", stream->peer_text());
  } else {
    dprintf(D_ALWAYS, "RLB: failed to receive request from %s.\n", stream->peer_text());
  }
}

}  // namespace

int RLBServer::takeCommandRecord(int command, Stream* stream) {
  if (Sock* sock = kept_connection(stream)) {
    switch (record_arrival(*sock)) {
      case RecordArrival::whole: return takeArrivedRecord(command, sock);
      case RecordArrival::arriving:
        if (awaitCommandRecord(command, sock)) return DaemonCoreInterface::STREAM_KEPT;
        break;
      case RecordArrival::failed: break;
    }
  }
  log_receive_failure(command, stream);
  return 0;
}

bool RLBServer::awaitCommandRecord(int command, Sock* sock) {
  using SocketHandler = int (Service::*)(Stream*);
  sock->set_due_in(kRecordTimeoutSeconds);
  const int registered = DaemonCore::current()->Register_Socket(
      sock, sock->peer_text(), static_cast<SocketHandler>(&RLBServer::HandleRecordArrival),
      "RLBServer::HandleRecordArrival", this);
  if (registered < 0) {
    sock->set_due_time(0);
    return false;
  }
  arriving.emplace(sock, command);
  return true;
}

int RLBServer::HandleRecordArrival(Stream* stream) {
  const auto it = arriving.find(stream);
  ASSERT(it != arriving.end());
  const int command = it->second;
  Sock* sock = kept_connection(stream);
  ASSERT(sock);
  const RecordArrival arrival = record_arrival(*sock);
  if (arrival == RecordArrival::arriving && !sock->due_time_passed()) {
    return DaemonCoreInterface::STREAM_KEPT;
  }
  arriving.erase(it);
  DaemonCore::current()->Cancel_Socket(stream);
  int result = 0;
  if (arrival == RecordArrival::whole) {
    result = takeArrivedRecord(command, sock);
  } else {
    log_receive_failure(command, stream);
  }
  // The server owns the connection now: the daemon core gave it up when
  // the command handler kept it.
  if (result != DaemonCoreInterface::STREAM_KEPT) delete sock;
  return DaemonCoreInterface::STREAM_KEPT;
}

int RLBServer::takeArrivedRecord(int command, Sock* sock) {
  // The peer's record is read and evaluated here, whether it came with the
  // command or later on the loop: what ended at the evaluator's bound is
  // told once per peer.
  const char* ip = sock->peer_ip_text();
  PeerRecordScope peer_record(ip ? ip : "(unknown peer)");
  const int result = command == RLB_REGISTER ? takeRegistration(sock) : takeRequest(sock);
  peer_record.settle(command == RLB_REGISTER ? "the broker registration" : "the broker request");
  return result;
}

void RLBServer::dropArrivingRecords() {
  DaemonCore* core = DaemonCore::current();
  for (const auto& [stream, command] : arriving) {
    if (core) core->Cancel_Socket(stream);
    delete stream;
  }
  arriving.clear();
}

}  // namespace quarlo
