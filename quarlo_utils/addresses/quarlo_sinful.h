// Sinful: a daemon's contact address.
//
// Every daemon publishes one contact address that tells others how to reach
// it: host and port, and optionally its other public addresses ("addrs"),
// its address inside a private network ("PrivAddr", "PrivNet"), its id
// behind a shared port ("sock"), its broker contacts ("RLBID"), an alias and
// the "noUDP" flag. The address has two text forms: the sinful text
// '<host:port?key=value&...>' and the route-list text '{[ ... ], [ ... ]}'
// (source_route.h). A Sinful reads either, keeps the parts as fields, and
// rewrites both texts from the fields after every change, so the texts are
// always the canonical forms of the fields.
//
// Text getters return pointers into the object (valid until its next
// change) or NULL; they never allocate. An address whose text did not parse
// stays usable: valid() is false, it keeps the text it was given, and its
// route-list text is "{}" once regenerated.
#pragma once

#include <string>
#include <vector>

#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/addresses/sinful_text.h"

namespace quarlo {

class SourceRouteEntry;

class Sinful {
 public:
  // NULL gives a valid, empty address. A text beginning with '<' is a
  // sinful text; '[' a bracketed IPv6 address with or without ':port'; '{'
  // a route list; anything else a host or 'host:port' (a bare IPv6 address
  // is bracketed: "::1" reads as "<[::1]>").
  explicit Sinful(const char* text = nullptr);

  // ---- Texts
  const char* sinfulText() const { return sinful_.empty() ? nullptr : sinful_.c_str(); }
  const char* routeListText() const { return route_list_.c_str(); }
  // The sinful text without its '<' and '>'; the address must be in that
  // form (fatal otherwise).
  std::string bareAddressText() const;
  bool valid() const { return valid_; }

  // ---- Parts and parameters
  const char* hostText() const { return host_.empty() ? nullptr : host_.c_str(); }
  const char* portText() const { return port_.empty() ? nullptr : port_.c_str(); }
  // atoi of the port text, -1 without one.
  int portValue() const;
  // NULL when the key is absent; "" for a key without value.
  const char* getParam(const char* key) const;
  int paramCount() const { return static_cast<int>(params_.size()); }
  const char* aliasParam() const { return getParam("alias"); }
  const char* getRLBContact() const { return getParam("RLBID"); }
  const char* privateAddrParam() const { return getParam("PrivAddr"); }
  const char* privateNetParam() const { return getParam("PrivNet"); }
  const char* getSharedPortID() const { return getParam("sock"); }
  bool noUdpFlag() const { return getParam("noUDP") != nullptr; }
  bool hasAddrs() const { return !addrs_.empty(); }
  // A heap copy of the address list; the caller deletes it.
  std::vector<quarlo_sockaddr>* copyAddrs() const;

  // Whether other reaches the same daemon endpoint: the same port, and the
  // same host (by name, by one of this address list, or by loopback when
  // this is the process's own command address), and shared-port ids that
  // agree (an id missing on one side stands for SHARED_PORT_DEFAULT_ID).
  // Failing that, whether this address's private address does.
  bool pointsToSameDaemon(const Sinful& other) const;

  // ---- Setters; each rewrites both texts. NULL host or port is fatal.
  void putHost(const char* host);
  // With also_addrs, every address of the list gets the port too, and
  // "addrs" says so.
  void putPortText(const char* port, bool also_addrs);
  void putPortNumber(int port, bool also_addrs);
  // A NULL value removes the key.
  void putParam(const char* key, const char* value);
  void putAlias(const char* value) { putParam("alias", value); }
  void putRLBContact(const char* value) { putParam("RLBID", value); }
  void putPrivateAddr(const char* value) { putParam("PrivAddr", value); }
  void putPrivateNet(const char* value) { putParam("PrivNet", value); }
  void putSharedPortID(const char* value) { putParam("sock", value); }
  void putNoUdp(bool flag) { putParam("noUDP", flag ? "" : nullptr); }
  // Appends to the address list and rewrites "addrs" from it.
  void pushAddr(const quarlo_sockaddr& addr);
  // Empties the address list and removes "addrs".
  void dropAddrs();
  // Removes every parameter; the address list keeps its entries.
  void dropParams();

  // ---- Route lists (source_route.cpp)
  // Sets the fields from the route-list text and the valid flag. A list
  // whose primary address no contact text could carry back is invalid.
  void parseRouteList();
  // Rewrites the route-list text from the fields: "{}" when invalid. An
  // unusable "PrivAddr" or "RLBID", or a route value that cannot be read
  // back (white space, ']'), clears the valid flag and leaves the text as
  // it was.
  void regenerateRouteList();
  // The one route of a valid address with a numeric host and a port, in
  // the given network; NULL otherwise. The caller deletes it.
  SourceRouteEntry* simpleRoute(const char* network_name) const;

 private:
  void parseSinfulText();
  void regenerateSinfulText();
  // 'host:port' as the sinful text writes them.
  std::string hostAndPortText() const;
  // Whether that text reads back as this very host and port.
  bool hostAndPortReadBack() const;
  void regenerateTexts();
  // The "addrs" value: the dash texts of the address list joined by '+'.
  std::string addrsParamText() const;
  // Rewrites "addrs" after the list changed in place (not while it is empty).
  void keepAddrsInStep();

  std::string route_list_;
  std::string sinful_;
  bool valid_ = false;
  std::string host_;
  std::string port_;
  SinfulParams params_;
  std::vector<quarlo_sockaddr> addrs_;
};

}  // namespace quarlo
