// The blocking path: for each contact, a listening place of our own, the
// request to the broker, and a wait for the peer's hello and the broker's
// reply.
#include <memory>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/addresses/rlb_contact.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "rlb/client/rlb_client.h"
#include "rlb/protocol/rlb_records.h"

namespace quarlo {

namespace {

// Gets a connection by having the peer call back while the calling thread waits. For each contact,
// reverseConnectBlocking opens a listener, sends the broker a request naming that listener's
// address and the connect id, and lets waitForConnection watch the listener and the broker's
// socket together. A connection back is accepted straight into the target socket and kept only if
// its hello carries the same id; the broker's yes alone does not end the wait. A refusal, an
// unreadable reply or a spent wait leads on to the next contact, while a failure to open the local
// listener ends the whole attempt.
constexpr int kBrokerStartTimeout = 20;

// Seconds the wait for one contact may last: the broker's own start
// time-out, or the caller's time-out or what is left to its deadline where
// shorter (at least 1 second). A broker that never answers, answers yes and
// has nobody call back, or lets a forged call-back come must not hang the
// caller.
int64_t wait_limit(ReliSock& target) {
  int64_t limit = kBrokerStartTimeout;
  const int timeout = target.current_timeout();
  // A time-out of 0 or less sets no bound here. With a time-out of 10 and a deadline 4 seconds
  // away, the limit goes from 20 to 10 to 4.
  if (timeout > 0 && timeout < limit) limit = timeout;
  const time_t deadline = target.due_time();
  if (deadline) {
    int64_t left = static_cast<int64_t>(deadline) - quarlo_platform::wall_clock_seconds();
    // A deadline that is now or already past gives 1, so the wait still gets a turn and its
    // message names a positive length.
    if (left < 1) left = 1;
    if (left < limit) limit = left;
  }
  return limit;
}

// Bounds the reads of one socket by the end of the contact's wait, putting
// its own deadline back when the reads are done.
class WaitEndScope {
 public:
  WaitEndScope(Sock& sock, time_t wait_end) : sock_(sock), kept_(sock.Stream::due_time()) {
    // The scope can only tighten the deadline; 0 stands for none. With wait_end 520, a kept
    // deadline of 540 becomes 520, while one of 500 stays.
    if (kept_ == 0 || wait_end < kept_) sock_.set_due_time(wait_end);
  }
  // Runs on early returns too. It matters most for the target socket, which outlives the wait and
  // must go back to its owner with the deadline it came with.
  ~WaitEndScope() { sock_.set_due_time(kept_); }
  WaitEndScope(const WaitEndScope&) = delete;
  WaitEndScope& operator=(const WaitEndScope&) = delete;

 private:
  Sock& sock_;
  time_t kept_;
};

}  // namespace

// Tries m_contacts in order and returns at the first valid connection. The error stack may be
// null; otherwise it collects entries from several contacts, so it can hold some even when the
// result is true.
bool RLBClient::reverseConnectBlocking(ErrorStack* errors) {
  m_next_contact = 0;
  for (const std::string& contact : m_contacts) {
    std::string broker_address;
    std::string id_text;
    if (!split_rlb_contact(contact.c_str(), broker_address, id_text, m_target_description.c_str(),
                           errors)) {
      continue;
    }
    // Each contact's listening place is closed before the next is tried.
    std::unique_ptr<ReliSock> listen_sock;
    std::unique_ptr<SharedPortEndpoint> endpoint;
    std::string listen_address;
    if (!shared_port_wanted(nullptr)) {
      // The contact holds a bare address, so it is wrapped in the brackets from_sinful reads. Only
      // its protocol is used: the listener has to be of the same kind as the broker's address.
      const std::string faked = "<" + broker_address + ">";
      quarlo_sockaddr broker_sockaddr;
      if (!broker_sockaddr.from_sinful(faked.c_str())) {
        dprintf(
            D_FULLDEBUG,
            "Failed to generate quarlo_sockaddr from faked sinful '%s', ignoring this broker.\n",
            faked.c_str());
        continue;
      }
      listen_sock = std::make_unique<ReliSock>();
      if (!listen_sock->bind(broker_sockaddr.protocol_kind(), false, 0, false)) {
        dprintf(D_ALWAYS, "RLBClient: can't bind listen socket\n");
        return false;
      }
      // Listening starts before the address is read and the request goes out, so a peer that
      // connects back at once finds the listener ready.
      if (!listen_sock->listen()) {
        const std::string message =
            "Failed to listen for reversed connection from " + m_target_description + ".";
        if (errors) errors->pushEntry("RLBClient", 6001, message.c_str());
        dprintf(D_ALWAYS, "RLBClient: %s\n", message.c_str());
        return false;
      }
      const char* address = listen_sock->public_sinful_text();
      listen_address = address ? address : "";
    } else {
      endpoint = std::make_unique<SharedPortEndpoint>();
      endpoint->ReadSettings();
      const char* failure = nullptr;
      if (!endpoint->OpenListenerPipe()) {
        failure = "Failed to create shared port endpoint for reversed connection from ";
      } else if (const char* address = endpoint->RemoteAddress(); address && *address) {
        listen_address = address;
      } else {
        failure =
            "Failed to get remote address for shared port endpoint for reversed connection from ";
      }
      if (failure) {
        const std::string message = failure + m_target_description + ".";
        if (errors) errors->pushEntry("RLBClient", 6001, message.c_str());
        dprintf(D_ALWAYS, "RLBClient: %s\n", message.c_str());
        return false;
      }
    }

    jovalin::Jovalin request;
    build_rlb_request(request, id_text.c_str(), m_connect_id.c_str(), requesterName().c_str(),
                      listen_address.c_str());
    dprintf(D_NETWORK | D_VERBOSE,
            "RLBClient: requesting reverse connection to %s via RLB server %s#%s; I am listening "
            "at %s.\n",
            m_target_description.c_str(), broker_address.c_str(), id_text.c_str(),
            listen_address.c_str());

    // Frees the socket of the contact tried before. If startCommand then returns null, the member
    // is null as well, and the next round's delete does nothing.
    delete m_broker_sock;
    Daemon broker(DT_COLLECTOR, broker_address.c_str());
    m_broker_sock =
        broker.startCommand(RLB_REQUEST, Stream::reli_sock, kBrokerStartTimeout, errors);
    if (!m_broker_sock) continue;
    m_broker_sock->encode();
    if (emitJovalin(*m_broker_sock, request) != 1 || !m_broker_sock->end_of_message()) {
      if (errors) {
        errors->pushEntryf("RLBClient", 6001, "Failed to write request to RLB server %s.",
                           broker_address.c_str());
      }
    }
    if (waitForConnection(listen_sock.get(), endpoint.get(), errors, broker_address, id_text)) {
      return true;
    }
  }
  return false;
}

bool RLBClient::waitForConnection(ReliSock* listen_sock, SharedPortEndpoint* endpoint,
                                  ErrorStack* errors, const std::string& broker_address,
                                  const std::string& id_text) {
  Selector selector;
  if (listen_sock) selector.add_fd(listen_sock->get_file_desc(), Selector::IO_READ);
  if (endpoint) endpoint->AddListenerToSelector(selector);
  bool watching_broker = true;
  selector.add_fd(m_broker_sock->get_file_desc(), Selector::IO_READ);
  const int64_t limit = wait_limit(*m_target_sock);
  // The loop is measured on the monotonic clock, so a change of the system time neither stretches
  // nor cuts it. The socket deadlines take wall-clock seconds, which is why wait_end is worked out
  // separately.
  const int64_t start = quarlo_platform::monotonic_nanoseconds();
  // The reads a ready socket starts end with the wait too (a second more:
  // the wall clock counts in whole seconds).
  const time_t wait_end = static_cast<time_t>(quarlo_platform::wall_clock_seconds() + limit + 1);
  constexpr int64_t kNanos = 1000000000;
  bool broker_said_yes = false;
  int refused_callbacks = 0;
  // The endpoint's listener was added to a selector local to this method, so it is taken out
  // before each return below.
  auto stop_listening = [&] {
    if (endpoint) endpoint->RemoveListenerFromSelector(selector);
  };
  while (true) {
    const int64_t elapsed = quarlo_platform::monotonic_nanoseconds() - start;
    if (elapsed < limit * kNanos) {
      // The time left is worked out anew each round, so a refused connection or the broker's yes
      // does not restart the wait. With a limit of 20 and 3.5 s gone, 16500000000 ns are left,
      // armed as 16 seconds and 500000 microseconds.
      const int64_t left = limit * kNanos - elapsed;
      selector.arm_timeout(left / kNanos, (left % kNanos) / 1000);
      selector.run();
      if (!selector.did_time_out() && !selector.has_failed()) {
        // The listener is looked at before the broker's socket: if both are ready in one round, a
        // valid connection wins even over a reply that reports failure.
        const bool listener_ready =
            listen_sock ? selector.fd_ready(listen_sock->get_file_desc(), Selector::IO_READ)
                        : endpoint->CheckListenerReady(selector);
        if (listener_ready) {
          if (acceptReversedConnection(listen_sock, endpoint, wait_end)) {
            stop_listening();
            return true;
          }
          // A refused connection does not end the wait, since the listener can be reached by
          // others than the peer, and the real one may still come. The count only chooses the text
          // of the time-out message.
          ++refused_callbacks;
        }
        if (watching_broker &&
            selector.fd_ready(m_broker_sock->get_file_desc(), Selector::IO_READ)) {
          // One reply is read per request. Left in the selector, a socket closed by the broker
          // after its answer would stay readable and make the loop spin until the limit.
          selector.remove_fd(m_broker_sock->get_file_desc(), Selector::IO_READ);
          watching_broker = false;
          WaitEndScope bounded(*m_broker_sock, wait_end);
          if (!readBrokerReply(errors)) {
            stop_listening();
            return false;
          }
          broker_said_yes = true;
        }
        continue;
      }
    }
    // Which of the three it was tells what to mend: the broker, the target
    // it forwards to, or whoever connects back in the target's place.
    std::string which;
    // Refused connections come first: with one of them and a yes from the broker, the message
    // tells of the refusal, which says more than that nobody connected.
    if (refused_callbacks > 0) {
      which = std::to_string(refused_callbacks) +
              " connection(s) back came and were refused, and no valid one came";
    } else if (broker_said_yes) {
      which = "the RLB server accepted the request, and no daemon connected back";
    } else {
      which = "the RLB server did not answer the request";
    }
    const std::string message =
        "Timed out waiting for response after requesting reversed "
        "connection from " +
        m_target_description + " rlbid " + id_text + " via RLB server " + broker_address + ": " +
        which + "; timed out after " + std::to_string(limit) + " s.";
    report(errors, message);
    stop_listening();
    return false;
  }
}

bool RLBClient::acceptReversedConnection(ReliSock* listen_sock, SharedPortEndpoint* endpoint,
                                         time_t wait_end) {
  // Both ways of accepting fill the caller's own socket, so whatever it still holds is closed
  // first. This runs again for each further connection in the same wait.
  m_target_sock->close_socket();
  if (endpoint) {
    endpoint->DoListenerAccept(m_target_sock);
    // The endpoint's accept is judged by the state it leaves the socket in.
    if (m_target_sock->state() != Sock::sock_connected) {
      dprintf(D_ALWAYS,
              "RLBClient: failed to accept() reversed connection via shared port (intended target "
              "is %s)\n",
              m_target_description.c_str());
      return false;
    }
  } else if (!listen_sock->accept(m_target_sock)) {
    dprintf(D_ALWAYS, "RLBClient: failed to accept() reversed connection (intended target is %s)\n",
            m_target_description.c_str());
    return false;
  }
  int command = 0;
  jovalin::Jovalin hello;
  m_target_sock->decode();
  bool read = false;
  {
    // The inner block puts the socket's own deadline back before the result is handled. The reads
    // follow the order of the message, command number, record, then end, and stop at the first
    // that fails.
    WaitEndScope bounded(*m_target_sock, wait_end);
    read = m_target_sock->code(command) && getJovalin(*m_target_sock, hello) &&
           m_target_sock->end_of_message();
  }
  if (!read) {
    dprintf(D_ALWAYS,
            "RLBClient: failed to read hello message from reversed connection %s (intended target "
            "is %s)\n",
            m_target_sock->peer_text(), m_target_description.c_str());
    m_target_sock->close_socket();
    return false;
  }
  std::string claim_id;
  // The id sent in the request must come back in the hello; it ties this connection to this
  // request. Another command, a missing ClaimId or a different id closes the connection, and
  // waitForConnection goes on waiting.
  if (command != RLB_REVERSE_CONNECT || !hello.ComputeAttrString("ClaimId", claim_id) ||
      claim_id != m_connect_id) {
    dprintf(D_ALWAYS,
            "RLBClient: invalid hello message from reversed connection %s (intended target is "
            "%s)\n",
            m_target_sock->peer_text(), m_target_description.c_str());
    m_target_sock->close_socket();
    return false;
  }
  dprintf(D_NETWORK | D_VERBOSE,
          "RLBClient: received reversed connection %s (intended target is %s)\n",
          m_target_sock->peer_text(), m_target_description.c_str());
  m_target_sock->clear_header_digests();
  // The socket was filled by an accept although its owner set out to connect, so it is set back to
  // the client's side before it is handed over.
  m_target_sock->mark_client_side();
  return true;
}

bool RLBClient::readBrokerReply(ErrorStack* errors) {
  jovalin::Jovalin reply;
  m_broker_sock->decode();
  if (!getJovalin(*m_broker_sock, reply) || !m_broker_sock->end_of_message()) {
    report(errors, std::string("Failed to read response from RLB server ") +
                       m_broker_sock->peer_text() + " when requesting reversed connection to " +
                       m_target_description);
    return false;
  }
  bool success = false;
  // A reply without Result, or with one that is not a boolean, counts as a refusal.
  if (!reply.ComputeAttrBool("Result", success)) success = false;
  if (success) {
    dprintf(D_NETWORK | D_VERBOSE,
            "RLBClient: received 'success' in reply from RLB server %s in response to request for "
            "reversed connection to %s\n",
            m_broker_sock->peer_text(), m_target_description.c_str());
    return true;
  }
  std::string error;
  reply.ComputeAttrString("ErrorString", error);
  report(errors, std::string("received failure message from RLB server ") +
                     m_broker_sock->peer_text() +
                     " in response to request for reversed "
                     "connection to " +
                     m_target_description + ": " + error);
  return false;
}

}  // namespace quarlo
