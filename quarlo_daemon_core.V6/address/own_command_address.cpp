// The daemon's own contact address, worked out from its command sockets:
// the public text with its private-network address, "noUDP" and the list
// of every usable address ("addrs"); the private form; the list of every
// command address. Texts are cached and rebuilt on first use after a
// change (reconfiguration, ContactInfoChanged).
#include <cstdlib>
#include <string>

#include "quarlo_daemon_core.V6/address/own_address.h"
#include "quarlo_daemon_core.V6/broker/broker_listener_set.h"
#include "quarlo_daemon_core.V6/command_sockets/command_sockets.h"
#include "quarlo_daemon_core.V6/registration/socket_table.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

[[noreturn]] void assertion_failed(const char* condition) {
  EXCEPT("Assertion ERROR on (%s)", condition);
}

// The value of a text knob; nullopt when it is unset or empty.
std::optional<std::string> knob_text(const char* name) {
  std::string value;
  // setting: read by knob_text
  if (!config_string_into(name, value) || value.empty()) return std::nullopt;
  return value;
}

// The address TCP_FORWARDING_HOST names: a literal, else the first address
// the name resolves to; none (logged) when it does not resolve.
std::optional<quarlo_sockaddr> forwarding_address(const std::string& host) {
  quarlo_sockaddr address;
  if (address.from_ip_string(host.c_str())) return address;
  const std::vector<quarlo_sockaddr> found = lookup_host_addresses(host.c_str());
  if (found.empty()) {
    dprintf(D_ALWAYS, "Failed to resolve address of TCP_FORWARDING_HOST=%s\n", host.c_str());
    return std::nullopt;
  }
  return found.front();
}

// A socket's published text. When the forwarding host does not resolve,
// the socket's own address stands in: a name-service outage must not end a
// running daemon, and the address list is rebuilt at the next change.
std::string published_text(Sock& sock) {
  if (const char* text = sock.public_sinful_text()) return text;
  if (const std::optional<std::string> host = knob_text("TCP_FORWARDING_HOST")) {
    dprintf(D_ALWAYS, "Failed to resolve address of TCP_FORWARDING_HOST=%s\n", host->c_str());
  }
  const char* local = sock.local_sinful_text();
  return local ? local : "";
}

// Keeps address in best when best is unset or address ranks higher.
void keep_more_useful(std::optional<quarlo_sockaddr>& best, const quarlo_sockaddr& address) {
  if (!best || address.usefulness_rank() > best->usefulness_rank()) best = address;
}

}  // namespace

OwnAddress::OwnAddress(OwnAddressHost& host, SocketTable& sockets,
                       const CommandSockets& command_sockets, SignalDelivery& delivery,
                       const std::unique_ptr<RLBListenerSetInterface>& brokers)
    : host_(host),
      sockets_(sockets),
      commandSockets_(command_sockets),
      delivery_(delivery),
      brokers_(brokers) {
  ipv4First_ = config_bool("ADVERTISE_IPV4_FIRST", false);
}

void OwnAddress::forgetAddresses() {
  addressListStale_ = true;
  ownCommandAddressList();
  ownAddressStale_ = true;
}

const char* OwnAddress::ownCommandAddress(bool want_private) {
  // Behind the shared port the daemon is the server's address with its id
  // once the server's record was read; until then the private form is the
  // endpoint's local address and the public one falls back to the command
  // sockets, if any.
  if (SharedPortEndpoint* endpoint = commandSockets_.sharedPortEndpoint()) {
    if (const char* address = endpoint->RemoteAddress()) {
      // The endpoint accepts only a server address with its list.
      if (!Sinful(address).hasAddrs()) assertion_failed("s.hasAddrs()");
      return address;
    }
    if (want_private) {
      if (const char* local = endpoint->LocalAddress()) return local;
    }
  }

  int initial = -1;
  Sock* initial_sock = initialCommandSocket(initial);
  if (!initial_sock) return nullptr;
  if (!publicText_ || ownAddressStale_) readPublicText(*initial_sock, initial);
  if (!privateSettingsRead_ || ownAddressStale_) readPrivateSettings(*initial_sock);
  if (ownAddressStale_) makeContactAddress();

  if (want_private) {
    const std::string& text = privateText_ ? *privateText_ : *publicText_;
    if (!Sinful(text.c_str()).hasAddrs()) assertion_failed("s.hasAddrs()");
    return text.c_str();
  }
  if (!sinful_.hasAddrs()) assertion_failed("m_sinful.hasAddrs()");
  return sinful_.sinfulText();
}

// The initial command socket: the first registered command socket; null
// without one.
Sock* OwnAddress::initialCommandSocket(int& row) {
  row = -1;
  for (int i = 0; i < sockets_.count() && row < 0; ++i) {
    if (sockets_.row(i).iosock && sockets_.row(i).is_command_sock) row = i;
  }
  if (row < 0) return nullptr;
  Sock* initial_sock = dynamic_cast<Sock*>(sockets_.row(row).iosock);
  if (!initial_sock) EXCEPT("Unable to find initial command socket!");
  return initial_sock;
}

void OwnAddress::readPublicText(Sock& initial, int row) {
  publicText_.reset();
  std::string text = published_text(initial);
  // Publish an IPv4 socket's address when the initial one is not IPv4.
  if (!initial.local_address().is_ipv4()) {
    for (int i = row; i < sockets_.count(); ++i) {
      Sock* sock = dynamic_cast<Sock*>(sockets_.row(i).iosock);
      if (sock && sockets_.row(i).is_command_sock && sock->local_address().is_ipv4()) {
        text = published_text(*sock);
        break;
      }
    }
  }
  if (text.empty()) EXCEPT("Failed to get public address of command socket!");
  publicText_ = text;
  ownAddressStale_ = true;
}

void OwnAddress::readPrivateSettings(Sock& initial) {
  privateText_.reset();
  if (const std::optional<std::string> pattern = knob_text("PRIVATE_NETWORK_INTERFACE")) {
    std::string ipv4, ipv6, best;
    if (network_interface_to_ip("PRIVATE_NETWORK_INTERFACE", pattern->c_str(), ipv4, ipv6, best)) {
      privateText_ = make_sinful_text(best.c_str(), initial.local_port()).c_str();
    } else {
      dprintf(D_ALWAYS,
              "Failed to determine my private IP address using PRIVATE_NETWORK_INTERFACE=%s\n",
              pattern->c_str());
    }
  }
  privateNetworkName_ = knob_text("PRIVATE_NETWORK_NAME");
  privateSettingsRead_ = true;
  ownAddressStale_ = true;
}

// The contact address from the public text: its private-network parts,
// "noUDP" and the broker contacts, then the list of usable addresses.
void OwnAddress::makeContactAddress() {
  ownAddressStale_ = false;
  sinful_ = Sinful(publicText_->c_str());
  bool private_parts = false;
  if (privateNetworkName_ && privateText_ && *privateText_ != *publicText_) {
    sinful_.putPrivateAddr(privateText_->c_str());
    private_parts = true;
  }
  const std::optional<std::string> forwarding_host = knob_text("TCP_FORWARDING_HOST");
  if (forwarding_host) sinful_.putNoUdp(true);
  const std::vector<CommandSockPair>& pairs = commandSockets_.pairs();
  if (pairs.empty() || !pairs.front().udpSocket()) sinful_.putNoUdp(true);
  if (RLBListenerSetInterface* listeners = brokers_.get()) {
    std::string contacts;
    listeners->ContactString(contacts);
    if (!contacts.empty()) {
      sinful_.putRLBContact(contacts.c_str());
      private_parts = true;
    }
  }
  if (privateNetworkName_ && private_parts) sinful_.putPrivateNet(privateNetworkName_->c_str());
  sinful_.dropAddrs();

  Sinful pub(publicText_->c_str());
  Sinful priv(privateText_ ? privateText_->c_str() : "");
  addListedAddresses(pub, priv, forwarding_host);
  publicText_ = pub.sinfulText() ? pub.sinfulText() : "";
  if (privateText_) privateText_ = priv.sinfulText() ? priv.sinfulText() : "";
}

// The most useful IPv4 and IPv6 address of the command sockets, in the
// advertised order, each forwarded when TCP_FORWARDING_HOST names one.
void OwnAddress::addListedAddresses(Sinful& pub, Sinful& priv,
                                    const std::optional<std::string>& forwarding_host) {
  std::optional<quarlo_sockaddr> sa4, sa6;
  for (const CommandSockPair& pair : commandSockets_.pairs()) {
    if (!pair.tcpSocket()) assertion_failed("it->has_relisock()");
    quarlo_sockaddr address;
    if (sockaddr_getsockname_local(pair.tcpSocket()->get_file_desc(), address) != 0) {
      assertion_failed("quarlo_getsockname_local( sock->get_file_desc(), sa ) == 0");
    }
    if (address.is_ipv4()) keep_more_useful(sa4, address);
    if (address.is_ipv6()) keep_more_useful(sa6, address);
  }
  std::optional<quarlo_sockaddr> fwd;
  if (forwarding_host) fwd = forwarding_address(*forwarding_host);
  if (!sa4 && !sa6) assertion_failed("sa6.is_valid() || sa4.is_valid()");

  auto add = [&](const std::optional<quarlo_sockaddr>& sa) {
    if (!sa) return;
    if (fwd && fwd->protocol_kind() == sa->protocol_kind()) {
      quarlo_sockaddr forwarded = *fwd;
      forwarded.assign_port(sa->port_number());
      sinful_.pushAddr(forwarded);
    } else {
      sinful_.pushAddr(*sa);
    }
    pub.pushAddr(*sa);
    priv.pushAddr(*sa);
  };
  if (ipv4First_) {
    add(sa4);
    add(sa6);
  } else {
    add(sa6);
    add(sa4);
  }
}

const std::vector<Sinful>& OwnAddress::ownCommandAddressList() {
  if (!addressListStale_) return addressList_;
  if (SharedPortEndpoint* endpoint = commandSockets_.sharedPortEndpoint()) {
    addressList_ = endpoint->CommandAddresses();
    addressListStale_ = addressList_.empty();
    return addressList_;
  }
  addressList_.clear();
  for (int i = 0; i < sockets_.count(); ++i) {
    Sock* sock = dynamic_cast<Sock*>(sockets_.row(i).iosock);
    if (sock && sockets_.row(i).is_command_sock) {
      addressList_.emplace_back(published_text(*sock).c_str());
    }
  }
  addressListStale_ = false;
  return addressList_;
}

void OwnAddress::contactInfoChanged() {
  ownAddressStale_ = true;
  addressListStale_ = true;
  ownCommandAddressList();
  host_.addressesChanged();
}

const char* OwnAddress::privateNetworkName() const {
  return privateNetworkName_ ? privateNetworkName_->c_str() : nullptr;
}

}  // namespace quarlo
