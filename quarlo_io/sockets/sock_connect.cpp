// Outbound connects of Sock: choosing the target address, the attempt loop
// with its time-outs and one-second pauses, the non-blocking variant that the
// event loop drives, and the failure reports.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/address_settings.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

namespace platform = quarlo_platform;

// Counts characters without the terminating zero; the buffer in set_connect_failure_errno adds one
// for it. Its format yields at most 15 + 9 + 11 + 30 = 65 characters, so a reason built there is
// not cut by this bound.
constexpr size_t kLongestFailureReason = 150;

time_t now() { return static_cast<time_t>(platform::wall_clock_seconds()); }

// A protocol may be used when it is not switched off and this host has an
// address of it.
bool protocol_allowed(const char* enable_knob, const char* address_knob) {
  // setting: read by protocol_allowed
  if (protocol_setting_is(enable_knob, false)) return false;
  // setting: read by protocol_allowed
  char* address = config_string(address_knob);
  // Worked out before the free below, because it reads the text that the free releases.
  const bool present = address != nullptr && *address != '\0';
  free(address);
  return present;
}

// Exact text equality; a missing text equals nothing.
bool text_equals(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

// Whether a shared-port target is this daemon itself: the same host and
// port as its public command address, and the same shared-port id when that
// address has one. Never in a process without a daemon core.
bool names_this_daemon(const Sinful& target) {
  // Null in a process without a daemon core, where the target cannot be this process.
  const char* own_text = dc_own_command_address();
  if (!own_text) return false;
  const Sinful own(own_text);
  if (!text_equals(target.hostText(), own.hostText()) ||
      !text_equals(target.portText(), own.portText())) {
    return false;
  }
  // Several daemons can share one host and port, so the id decides between them. When this
  // daemon's own address has no id, host and port alone are enough, whatever id the target
  // carries.
  if (own.getSharedPortID() && !text_equals(target.getSharedPortID(), own.getSharedPortID())) {
    return false;
  }
  dprintf(D_FULLDEBUG, "Bypassing connection to shared port server %s, because that is me.\n",
          own_text);
  return true;
}

}  // namespace

// ---- choosing the address ------------------------------------------------------

bool Sock::choose_connect_address(const char* text, std::string& out) {
  // Both settings act only on the scoring below. Which protocols may be used at all is decided
  // separately, so a preference for IPv4 cannot bring in an IPv4 address while IPv4 is off.
  const bool ignore_preference = config_bool("IGNORE_TARGET_PROTOCOL_PREFERENCE", false);
  const bool prefer_ipv4 = config_bool("PREFER_OUTBOUND_IPV4", false);
  const bool ipv4_allowed = protocol_allowed("ENABLE_IPV4", "IPV4_ADDRESS");
  const bool ipv6_allowed = protocol_allowed("ENABLE_IPV6", "IPV6_ADDRESS");
  // With neither protocol usable no connect can succeed, so this ends in EXCEPT instead of a false
  // that would send the caller on to guess_address_string.
  if (!ipv4_allowed && !ipv6_allowed) {
    EXCEPT(
        "Unwilling or unable to try IPv4 or IPv6.  Check the settings ENABLE_IPV4, "
        "ENABLE_IPV6, and NETWORK_INTERFACE.");
  }

  Sinful sinful(text);
  // A plain host name or a contact text without an address list is left to guess_address_string;
  // out, _who and sinful's host stay as they were.
  if (!sinful.valid() || !sinful.hasAddrs()) return false;
  const std::vector<quarlo_sockaddr> addresses =
      *std::unique_ptr<std::vector<quarlo_sockaddr>>(sinful.copyAddrs());

  std::vector<std::pair<int, quarlo_sockaddr>> scored;
  for (const quarlo_sockaddr& address : addresses) {
    const int rank = address.usefulness_rank();
    // Ranks are negated because the sort is ascending: the most useful address gets the lowest
    // score and is tried first.
    int score = -rank;
    if (ignore_preference) {
      // The factor of 100 keeps the protocol bonus of 10 from outweighing a rank. With IPv4
      // preferred, rank 3 gives -310 for IPv4 and -300 for IPv6, so IPv4 goes first; an IPv6
      // address of rank 4 scores -400 and still beats both.
      score = -100 * rank;
      if (prefer_ipv4 ? address.is_ipv4() : !address.is_ipv4()) score -= 10;
    }
    scored.emplace_back(score, address);
  }
  // The sort has to be stable: addresses with equal scores keep the order in which the target
  // listed them, which is how the target's own preference counts when it is not ignored.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  dprintf(D_HOSTNAME, "Found address %lu candidates:\n", static_cast<unsigned long>(scored.size()));
  for (const auto& [score, address] : scored) {
    dprintf(D_HOSTNAME, "\t%d\t%s\n", score, address.ip_port_text().c_str());
  }

  for (const auto& [score, address] : scored) {
    const MyString candidate = address.ip_port_text();
    dprintf(D_HOSTNAME, "Considering address candidate %s.\n", candidate.c_str());
    if ((address.is_ipv4() && ipv4_allowed) || (address.is_ipv6() && ipv6_allowed)) {
      dprintf(D_HOSTNAME, "Found compatible candidate %s.\n", candidate.c_str());
      // Only host and port are replaced. The rest of the contact text, such as a shared-port id or
      // a broker contact, stays in out, and try_indirect_connect reads it from there.
      sinful.putHost(address.ip_text().c_str());
      sinful.putPortNumber(address.port_number(), false);
      out = sinful.sinfulText();
      replace_text(connect_addr_text, out.c_str());
      _who = address;
      clear_caches();
      return true;
    }
  }
  dprintf(D_ALWAYS,
          "Sock::do_connect() unable to locate address of a compatible protocol in Sinful "
          "string '%s'.\n",
          text);
  return false;
}

// Fills out from a contact text, a literal IP address or a host name, tried in that order so that
// a literal needs no lookup. The port argument counts for the last two; a contact text brings its
// own. Returns false when none of them gives an address.
bool Sock::guess_address_string(const char* host, int port, quarlo_sockaddr& out) {
  dprintf(D_HOSTNAME, "Guess address string for host = %s, port = %d\n", host, port);
  if (host[0] == '<') {
    // A contact text that does not read leaves no address to connect to.
    if (!out.from_sinful(host)) return false;
    dprintf(D_HOSTNAME, "it was sinful string. ip = %s, port = %d\n", out.ip_text().c_str(),
            out.port_number());
    return true;
  }
  if (out.from_ip_string(host)) {
    out.assign_port(static_cast<unsigned short>(port));
    return true;
  }
  const std::vector<quarlo_sockaddr> found = lookup_host_addresses(host);
  if (found.empty()) return false;
  // Just the first address of the lookup is used; a connect that fails is repeated against this
  // same one.
  out = found.front();
  out.assign_port(static_cast<unsigned short>(port));
  return true;
}

// ---- the connect -------------------------------------------------------------------

bool Sock::set_connect_target(const char*& host, int port, std::string& chosen) {
  if (choose_connect_address(host, chosen)) {
    host = chosen.c_str();
    return true;
  }
  // The peer of an earlier connect must not show through if the guess below fails or fills in only
  // part of the address.
  _who.wipe();
  if (!guess_address_string(host, port, _who)) {
    _who.wipe();
    return false;
  }
  if (host[0] == '<') {
    replace_text(connect_addr_text, host);
  } else {
    replace_text(connect_addr_text, _who.ip_text().c_str());
  }
  clear_caches();
  return true;
}

// Starts a connect and returns 1 when connected, 0 on failure and CONNECT_IN_PROGRESS when a
// non-blocking one must be continued through finish_connect. The order matters: the target is
// settled first, an indirect route may then take over, and only a direct connect binds the socket
// and sets up the attempt fields.
int Sock::do_connect(const char* host, int port, bool non_blocking, ErrorStack* errstack) {
  if (!host || port < 0) return 0;

  // Has to live as long as this call: set_connect_target may point host into it, and host is read
  // until it is duplicated below.
  std::string chosen;
  if (!set_connect_target(host, port, chosen)) return 0;

  const int indirect = try_indirect_connect(host, port, non_blocking, errstack);
  if (indirect != CONNECT_NOT_HANDLED) return indirect;

  if (_state == sock_virgin || _state == sock_assigned) {
    bind(_who.protocol_kind(), true, 0, false);
  }
  // The result of bind is judged by the state it leaves. A socket that is already connected or
  // waiting on a connect also ends here, before its attempt fields are overwritten.
  if (_state != sock_bound) return 0;

  connect_timeout = timeout_secs;
  // Two limits follow from here. With a time-out of 5 and exact_connect_timeout unset,
  // connect_timeout becomes 10, so the whole connect may go on for 10 seconds while attempt_limit
  // lies 5 seconds after the start. With exact_connect_timeout set both lie at 5.
  if (connect_timeout < 10 && !exact_connect_timeout) connect_timeout = 10;
  connect_start = now();
  connect_deadline = connect_start + connect_timeout;
  attempt_limit = timeout_secs ? connect_start + timeout_secs : 0;
  connect_failed = false;
  failure_reported = false;
  connect_give_up = false;
  connect_non_blocking = non_blocking;
  // host may point into connect_host when a caller connects again.
  char* host_copy = strdup(host);
  free(connect_host);
  connect_host = host_copy;
  connect_port = port;
  // connect_attempt changes the time-out for a non-blocking connect; this copy is what gets
  // restored afterwards.
  saved_timeout = timeout_secs;
  set_connect_failure_reason(nullptr);
  return finish_connect();
}

// Returns CONNECT_NOT_HANDLED when the caller should connect directly, otherwise the result of the
// local hand-over or of the broker. Even in the direct case it has a lasting effect: it records or
// clears the target's shared-port id.
int Sock::try_indirect_connect(const char* host, int port, bool non_blocking,
                               ErrorStack* errstack) {
  if (!host || host[0] != '<') return CONNECT_NOT_HANDLED;
  const Sinful sinful(host);
  if (!sinful.valid()) return CONNECT_NOT_HANDLED;

  if (const char* shared_port_id = sinful.getSharedPortID()) {
    const char* shared_port_ip = sinful.hostText();
    // The server has not published its port yet.
    const bool port_unset = text_equals(sinful.portText(), "0");
    const bool host_is_local =
        text_equals(shared_port_ip, local_host_address(ADDRESS_PROTOCOL_IPV4).ip_text().c_str());
    const bool is_me = names_this_daemon(sinful);
    // Two cases skip the shared port server: it runs on this host but has no port to connect to
    // yet, or the target is this very daemon. Both pass the socket over locally.
    if ((port_unset && host_is_local) || is_me) {
      if (port_unset && host_is_local) {
        dprintf(D_FULLDEBUG,
                "Bypassing connection to shared port server, because its address is not yet "
                "established; passing socket directly to %s.\n",
                host);
      }
      if (!shared_port_ip) EXCEPT("Assertion ERROR on (%s)", "sharedPortIP");
      return connect_shared_port_local(shared_port_id, shared_port_ip, non_blocking);
    }
    set_target_shared_port_id(shared_port_id);
  } else {
    // Clears an id recorded for an earlier target, so that it does not carry over to this one.
    set_target_shared_port_id(nullptr);
  }

  const char* broker = sinful.getRLBContact();
  if (broker && *broker) return connect_via_broker(broker, host, port, non_blocking, errstack);
  return CONNECT_NOT_HANDLED;
}

// Runs attempts until one connects, the deadline passes or a failure rules out another try. A
// blocking connect loops here with pauses; a non-blocking one returns CONNECT_IN_PROGRESS and is
// called again, and _state tells where to go on: sock_connect_pending goes straight to the
// readiness test, sock_connect_pending_retry starts a new attempt.
int Sock::finish_connect() {
  for (;;) {
    bool timed_out = false;
    if (_state == sock_connect_pending_retry) _state = sock_bound;
    if (_state == sock_bound) {
      if (connect_attempt()) return 1;
      // No failure and still bound means the connect is under way. A state other than bound, such
      // as connected after a failed mark_connected, must not be turned into pending.
      if (!connect_failed && !connect_give_up && _state == sock_bound) {
        _state = sock_connect_pending;
      }
      if (connect_non_blocking && _state == sock_connect_pending) {
        dprintf(D_NETWORK, "non-blocking CONNECT started fd=%d dst=%s\n", sock_handle,
                peer_sinful_text());
        return CONNECT_IN_PROGRESS;
      }
    }

    while (_state == sock_connect_pending) {
      int64_t wait = 0;
      if (!connect_non_blocking) {
        // The wait is what is left until attempt_limit, not a fresh time-out. With a time-out of
        // 20 and 5 seconds gone it is 15; once the limit has passed it is 0, never negative. A
        // non-blocking connect keeps 0 and only looks.
        wait = std::max<int64_t>(attempt_limit - now(), 0);
        wait = std::min<int64_t>(wait, timeout_secs);
      }
      Selector selector;
      selector.add_fd(sock_handle, Selector::IO_WRITE);
      selector.add_fd(sock_handle, Selector::IO_EXCEPT);
      selector.arm_timeout(wait, 0);
      selector.run();

      if (selector.did_time_out()) {
        // The timed-out handle still has a connect under way, so a blocking caller needs a new one
        // for the next attempt. A non-blocking connect keeps its handle, since the same attempt
        // may still complete later.
        if (!connect_non_blocking) reset_after_failed_connect();
        break;
      }
      // A signal says nothing about the connect; going round again computes the wait anew, so
      // signals do not lengthen it.
      if (selector.was_signalled()) continue;
      if (selector.has_failed()) {
        set_connect_failure_errno(selector.select_errno(), "select");
        connect_failed = true;
        connect_give_up = true;
        reset_after_failed_connect();
        break;
      }
      int error = 0;
      // Writable alone does not mean connected, because a refused connect also makes the handle
      // ready. The pending error tells the two apart.
      if (platform::socket_pending_error(sock_handle, &error) != 0) {
        set_connect_failure_errno(errno, "getsockopt");
        dprintf(D_NETWORK, "Sock::test_connection - getsockopt failed\n");
        connect_failed = true;
        _state = sock_bound;
        reset_after_failed_connect();
        break;
      }
      if (error != 0) {
        set_connect_failure_errno(error, "connect");
        connect_failed = true;
        _state = sock_bound;
        reset_after_failed_connect();
        break;
      }
      if (selector.fd_ready(sock_handle, Selector::IO_EXCEPT)) {
        _state = sock_bound;
        connect_failed = true;
        set_connect_failure_reason("select() detected failure");
        reset_after_failed_connect();
        break;
      }
      if (saved_timeout != timeout_secs) set_timeout_raw(saved_timeout);
      return mark_connected("CONNECT") ? 1 : 0;
    }

    // The exchange's own deadline ends the connect as the connect time-out
    // does: the event loop wakes for whichever comes first (due_time), and
    // a connect that went on past it would hold its caller to the time-out.
    if ((connect_deadline && now() >= connect_deadline) || due_time_passed()) {
      timed_out = true;
    } else if (!connect_give_up) {
      // Only the first failed attempt of a connect is logged here. Later ones stay quiet until the
      // final report, so a long retry does not fill the log once a second.
      if (connect_failed && !failure_reported) {
        failure_reported = true;
        report_connect_failure(false);
      }
      if (connect_non_blocking) {
        if (_state == sock_connect_pending) return CONNECT_IN_PROGRESS;
        if (_state != sock_bound) reset_after_failed_connect();
        // The next attempt is left to a later call, and retry_time is what connect_timer_due hands
        // to the event loop for it. This takes the place of the one-second sleep of a blocking
        // connect.
        _state = sock_connect_pending_retry;
        retry_time = now() + 1;
        dprintf(D_NETWORK, "non-blocking CONNECT  waiting for next attempt fd=%d dst=%s\n",
                sock_handle, peer_sinful_text());
        return CONNECT_IN_PROGRESS;
      }
      platform::sleep_seconds(1);
      continue;
    }

    if (_state != sock_bound) reset_after_failed_connect();
    report_connect_failure(timed_out);
    return 0;
  }
}

// Makes one connect call. True means connected, which happens only in a blocking connect; false
// covers both a failure and a connect under way, and the caller tells them apart by
// connect_failed, connect_give_up and _state.
bool Sock::connect_attempt() {
  connect_failed = false;
  connect_give_up = false;
  if (connect_non_blocking && set_io_timeout(1) < 0) {
    connect_give_up = true;
    set_connect_failure_reason("Failed to set timeout.");
    return false;
  }
  if (sockaddr_connect(sock_handle, _who) == 0) {
    // A non-blocking connect that succeeds at once still returns false. finish_connect then marks
    // it pending and confirms it through the selector, so every non-blocking connect completes on
    // one path.
    if (!connect_non_blocking) return mark_connected("CONNECT");
    return false;
  }
  const int error = errno;
  if (!platform::error_is_connect_pending(error)) {
    connect_failed = true;
    set_connect_failure_errno(error, "connect");
    reset_after_failed_connect();
  }
  return false;
}

// Replaces the handle with a new one, bound and ready for another attempt. If that cannot be done
// it sets connect_give_up, which ends the loop in finish_connect.
void Sock::reset_after_failed_connect() {
  // Only the handle goes: the target, the peer address and the connect's own
  // fields stay for the next attempt.
  if (sock_handle != INVALID_SOCKET) platform::close_socket(sock_handle);
  sock_handle = INVALID_SOCKET;
  _state = sock_virgin;
  clear_caches();
  if (!assign_for_peer()) {
    dprintf(D_ALWAYS, "assign() failed after a failed connect!\n");
    connect_give_up = true;
    return;
  }
  if (!bind(_who.protocol_kind(), true, 0, false)) {
    connect_give_up = true;
    return;
  }
  if (saved_timeout != timeout_secs) set_timeout_raw(saved_timeout);
}

// Completes a connect by sending the shared-port id before the caller uses the stream. If that
// fails, connect_give_up is set and false returned although _state already says connected, so the
// state alone does not prove success.
bool Sock::mark_connected(const char* kind) {
  _state = sock_connected;
  if (dprintf_category_enabled(D_NETWORK)) {
    const std::string own = local_sinful_text();
    const char* peer = peer_sinful_text();
    dprintf(D_NETWORK, "%s bound to %s fd=%d peer=%s\n", kind, own.c_str(), sock_handle,
            peer ? peer : "(null)");
  }
  if (!send_shared_port_id()) {
    connect_give_up = true;
    set_connect_failure_reason("Failed to send shared port id.");
    return false;
  }
  return true;
}

// Between attempts the next event is the retry, during one it is the attempt's limit. A result of
// 0 means no limit, as when the time-out is 0.
time_t Sock::connect_timer_due() const {
  return _state == sock_connect_pending_retry ? retry_time : attempt_limit;
}

// While a connect is pending, gives the earlier of its timer and the stream's deadline, with 0 in
// either meaning none. Timer 100 and deadline 90 give 90; timer 100 and deadline 0 give 100.
time_t Sock::due_time() {
  if (is_connect_pending()) {
    const time_t due = connect_timer_due();
    if (due != 0 && (deadline == 0 || due <= deadline)) return due;
    return deadline;
  }
  return Stream::due_time();
}

// ---- failures -------------------------------------------------------------------------

void Sock::set_connect_failure_errno(int error, const char* call_name) {
  const char* word = "";
  switch (error) {
    case ECONNREFUSED: word = " connection refused"; break;
    case EHOSTDOWN: word = " host down"; break;
    case EHOSTUNREACH:
    case ENETUNREACH: word = " no route to host"; break;
    default: break;
  }
  // The errors that have a word here are the ones not worth repeating, so having a word also ends
  // the retries. Any other error leaves connect_give_up alone and the loop may try again.
  if (*word) connect_give_up = true;
  char reason[kLongestFailureReason + 1];
  snprintf(reason, sizeof(reason), "%.15s errno = %d%.30s", call_name, error, word);
  set_connect_failure_reason(reason);
  // Has to come after set_connect_failure_reason, which resets this field to 0.
  connect_failure_errno_ = error;
}

// Stores a reason that has no system error behind it, hence the 0. do_connect passes null to clear
// what an earlier connect left.
void Sock::set_connect_failure_reason(const char* reason) {
  replace_text(connect_failure_reason_, reason);
  connect_failure_errno_ = 0;
}

void Sock::report_connect_failure(bool timed_out) {
  std::string reason;
  // A recorded reason wins over the time-out text, so a connect that kept failing until its
  // deadline reports its last error. The time-out text appears when nothing was recorded.
  if (connect_failure_reason_ && (*connect_failure_reason_ || !timed_out)) {
    reason = connect_failure_reason_;
  } else if (timed_out) {
    reason = "timed out after " + std::to_string(connect_timeout) + " seconds";
  }
  char tail[128] = "";
  // The promise to go on is made only when another attempt will follow. With connect_timeout 20
  // and 5 seconds gone it reads 20 total seconds, 15 to go.
  if (!connect_give_up && !timed_out) {
    snprintf(tail, sizeof(tail), "  Will keep trying for %ld total seconds (%ld to go).",
             static_cast<long>(connect_timeout), static_cast<long>(connect_deadline - now()));
  }
  // A contact text is left out because the peer's address printed after it already says the same.
  const char* host = connect_host && connect_host[0] != '<' ? connect_host : "";
  const char* peer = peer_sinful_text();
  dprintf(D_ALWAYS, "attempt to connect to %s%s%s failed%s%s.%s\n", host, *host ? " " : "",
          peer ? peer : "", reason.empty() ? "" : ": ", reason.c_str(), tail);
}

}  // namespace quarlo
