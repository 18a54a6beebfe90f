// The listener's answer to a forwarded request: connect to the requester,
// send the hello, hand the connection to the command handling, and report
// the outcome to the server.
#include <cstring>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "rlb/listener/rlb_listener.h"
#include "rlb/protocol/rlb_records.h"

namespace quarlo {

namespace {

// Seconds allowed for reaching the requester, separate from the timeout of the registration
// connection.
constexpr int kReverseConnectTimeout = 300;

}  // namespace

// Uses read_rlb_hello, since the command was already checked by readFromServer and the three
// attributes of the hello are all that is needed. RequestID is kept as text and echoed, never
// parsed here.
bool RLBListener::handleRequest(const jovalin::Jovalin& record) {
  RLBForwardedRequest request;
  if (!read_rlb_hello(record, request)) {
    // One bad record from a server must not end every daemon registered
    // there: it is dropped and the connection stays.
    std::string text;
    print_jovalin_public_to_string(text, record, nullptr);
    dprintf(D_ALWAYS, "RLBListener: invalid RLB request from %s: %s\n", m_broker_address.c_str(),
            text.c_str());
    return false;
  }
  std::string name;
  record.ComputeAttrString("Name", name);
  // The name becomes the log description and the peer text. A name such as "tool" gains " with
  // reverse connect address " and the address, unless it contains that address already.
  if (name.find(request.my_address) == std::string::npos) {
    name += " with reverse connect address ";
    name += request.my_address;
  }
  dprintf(D_NETWORK | D_VERBOSE, "RLBListener: received request to connect to %s, request id %s.\n",
          name.c_str(), request.request_id_text.c_str());
  return startReverseConnect(request.my_address, request.connect_id, request.request_id_text, name);
}

// Starts a non-blocking connect and returns; true means only that it is under way.
// ReverseConnected finishes the work, and each failure here is reported to the server at once.
bool RLBListener::startReverseConnect(const std::string& address, const std::string& connect_id,
                                      const std::string& request_id,
                                      const std::string& description) {
  Daemon requester(DT_ANY, address.c_str());
  ErrorStack errors;
  Sock* sock =
      requester.makeConnectedSocket(Stream::reli_sock, kReverseConnectTimeout, 0, &errors, true);
  RLBForwardedRequest request;
  request.my_address = address;
  request.connect_id = connect_id;
  request.request_id_text = request_id;
  // On the heap because it must outlive this call: it is handed to ReverseConnected as handler
  // data. Until that handover each early return deletes it.
  auto* hello = new jovalin::Jovalin;
  build_rlb_hello(*hello, request);
  if (!sock) {
    reportReverseConnectResult(*hello, false, "failed to initiate connection");
    delete hello;
    return false;
  }
  if (!description.empty()) {
    const char* ip = sock->peer_ip_text();
    // The peer's IP is added only when the description lacks it, giving "description at address";
    // with no IP text the description stands alone.
    if (!ip || !*ip || description.find(ip) != std::string::npos) {
      sock->set_peer_text(description.c_str());
    } else {
      const std::string described = description + " at " + sock->peer_sinful_text();
      sock->set_peer_text(described.c_str());
    }
  }
  // Taken before the socket is registered, as the core then holds a bare pointer to this listener.
  // The failure branch below gives it back.
  addRef();  // released by ReverseConnected
  DaemonCore* core = DaemonCore::current();
  const int rc =
      core->Register_Socket(sock, sock->peer_text(),
                            static_cast<DaemonCore::SocketHandler>(&RLBListener::ReverseConnected),
                            "RLBListener::ReverseConnected", this);
  if (rc < 0) {
    reportReverseConnectResult(*hello, false,
                               "failed to register socket for non-blocking reversed connection");
    delete hello;
    delete sock;
    releaseRef();
    return false;
  }
  // From here ReverseConnected owns the hello and deletes it.
  if (!core->Register_HandlerData(hello)) EXCEPT("Assertion ERROR on (%s)", "rc");
  return true;
}

// Runs once per reversed connection, whether the connect succeeded or not. On every path it
// reports one result, deletes the hello and releases the reference taken by startReverseConnect.
int RLBListener::ReverseConnected(Stream* stream) {
  DaemonCore* core = DaemonCore::current();
  auto* hello = static_cast<jovalin::Jovalin*>(core->Get_HandlerData());
  if (!hello) EXCEPT("Assertion ERROR on (%s)", "msg_ad");
  // The socket must leave the core's table before it is either handed on or deleted below.
  core->Cancel_Socket(stream);
  auto* sock = dynamic_cast<ReliSock*>(stream);
  bool handed_over = false;
  if (sock && sock->state() == Sock::sock_connected) {
    sock->encode();
    int command = RLB_REVERSE_CONNECT;
    // The requester gets the command number first, then the hello with its own connect id, by
    // which it can match the connection to its waiting request.
    if (sock->code(command) && emitJovalin(*sock, *hello) == 1 && sock->end_of_message()) {
      // This side opened the connection but will now serve commands on it, so the roles are
      // switched before the command handling sees the socket.
      sock->mark_server_side();
      sock->clear_header_digests();
      core->HandleReqAndRelease(sock);
      // HandleReqAndRelease has taken the socket, so it is not touched again; the report below
      // needs only the hello. The success reported is that of the connection, not of the command
      // that arrives on it.
      handed_over = true;
      reportReverseConnectResult(*hello, true, nullptr);
    } else {
      reportReverseConnectResult(*hello, false, "failure writing reverse connect command");
    }
  } else {
    reportReverseConnectResult(*hello, false, "failed to connect");
  }
  delete hello;
  if (!handed_over) delete stream;
  // Last use of the listener, which may be destroyed here if the set dropped it meanwhile.
  releaseRef();
  return DaemonCoreInterface::STREAM_KEPT;
}

// Takes the ids from the hello, so the result carries the same three attributes the server sent.
// If the registration connection is gone the result is lost without a retry; if this write fails,
// the listener disconnects and schedules a reconnect.
void RLBListener::reportReverseConnectResult(const jovalin::Jovalin& hello, bool success,
                                             const char* text) {
  RLBForwardedRequest request;
  read_rlb_hello(hello, request);
  if (success) {
    dprintf(D_NETWORK | D_VERBOSE,
            "RLBListener: created reversed connection for request id %s to %s: %s\n",
            request.request_id_text.c_str(), request.my_address.c_str(), text ? text : "");
  } else {
    dprintf(D_ALWAYS,
            "RLBListener: failed to create reversed connection for request id %s to %s: %s\n",
            request.request_id_text.c_str(), request.my_address.c_str(), text ? text : "");
  }
  jovalin::Jovalin result;
  build_rlb_result(result, request, success, text);
  writeToServer(result);
}

}  // namespace quarlo
