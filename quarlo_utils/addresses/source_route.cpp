/*
 * Converts between a Sinful's fields and its route list, a text of the form '{[ route ], [ route
 * ]}'. On reading, parse_route_list turns the text into SourceRouteEntry values, and
 * Sinful::parseRouteList merges these into the host, port, parameters and address list. On
 * writing, Sinful::regenerateRouteList gathers routes from the same fields and serializes them.
 * valid_ carries the outcome both ways: a list that contradicts itself, or a field that cannot be
 * written, turns it false. Broker contacts are route lists of their own, flattened into the outer
 * list and told apart by broker index.
 */
#include "quarlo_utils/addresses/source_route.h"

#include <climits>
#include <cstring>
#include <map>
#include <memory>

#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/rlb_contact.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

const char* const kInternet = "Internet";

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string protocol_text(int protocol) {
  return address_protocol_to_text(static_cast<address_protocol>(protocol)).c_str();
}

// Reads the fixed head of one route the way the scan format
// "[ p=%16s a=%64s port=%d; n=%64s " does, within [at, end).
class RouteHeadScanner {
 public:
  RouteHeadScanner(const char* begin, const char* end) : at_(begin), end_(end) {}

  // A blank in the pattern matches any run of white space, even none;
  // other characters match themselves.
  bool literal(const char* pattern) {
    // A mismatch does not rewind at_, so a scanner is of no further use after a failure;
    // read_route gives up at the first one.
    for (; *pattern; ++pattern) {
      if (*pattern == ' ') {
        skip_space();
      } else if (at_ < end_ && *at_ == *pattern) {
        ++at_;
      } else {
        return false;
      }
    }
    return true;
  }

  // %<width>s: white space skipped, then 1 to width other characters.
  bool word(size_t width, std::string& out) {
    skip_space();
    const char* begin = at_;
    while (at_ < end_ && !is_c_space(*at_) && static_cast<size_t>(at_ - begin) < width) ++at_;
    out.assign(begin, at_);
    return at_ > begin;
  }

  // %d, refusing a number beyond the int range.
  bool integer(int& out) {
    skip_space();
    bool negative = false;
    if (at_ < end_ && (*at_ == '+' || *at_ == '-')) negative = *at_++ == '-';
    const char* digits = at_;
    long long value = 0;
    while (at_ < end_ && *at_ >= '0' && *at_ <= '9') {
      value = value * 10 + (*at_++ - '0');
      // One more than INT_MAX is let through because the sign is applied later: -2147483648 is
      // accepted, while 2147483648 is refused by the range test below. Stopping here also keeps
      // value from overflowing on a long run of digits.
      if (value > static_cast<long long>(INT_MAX) + 1) return false;
    }
    // digits was set behind the sign, so a lone '+' or '-' counts as no number.
    if (at_ == digits) return false;
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return false;
    out = static_cast<int>(value);
    return true;
  }

 private:
  void skip_space() {
    while (at_ < end_ && is_c_space(*at_)) ++at_;
  }

  const char* at_;
  const char* end_;
};

// A head token '"text";' without its quotes and semicolon.
bool unquote_head_token(std::string& token) {
  // Three characters are the least, '"";', which gives an empty text. For '"ab";' the size is 5
  // and the 2 characters after the first quote are kept.
  if (token.size() < 3 || token.front() != '"' || token.compare(token.size() - 2, 2, "\";") != 0) {
    return false;
  }
  token = token.substr(1, token.size() - 3);
  return true;
}

bool unquote_value(std::string& value) {
  // The size test refuses a single '"', which would otherwise serve as both opening and closing
  // quote.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  value = value.substr(1, value.size() - 2);
  return true;
}

// One key=value item after the head; false when it is malformed.
bool read_route_item(const char* begin, const char* blank, SourceRouteEntry& route) {
  const char* equals =
      static_cast<const char*>(memchr(begin, '=', static_cast<size_t>(blank - begin)));
  // blank is the position just behind the item. An item ending in '=' must be refused here,
  // because the value's range below would end before it begins. Two blanks in a row give an empty
  // item without '=', which fails as well.
  if (!equals || equals + 1 == blank) return false;
  const std::string key(begin, equals);
  // The value ends before the item's closing ';'.
  std::string value(equals + 1, blank - 1);
  if (key == "alias" || key == "spid" || key == "rlbid" || key == "rlbspid") {
    if (!unquote_value(value)) return false;
    if (key == "alias") route.alias = value;
    if (key == "spid") route.spid = value;
    if (key == "rlbid") route.rlbid = value;
    if (key == "rlbspid") route.rlbspid = value;
  } else if (key == "noUDP") {
    // Both "noUDP=;" and "noUDP=true;" set the flag; any other value, "false" included, makes the
    // route malformed.
    if (!value.empty() && value != "true") return false;
    route.no_udp = true;
  } else if (key == "brokerIndex") {
    RouteHeadScanner scanner(value.data(), value.data() + value.size());
    if (!scanner.integer(route.broker_index)) return false;
  }
  // An unknown key is accepted and ignored, provided that it has the key=value form.
  return true;
}

// Reads the route whose '[' is at begin and whose ']' is at end.
bool read_route(const char* begin, const char* end, SourceRouteEntry& route) {
  // The scanner's limit is exclusive, so end + 1 lets it see the ']' as well.
  RouteHeadScanner head(begin, end + 1);
  std::string protocol, address, network;
  int port = 0;
  if (!head.literal("[ p=") || !head.word(16, protocol) || !head.literal(" a=") ||
      !head.word(64, address) || !head.literal(" port=") || !head.integer(port) ||
      !head.literal("; n=") || !head.word(64, network)) {
    return false;
  }
  if (!unquote_head_token(protocol) || !unquote_head_token(address) ||
      !unquote_head_token(network)) {
    return false;
  }
  const address_protocol kind = address_protocol_from_text(protocol);
  if (kind != ADDRESS_PROTOCOL_PRIMARY && kind != ADDRESS_PROTOCOL_IPV4 &&
      kind != ADDRESS_PROTOCOL_IPV6) {
    return false;
  }
  // Replaces the whole entry, so nothing the caller had in it survives; the optional items must
  // therefore be read after this.
  route = SourceRouteEntry(kind, address, port, network);

  // The optional items follow the fifth blank: after "[" and after the
  // p, a, port and n items.
  const char* at = begin;
  // Counts blanks from the start again instead of using the scanner's position. In the text
  // serialize() writes, a route without optional items has its fifth blank right before the ']',
  // so at equals end and the loop below does not run.
  for (int blanks = 0; blanks < 5; ++blanks) {
    at = static_cast<const char*>(memchr(at, ' ', static_cast<size_t>(end - at)));
    if (!at) return false;
    ++at;
  }
  while (const char* blank =
             static_cast<const char*>(memchr(at, ' ', static_cast<size_t>(end - at)))) {
    if (!read_route_item(at, blank, route)) return false;
    at = blank + 1;
  }
  // Text left between the last blank and the ']' is an item without its closing blank and fails
  // the route.
  return at == end;
}

// White space ends a word or an item when a route is read, and the first ']' ends the route even
// inside quotes. A value holding either would be cut short.
bool has_unwritable_character(const std::string& value) {
  for (char c : value) {
    if (is_c_space(c) || c == ']') return true;
  }
  return false;
}

}  // namespace

SourceRouteEntry::SourceRouteEntry(int protocol, const std::string& address, int port,
                                   const std::string& network_name)
    : protocol(protocol), address(address), port(port), network_name(network_name) {}

SourceRouteEntry::SourceRouteEntry(const quarlo_sockaddr& address, const std::string& network_name)
    : protocol(static_cast<int>(address.protocol_kind())),
      address(address.ip_text(false).c_str()),
      port(address.port_number()),
      network_name(network_name) {}

// Takes over the protocol, address and port alone. The alias, ids, UDP flag and broker index of
// the source route are not copied.
SourceRouteEntry::SourceRouteEntry(const SourceRouteEntry& route, const std::string& network_name)
    : protocol(route.protocol),
      address(route.address),
      port(route.port),
      network_name(network_name) {}

// The spacing is part of the format: one blank follows '[' and each item, and read_route finds the
// optional items by these blanks. An empty text, a false flag or an index of -1 is left out
// altogether.
std::string SourceRouteEntry::serialize() const {
  std::string text = "[ p=\"" + protocol_text(protocol) + "\"; a=\"" + address +
                     "\"; port=" + std::to_string(port) + "; n=\"" + network_name + "\";";
  if (!alias.empty()) text += " alias=\"" + alias + "\";";
  if (!spid.empty()) text += " spid=\"" + spid + "\";";
  if (!rlbid.empty()) text += " rlbid=\"" + rlbid + "\";";
  if (!rlbspid.empty()) text += " rlbspid=\"" + rlbspid + "\";";
  if (no_udp) text += " noUDP=true;";
  if (broker_index != -1) text += " brokerIndex=" + std::to_string(broker_index) + ";";
  text += " ]";
  return text;
}

// Neither a bad address nor a protocol mismatch stops the call: both are logged, and the caller
// gets whatever value resulted.
quarlo_sockaddr SourceRouteEntry::getSockAddr() const {
  quarlo_sockaddr result;
  if (!result.from_ip_string(address.c_str())) {
    dprintf(D_NETWORK, "Warning -- format of source route %s is not valid.\n", address.c_str());
  }
  result.assign_port(static_cast<unsigned short>(port));
  if (static_cast<int>(result.protocol_kind()) != protocol) {
    dprintf(D_NETWORK,
            "Warning -- protocol of source route doesn't match its address in getSockAddr().\n");
  }
  return result;
}

bool SourceRouteEntry::writesBack() const {
  for (const std::string* value : {&address, &network_name, &spid, &rlbid, &rlbspid, &alias}) {
    if (has_unwritable_character(*value)) return false;
  }
  return true;
}

bool parse_route_list(const Sinful& sinful, std::vector<SourceRouteEntry>& routes,
                      std::string* host, std::string* port) {
  const char* text = sinful.routeListText();
  // The "{}" that regenerateRouteList writes for an invalid contact fails just below, as it holds
  // no '['.
  if (text[0] != '{') return false;
  const char* begin = strchr(text, '[');
  if (!begin) return false;

  size_t read = 0;
  while (true) {
    const char* end = strchr(begin, ']');
    if (!end) return false;
    SourceRouteEntry route(ADDRESS_PROTOCOL_PRIMARY, "", -1, "");
    if (!read_route(begin, end, route)) return false;
    // Broker routes also come as primary ones, but they name the broker's host; the empty rlbid
    // picks out the contact's own. If several qualify, the last one sets host and port.
    if (route.protocol == ADDRESS_PROTOCOL_PRIMARY && route.rlbid.empty()) {
      if (host) *host = route.address;
      // A contact without a port is written with port -1; reading that back
      // as "-1" would give a contact text that does not parse.
      if (port) *port = route.port < 0 ? "" : std::to_string(route.port);
    }
    // Routes read before a later failure stay in the vector, so the result has to be checked
    // before they are used.
    routes.push_back(route);
    ++read;
    begin = strchr(end + 1, '[');
    if (!begin) return read > 0 && strchr(end + 1, '}') != nullptr;
  }
}

void Sinful::parseRouteList() {
  std::vector<SourceRouteEntry> routes;
  if (!parse_route_list(*this, routes, &host_, &port_)) {
    valid_ = false;
    return;
  }
  // The fields are set directly: nothing is rewritten until the whole list
  // has been taken in, so a list that fails keeps its text.
  valid_ = false;
  // A primary address that no contact text can carry ("[a:b") would give
  // a contact text naming another host, or none at all.
  if (!hostAndPortReadBack()) return;

  // A successful parse has read at least one route, so front() exists. If the first route has a
  // spid, every route must carry the same one, broker routes included, just as regenerateRouteList
  // stamps it on all of them.
  const std::string& spid = routes.front().spid;
  if (!spid.empty()) {
    for (const SourceRouteEntry& route : routes) {
      if (route.spid != spid) return;
    }
    params_["sock"] = spid;
  }

  // These point into routes, which must not grow or shrink while they are in use.
  const std::string* alias = nullptr;
  const std::string* private_network = nullptr;
  for (const SourceRouteEntry& route : routes) {
    if (!route.alias.empty()) {
      if (alias && *alias != route.alias) return;
      alias = &route.alias;
    }
  }
  if (alias) params_["alias"] = *alias;
  for (const SourceRouteEntry& route : routes) {
    // Any name other than "Internet" counts as the private network, and there can be one such
    // name: routes on "a" and "b" together leave the contact invalid.
    if (route.network_name != kInternet) {
      if (private_network && *private_network != route.network_name) return;
      private_network = &route.network_name;
    }
  }
  if (private_network) params_["PrivNet"] = *private_network;

  // Broker routes, filed by broker index; the indexes must run 0 .. n-1.
  std::map<unsigned, std::vector<SourceRouteEntry>> brokers;
  std::map<unsigned, std::string> broker_ids;
  for (const SourceRouteEntry& route : routes) {
    if (route.rlbid.empty()) continue;
    SourceRouteEntry broker_route(route);
    // Turns the route back into one of the broker's own. Its shared port id had been moved to
    // rlbspid, and rlbid must be empty for parse_route_list to take the primary route as the host.
    broker_route.spid = route.rlbspid;
    broker_route.rlbid.clear();
    broker_route.rlbspid.clear();
    // An index of -1 becomes 4294967295 here and is refused by the range check after the loop.
    const unsigned index = static_cast<unsigned>(route.broker_index);
    brokers[index].push_back(broker_route);
    broker_ids[index] = route.rlbid;
    dprintf(D_ALWAYS, "broker %u = %s\n", index, broker_route.serialize().c_str());
  }
  // The keys are distinct and sorted, so n of them run from 0 to n-1 exactly when the largest is
  // n-1. Indexes 0 and 2 give a size of 2 and a largest key of 2, not 1, and fail.
  if (!brokers.empty() && brokers.rbegin()->first != brokers.size() - 1) return;
  std::string contacts;
  for (const auto& [index, broker_routes] : brokers) {
    std::string list;
    std::vector<std::string> written;
    for (const SourceRouteEntry& route : broker_routes) {
      std::string text = route.serialize();
      bool seen = false;
      for (const std::string& other : written) seen = seen || other == text;
      // Routes with the same text are listed once, so the broker's list holds no repeats.
      if (seen) continue;
      list += (written.empty() ? "" : ", ") + text;
      written.push_back(std::move(text));
    }
    const Sinful broker(("{" + list + "}").c_str());
    if (!broker.valid()) return;
    uint32_t id = 0;
    if (!parse_rlb_id(broker_ids[index].c_str(), id)) return;
    if (!contacts.empty()) contacts += ' ';
    // The map yields the brokers by rising index, and regenerateRouteList numbers them by their
    // place in this text, so each keeps its index when the list is written again.
    contacts += make_rlb_contact(broker.bareAddressText().c_str(), id);
  }
  if (!contacts.empty()) params_["RLBID"] = contacts;

  for (const SourceRouteEntry& route : routes) {
    if (route.protocol != ADDRESS_PROTOCOL_PRIMARY && route.rlbid.empty() &&
        route.network_name == kInternet) {
      addrs_.push_back(route.getSockAddr());
    }
  }
  if (!addrs_.empty()) params_["addrs"] = addrsParamText();

  for (const SourceRouteEntry& route : routes) {
    if (!route.rlbid.empty() || route.network_name == kInternet) continue;
    const quarlo_sockaddr address = route.getSockAddr();
    bool listed = false;
    for (const quarlo_sockaddr& other : addrs_) listed = listed || other == address;
    // Without a private address, regenerateRouteList repeats the public addresses under the
    // private network's name. Such a repeat is already in addrs_ and must not be taken for a
    // private address.
    if (listed) continue;
    if (params_.count("PrivAddr")) return;  // only one private address
    Sinful private_address(address.ip_port_text().c_str());
    private_address.putSharedPortID(getSharedPortID());
    params_["PrivAddr"] = private_address.sinfulText();
  }

  for (const SourceRouteEntry& route : routes) {
    // One route with the flag is enough to set it for the whole contact.
    if (route.no_udp) params_["noUDP"] = "";
  }
  valid_ = true;
}

void Sinful::regenerateRouteList() {
  if (!valid_) {
    route_list_ = "{}";
    return;
  }
  std::vector<SourceRouteEntry> routes;
  // The primary route comes first, and it keeps the host as it stands, numeric or not.
  routes.emplace_back(ADDRESS_PROTOCOL_PRIMARY, host_, portValue(), kInternet);

  std::vector<SourceRouteEntry> public_routes;
  quarlo_sockaddr numeric_host;
  // With no parameters at all, a numeric host is its own public address. simpleRoute gives nothing
  // when the port is missing, and the list then holds just the primary route.
  if (params_.empty() && numeric_host.from_ip_string(host_.c_str())) {
    if (std::unique_ptr<SourceRouteEntry> route{simpleRoute(kInternet)}) {
      public_routes.push_back(*route);
    }
  } else {
    for (const quarlo_sockaddr& address : addrs_) public_routes.emplace_back(address, kInternet);
  }

  if (const char* private_network = privateNetParam()) {
    if (const char* private_address = privateAddrParam()) {
      const Sinful inside(private_address);
      std::unique_ptr<SourceRouteEntry> route{inside.valid() ? inside.simpleRoute(private_network)
                                                             : nullptr};
      // A private address has to be a valid contact with a numeric host and a port; otherwise no
      // list is written. This and the later failures leave route_list_ with its previous text,
      // since it is assigned at the very end.
      if (!route) {
        valid_ = false;
        return;
      }
      routes.push_back(*route);
    } else {
      for (const SourceRouteEntry& route : public_routes)
        routes.emplace_back(route, private_network);
    }
  }

  if (const char* contacts = getRLBContact()) {
    StringList contact_list(contacts, " ");
    contact_list.rewind();
    int index = 0;
    while (const char* contact = contact_list.next()) {
      std::string broker_address, id;
      if (!split_rlb_contact(contact, broker_address, id, "er, constructing v1 Sinful string",
                             nullptr)) {
        valid_ = false;
        return;
      }
      const Sinful broker(("<" + broker_address + ">").c_str());
      std::vector<SourceRouteEntry> broker_routes;
      // The null outputs matter: the broker's primary route must not be taken as this contact's
      // host and port.
      if (!broker.valid() || !parse_route_list(broker, broker_routes, nullptr, nullptr)) {
        valid_ = false;
        return;
      }
      const char* broker_spid = broker.getSharedPortID();
      for (SourceRouteEntry& route : broker_routes) {
        route.broker_index = index;
        route.rlbid = id;
        // spid is reserved for this contact's own id, which the last loop fills in. The broker's
        // id travels in rlbspid, from where parseRouteList moves it back.
        route.spid.clear();
        route.rlbspid = broker_spid ? broker_spid : "";
        routes.push_back(route);
      }
      ++index;
    }
  }

  routes.insert(routes.end(), public_routes.begin(), public_routes.end());

  const char* alias = aliasParam();
  const char* spid = getSharedPortID();
  const bool no_udp = noUdpFlag();
  // Runs after all routes have been gathered, so private, broker and public ones alike carry the
  // contact's alias, spid and UDP flag. An alias read from a broker's list is replaced if this
  // contact has one.
  for (SourceRouteEntry& route : routes) {
    if (alias) route.alias = alias;
    if (spid) route.spid = spid;
    if (no_udp) route.no_udp = true;
    // Values are written as they are: one that would not read back as
    // itself must not be written at all.
    if (!route.writesBack()) {
      valid_ = false;
      return;
    }
  }

  std::string list = "{";
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) list += ", ";
    list += routes[i].serialize();
  }
  route_list_ = list + "}";
}

// Gives a route to the host itself, or nullptr when the contact is invalid, its host is not a
// numeric address or it has no port. The caller owns the result; the callers here put it in a
// unique_ptr at once.
SourceRouteEntry* Sinful::simpleRoute(const char* network_name) const {
  quarlo_sockaddr address;
  if (!valid_ || !address.from_ip_string(host_.c_str()) || portValue() == -1) return nullptr;
  return new SourceRouteEntry(static_cast<int>(address.protocol_kind()),
                              address.ip_text(false).c_str(), portValue(),
                              network_name ? network_name : "");
}

}  // namespace quarlo
