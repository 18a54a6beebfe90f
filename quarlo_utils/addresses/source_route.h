// Source routes: the route-list form of a contact address.
//
// Each route is one way of reaching a daemon: its primary host and port,
// one of its public addresses, its address inside a private network, or a
// way through a connection broker. A route is written
//   [ p="IPv4"; a="10.0.0.5"; port=9618; n="Internet"; spid="s1"; noUDP=true; ]
// and a route list is "{" + routes joined by ", " + "}". Values are written
// without escaping, so a value holding white space or ']' is never written
// (Sinful::regenerateRouteList refuses it). The head of a route is read with
// bounded fields: at most 13 characters of protocol and 61 of address and
// of network name.
#pragma once

#include <string>
#include <vector>

#include "quarlo_utils/addresses/quarlo_sockaddr.h"

namespace quarlo {

class Sinful;

class SourceRouteEntry {
 public:
  SourceRouteEntry(int protocol, const std::string& address, int port,
                   const std::string& network_name);
  SourceRouteEntry(const quarlo_sockaddr& address, const std::string& network_name);
  // The protocol, address and port of route in another network.
  SourceRouteEntry(const SourceRouteEntry& route, const std::string& network_name);
  SourceRouteEntry(const SourceRouteEntry&) = default;
  SourceRouteEntry& operator=(const SourceRouteEntry&) = default;

  // The route's text, "[ p=...; a=...; port=...; n=...; ... ]".
  std::string serialize() const;
  // The address and port as a socket address; a mismatch with the text or
  // the protocol is logged and the value returned anyway.
  quarlo_sockaddr getSockAddr() const;
  // Whether the route can be written and read back unchanged: no value holds
  // white space or ']'.
  bool writesBack() const;

  int protocol;              // an address_protocol: primary, IPv4 or IPv6
  std::string address;       // host or numeric address, IPv6 without brackets
  int port;                  // -1 when the contact has none
  std::string network_name;  // "Internet", or a private network's name
  std::string spid;          // shared-port id on this route
  std::string rlbid;         // broker id of a route through a broker
  std::string rlbspid;       // shared-port id of the broker itself
  std::string alias;
  bool no_udp = false;
  int broker_index = -1;  // which of the contact's brokers; -1 when none
};

// Appends the routes of sinful's route-list text to routes; true when the
// text is a list of at least one route closed by '}'. The host and port of
// the primary direct route go to host and port when they are given. Routes,
// host and port already written stay written on failure.
bool parse_route_list(const Sinful& sinful, std::vector<SourceRouteEntry>& routes,
                      std::string* host, std::string* port);

}  // namespace quarlo
