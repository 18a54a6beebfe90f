// Telling a peer to forget a session: the return address checked against
// the requester, the bounds on what is under way, and the message itself.
#include "quarlo_daemon_core.V6/commands/session_invalidations.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "jovalin/support/keyed_hash.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_daemon_core.V6/commands/command_dispatch.h"
#include "quarlo_daemon_core.V6/commands/command_dispatch_host.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// An IPv4 peer seen through an IPv6 socket is the IPv4 host.
quarlo_sockaddr invalidation_host(const quarlo_sockaddr& address) {
  if (address.is_ipv6()) {
    // ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, the IPv4 address.
    const unsigned char* bytes = address.address_data();
    static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      uint32_t v4 = 0;
      // Copied byte for byte, so the value keeps network order whatever the machine's own byte
      // order is.
      std::memcpy(&v4, bytes + 12, sizeof v4);
      return quarlo_sockaddr(v4, address.port_number());
    }
  }
  return address;
}

bool invalidation_names_host(const quarlo_sockaddr& named, const quarlo_sockaddr& host) {
  // Only the named side is unwrapped here; the host passed in must already have been through
  // invalidation_host, as returnTarget sees to.
  return invalidation_host(named).same_host_address(host);
}

// A peer's text as the log may show it: control bytes and bytes past
// ASCII as '?', at most 80 of them, so that a peer can neither forge log
// lines nor flood them.
std::string invalidation_loggable(const std::string& text) {
  // A text of 100 bytes comes out as its first 80 and "...", 83 in all; one of exactly 80 gets no
  // dots.
  constexpr size_t kShown = 80;
  std::string out = text.substr(0, kShown);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  if (text.size() > kShown) out += "...";
  return out;
}

}  // namespace

std::string SessionInvalidations::returnTarget(const char* return_address,
                                               const quarlo_sockaddr& requester, std::string& why) {
  // Every host named in the text is compared with this one, so it is settled first. A requester
  // without a known address family is refused, as there would be nothing to compare with.
  const quarlo_sockaddr host = invalidation_host(requester);
  if (!host.has_known_family()) {
    why = "the request came from no known address";
    return "";
  }
  // Only a contact text: a bare host name would be looked up, a route list
  // names networks of the peer's choosing.
  if (!return_address || return_address[0] != '<') {
    why = "it is not a contact address";
    return "";
  }
  const Sinful sinful(return_address);
  quarlo_sockaddr named;
  const char* port_text = sinful.valid() ? sinful.portText() : nullptr;
  // Digits only, so a sign, a space or trailing letters are refused, and at most five, so atoi
  // cannot overflow. "99999" passes here and is turned down by the range check below; anything
  // else becomes -1 and fails there too.
  const bool digits = port_text && *port_text && std::strlen(port_text) <= 5 &&
                      std::strspn(port_text, "0123456789") == std::strlen(port_text);
  const int port = digits ? std::atoi(port_text) : -1;
  if (!sinful.valid() || !sinful.hostText() || !named.from_ip_string(sinful.hostText()) ||
      port <= 0 || port > 65535) {
    why = "it is not a contact address";
    return "";
  }
  const std::string own = host.ip_text().c_str();
  if (!invalidation_names_host(named, host)) {
    why = "it names another host than " + own + ", where the request came from";
    return "";
  }
  if (sinful.getRLBContact()) {
    why = "it is reached through a broker, another host than " + own;
    return "";
  }
  // The list is ours to delete. A single address on another host refuses the whole text, even
  // though the main address matched.
  const std::unique_ptr<std::vector<quarlo_sockaddr>> others(sinful.copyAddrs());
  for (const quarlo_sockaddr& other : *others) {
    if (!invalidation_names_host(other, host)) {
      why = "it also names another host than " + own + ", where the request came from";
      return "";
    }
  }
  // The private address may come with or without its angle brackets; they are added when missing,
  // so host:port is parsed as <host:port>. One that cannot be parsed refuses the text instead of
  // being passed over.
  if (const char* private_address = sinful.privateAddrParam()) {
    std::string wrapped = private_address;
    if (wrapped.empty() || wrapped[0] != '<') wrapped = "<" + wrapped + ">";
    const Sinful private_sinful(wrapped.c_str());
    quarlo_sockaddr private_host;
    if (!private_sinful.valid() || !private_sinful.hostText() ||
        !private_host.from_ip_string(private_sinful.hostText()) ||
        !invalidation_names_host(private_host, host)) {
      why = "its private address is another host than " + own;
      return "";
    }
  }
  // Made anew from the requester's host: nothing of the text but the port
  // and what stays on that host decides where the message goes.
  quarlo_sockaddr target = host;
  // The port was checked to lie in 1 to 65535, so the narrowing cast loses nothing.
  target.assign_port(static_cast<unsigned short>(port));
  Sinful out(target.sinful_text_exact().c_str());
  // Of the optional parts only the shared-port id and the no-UDP mark are carried over. The
  // private address and the address list were checked but are left out of the result.
  if (const char* shared_port_id = sinful.getSharedPortID()) out.putSharedPortID(shared_port_id);
  if (sinful.noUdpFlag()) out.putNoUdp(true);
  return out.sinfulText() ? out.sinfulText() : "";
}

std::string SessionInvalidations::hostText(const quarlo_sockaddr& requester) {
  // This text is the key of the per-host bounds. Unwrapping first makes a.b.c.d and ::ffff:a.b.c.d
  // one host, so a peer cannot double its allowance by using both forms.
  return invalidation_host(requester).ip_text().c_str();
}

int SessionInvalidations::inFlightTo(const std::string& host) const {
  // A lookup with find, since operator[] would add an entry for each host merely asked about. No
  // entry means nothing is under way.
  const auto found = in_flight_by_host_.find(host);
  return found == in_flight_by_host_.end() ? 0 : found->second;
}

void SessionInvalidations::forgetOld(int64_t now_ms) {
  // Entries are in order of time, so the loop can stop at the first one still young; this relies
  // on now_ms never going back. A pair told at 5000 ms is forgotten once now_ms reaches 65000.
  while (!told_order_.empty() && (told_order_.front().first + kRepeatSeconds * 1000 <= now_ms ||
                                  told_order_.size() > kRememberedAtMost)) {
    // The set and the queue must hold the same keys. The key is read from the front before the pop
    // that destroys it.
    told_.erase(told_order_.front().second);
    told_order_.pop_front();
  }
}

SessionInvalidations::Verdict SessionInvalidations::admit(const std::string& host,
                                                          const std::string& session_id,
                                                          int64_t now_ms, int in_flight_limit) {
  // Old entries go first, so that a pair whose 60 seconds have just run out is not taken for a
  // repeat.
  forgetOld(now_ms);
  // Keyed: a peer cannot make another pair look told already.
  const uint64_t key = jovalin::SipHash13(jovalin::ProcessHashKey(), host + '\n' + session_id);
  // Repeats are looked for before the limits, so they count as repeated even when the host is
  // busy. A repeat does not renew the time: told at 0 and asked again at 50000 ms, the pair may be
  // sent again at 60000.
  if (told_.count(key) != 0) {
    ++counts_.repeated;
    return Verdict::kRepeated;
  }
  // A request dropped by either limit is not remembered as told, so the peer may ask for it again
  // at once.
  if (inFlightTo(host) >= kPerPeerInFlight) {
    ++counts_.dropped;
    return Verdict::kPeerBusy;
  }
  if (in_flight_ >= in_flight_limit) {
    ++counts_.dropped;
    return Verdict::kAllBusy;
  }
  // From here the place is taken, in the total and for the host, until finished(host) is called
  // once for it.
  ++in_flight_;
  ++in_flight_by_host_[host];
  told_.insert(key);
  told_order_.emplace_back(now_ms, key);
  // The second pass enforces the size bound after the insertion: with 4097 entries the oldest
  // goes. The new one is at the back and stays.
  forgetOld(now_ms);
  ++counts_.sent;
  return Verdict::kSend;
}

void SessionInvalidations::finished(const std::string& host) {
  const auto found = in_flight_by_host_.find(host);
  // An unknown host leaves the total alone too, so in_flight_ stays the sum of the counts per
  // host.
  if (found == in_flight_by_host_.end()) return;
  // Dropping the entry at zero keeps the map to hosts with something under way, so it cannot grow
  // with every host ever seen.
  if (--found->second <= 0) in_flight_by_host_.erase(found);
  --in_flight_;
}

namespace {

// DC_INVALIDATE_KEY that gives its place back once it is done, whichever
// way it ends (sent, failed, given up at its deadline, or dropped unsent).
class InvalidationMsg : public DCStringMsg {
 public:
  // The place must already have been taken by admit for this same host text; the message only
  // gives it back.
  InvalidationMsg(const char* text, std::shared_ptr<SessionInvalidations> bounds, std::string host)
      : DCStringMsg(DC_INVALIDATE_KEY, text), bounds_(std::move(bounds)), host_(std::move(host)) {}
  // Covers a message destroyed without either callback having run.
  ~InvalidationMsg() override { release(); }

  MsgClosure onSent(DCMessenger* messenger, Sock* sock) override {
    release();
    return DCStringMsg::onSent(messenger, sock);
  }
  void onSendFailed(DCMessenger* messenger) override {
    release();
    DCStringMsg::onSendFailed(messenger);
  }

 private:
  void release() {
    // Clearing the pointer makes this work once: a callback followed by the destructor gives back
    // one place, not two. Sharing ownership keeps the bounds alive for messages that outlast the
    // dispatcher's own reference.
    if (bounds_) bounds_->finished(host_);
    bounds_.reset();
  }

  std::shared_ptr<SessionInvalidations> bounds_;
  std::string host_;
};

// One for each outcome, kept at namespace scope so that its state lasts from one call to the next.
RepeatedLine invalidation_refused_line;
RepeatedLine invalidation_repeated_line;
RepeatedLine invalidation_peer_busy_line;
RepeatedLine invalidation_all_busy_line;
RepeatedLine invalidation_no_room_line;

}  // namespace

void CommandDispatch::sendSessionInvalidation(const char* address, const char* session_id,
                                              const jovalin::Jovalin* info,
                                              const quarlo_sockaddr& requester) {
  if (!address || !*address) {
    dprintf(D_SECURITY,
            "DC_AUTHENTICATE: couldn't invalidate session %s... don't know who it is from!\n",
            session_id);
    return;
  }
  // Made at first need, and shared because each message under way holds a reference to it.
  if (!invalidations_) invalidations_ = std::make_shared<SessionInvalidations>();
  SessionInvalidations& bounds = *invalidations_;
  SessionInvalidations::Counts& counts = bounds.counts();
  std::string why;
  const std::string target = SessionInvalidations::returnTarget(address, requester, why);
  const std::string host = SessionInvalidations::hostText(requester);
  if (target.empty()) {
    // Counted before the line is logged, so the total printed includes this refusal.
    ++counts.refused;
    dprintf_repeated(invalidation_refused_line, D_ALWAYS,
                     "DC_AUTHENTICATE: DC_INVALIDATE_KEY not sent to the return address %s "
                     "of a request from %s: %s (%lld such refused in all).\n",
                     invalidation_loggable(address).c_str(), host.c_str(), why.c_str(),
                     static_cast<long long>(counts.refused));
    return;
  }
  // With a setting of 16 and a safety limit of 40 the result below is min(16, 10) = 10. The outer
  // max keeps at least one message possible when the quarter rounds down to 0.
  static KeptIntSetting in_flight_setting("SEC_MAX_INVALIDATIONS_IN_FLIGHT",
                                          SessionInvalidations::kDefaultInFlight, 1);
  // The messages' connections wait in the socket table with the
  // connections waiting before authorization, which can never close them
  // for a newcomer: they may take at most a quarter of the table, and none
  // is made while the table is full.
  const int in_flight_limit =
      std::max(1, std::min(in_flight_setting.value(), sockets_.safetyLimit() / 4));
  MyString full;
  // Asked before admit, so that a full table neither takes up a place nor marks the session as
  // told.
  if (sockets_.safetyLimitExceeded(-1, &full, 1)) {
    ++counts.dropped;
    dprintf_repeated(invalidation_no_room_line, D_ALWAYS,
                     "DC_AUTHENTICATE: DC_INVALIDATE_KEY to %s dropped: %s (%lld such dropped "
                     "in all).\n",
                     invalidation_loggable(target).c_str(), full.c_str(),
                     static_cast<long long>(counts.dropped));
    return;
  }
  const int64_t now_ms = quarlo_platform::monotonic_nanoseconds() / 1000000;
  // On kSend a place is taken that only the InvalidationMsg built below gives back, so no early
  // return may be added between here and there. The other verdicts take nothing and have been
  // counted inside admit.
  switch (bounds.admit(host, session_id, now_ms, in_flight_limit)) {
    case SessionInvalidations::Verdict::kSend: break;
    case SessionInvalidations::Verdict::kRepeated:
      dprintf_repeated(invalidation_repeated_line, D_SECURITY,
                       "DC_AUTHENTICATE: session %s was named by %s again within %lld "
                       "seconds; DC_INVALIDATE_KEY was sent for it already.\n",
                       invalidation_loggable(session_id).c_str(), host.c_str(),
                       static_cast<long long>(SessionInvalidations::kRepeatSeconds));
      return;
    case SessionInvalidations::Verdict::kPeerBusy:
      dprintf_repeated(invalidation_peer_busy_line, D_ALWAYS,
                       "DC_AUTHENTICATE: DC_INVALIDATE_KEY to %s dropped: %d are under way to "
                       "that host, the limit per host (%lld such dropped in all).\n",
                       invalidation_loggable(target).c_str(),
                       SessionInvalidations::kPerPeerInFlight,
                       static_cast<long long>(counts.dropped));
      return;
    case SessionInvalidations::Verdict::kAllBusy:
      dprintf_repeated(invalidation_all_busy_line, D_ALWAYS,
                       "DC_AUTHENTICATE: DC_INVALIDATE_KEY to %s dropped: %d are under way, the "
                       "limit (SEC_MAX_INVALIDATIONS_IN_FLIGHT) (%lld such dropped in all).\n",
                       invalidation_loggable(target).c_str(), in_flight_limit,
                       static_cast<long long>(counts.dropped));
      return;
  }

  // The text is the session id alone or, when info has attributes, the id, a newline and the
  // printed record.
  std::string message = session_id;
  if (info && info->size() > 0) {
    std::string record;
    print_jovalin_all_to_string(record, *info, nullptr);
    message += "\n" + record;
  }
  // Built from the target made by returnTarget, not from the address the peer sent.
  classy_counted_ptr<Daemon> peer(new Daemon(DT_ANY, target.c_str()));
  classy_counted_ptr<InvalidationMsg> msg(
      new InvalidationMsg(message.c_str(), invalidations_, host));
  msg->setSuccessDebugLevel(static_cast<int>(D_SECURITY));
  msg->setRawProtocol(true);
  msg->setTimeout(SessionInvalidations::kConnectSeconds);
  msg->setDeadlineAfter(SessionInvalidations::kConnectSeconds);
  // A datagram is used only when the peer takes UDP and TCP has not been asked for; either one
  // alone is enough to choose TCP.
  const bool udp = peer->acceptsUDP() && !invalidate_via_tcp_;
  msg->setStreamType(udp ? Stream::safe_sock : Stream::reli_sock);
  peer->sendMessage(msg.get());
}

}  // namespace quarlo
