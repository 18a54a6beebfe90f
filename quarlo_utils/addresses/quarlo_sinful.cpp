/*
 * Holds a daemon's contact both as parts (host, port, parameters, addresses) and as written texts.
 * The constructor picks a parser by the first character; the changing methods alter the parts and
 * then rebuild the texts from them. The address list exists twice, as addrs_ and as the "addrs"
 * parameter, so a change to the one has to be carried to the other before the texts are rebuilt.
 * pointsToSameDaemon compares the parts, not the texts.
 */
#include "quarlo_utils/addresses/quarlo_sinful.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// A host that a bare '<host:port>' could not carry is written in brackets,
// unless it already holds one (a host set as "[::1]" is written as it is).
bool host_written_in_brackets(const std::string& host) {
  return host.find('[') == std::string::npos && host.find_first_of(":?>") != std::string::npos;
}

// The shared-port id that a contact without "sock" stands for.
std::string default_shared_port_id() {
  std::string id;
  if (!config_string_into("SHARED_PORT_DEFAULT_ID", id) || id.empty()) id = "collector";
  return id;
}

}  // namespace

Sinful::Sinful(const char* text) {
  // Null makes a valid contact with no parts, and no text is built for it.
  if (!text) {
    valid_ = true;
    return;
  }
  switch (text[0]) {
    case '<':
      sinful_ = text;
      parseSinfulText();
      break;
    // Only the angle brackets are missing: "[::1]:9618" becomes "<[::1]:9618>".
    case '[':
      sinful_ = std::string("<") + text + ">";
      parseSinfulText();
      break;
    case '{':
      route_list_ = text;
      parseRouteList();
      break;
    default:
      if (host_needs_brackets(text)) {
        sinful_ = std::string("<[") + text + "]>";
      } else {
        sinful_ = std::string("<") + text + ">";
      }
      parseSinfulText();
      break;
  }
  // Replaces the text as given by the one built from the parts; an invalid contact is not rebuilt.
  if (valid_) regenerateTexts();
}

std::string Sinful::bareAddressText() const {
  // Named so that the assertion message reads as callers know it.
  const std::string& rlbAddressString = sinful_;
  // On an empty text the first test reads the terminator and fails, so the second index is not
  // evaluated.
  ASSERT(rlbAddressString[0] == '<' && rlbAddressString[rlbAddressString.length() - 1] == '>');
  return rlbAddressString.substr(1, rlbAddressString.length() - 2);
}

int Sinful::portValue() const { return port_.empty() ? -1 : atoi(port_.c_str()); }

// The pointer refers to the stored value and holds only until that parameter is changed or
// removed.
const char* Sinful::getParam(const char* key) const {
  if (!key) return nullptr;
  const auto found = params_.find(key);
  return found == params_.end() ? nullptr : found->second.c_str();
}

// The caller owns the new vector and has to delete it.
std::vector<quarlo_sockaddr>* Sinful::copyAddrs() const {
  return new std::vector<quarlo_sockaddr>(addrs_);
}

// The ports must agree, then the hosts in one of three ways, then the shared-port ids. Only this
// side's addresses and private address are consulted, so swapping the two contacts can change the
// answer.
bool Sinful::pointsToSameDaemon(const Sinful& other) const {
  bool same_host = false;
  if (hostText() && portText() && other.portText() && port_ == other.port_) {
    if (other.hostText() && other.host_ == host_) {
      same_host = true;
    } else if (other.hostText()) {
      quarlo_sockaddr other_address;
      if (other_address.from_ip_string(other.hostText()) && other_address.has_known_family()) {
        // The address was read from a host text without a port, while the entries of addrs_ carry
        // one, so the port is filled in before comparing.
        other_address.assign_port(static_cast<unsigned short>(other.portValue()));
        for (const quarlo_sockaddr& mine : addrs_) {
          if (mine == other_address) {
            same_host = true;
            break;
          }
        }
      }
    }

    if (!same_host) {
      // A peer that names this machine by its loopback address reaches this
      // process's own daemon.
      const Sinful own(dc_own_command_address());
      quarlo_sockaddr other_address;
      if (own.hostText() && own.host_ == host_ && other.sinfulText() &&
          other_address.from_sinful(other.sinfulText()) && other_address.points_to_loopback()) {
        same_host = true;
      }
    }

    if (same_host) {
      const char* mine = getSharedPortID();
      const char* theirs = other.getSharedPortID();
      if (!mine && !theirs) return true;
      if (mine && theirs) {
        if (strcmp(mine, theirs) == 0) return true;
      } else if (default_shared_port_id() == (mine ? mine : theirs)) {
        return true;
      }
    }
  }

  // Also reached when the hosts agreed but the ids did not; the private address then gets a full
  // comparison of its own.
  if (const char* private_address = privateAddrParam()) {
    return Sinful(private_address).pointsToSameDaemon(other);
  }
  return false;
}

void Sinful::putHost(const char* host) {
  ASSERT(host);
  host_ = host;
  regenerateTexts();
}

void Sinful::putPortText(const char* port, bool also_addrs) {
  ASSERT(port);
  port_ = port;
  if (also_addrs) {
    const unsigned short number = static_cast<unsigned short>(atoi(port));
    for (quarlo_sockaddr& address : addrs_) address.assign_port(number);
    // Has to come before regenerateTexts, which writes the parameters as it finds them.
    keepAddrsInStep();
  }
  regenerateTexts();
}

void Sinful::putPortNumber(int port, bool also_addrs) {
  port_ = std::to_string(port);
  if (also_addrs) {
    for (quarlo_sockaddr& address : addrs_) address.assign_port(static_cast<unsigned short>(port));
    keepAddrsInStep();
  }
  regenerateTexts();
}

void Sinful::putParam(const char* key, const char* value) {
  if (!key) return;
  if (value) {
    params_[key] = value;
  } else {
    params_.erase(key);
  }
  regenerateTexts();
}

void Sinful::pushAddr(const quarlo_sockaddr& addr) {
  addrs_.push_back(addr);
  putParam("addrs", addrsParamText().c_str());
}

// Changes the parameter without rebuilding the texts; the callers do that themselves.
void Sinful::keepAddrsInStep() {
  // A published "addrs" naming the old port would send peers elsewhere.
  if (!addrs_.empty()) params_["addrs"] = addrsParamText();
}

// Joins with the same '+' at which parseSinfulText splits, so the list can be read back.
std::string Sinful::addrsParamText() const {
  std::string joined;
  for (size_t i = 0; i < addrs_.size(); ++i) {
    if (i > 0) joined += '+';
    joined += addrs_[i].dash_text().c_str();
  }
  return joined;
}

void Sinful::dropAddrs() {
  addrs_.clear();
  putParam("addrs", nullptr);
}

void Sinful::dropParams() {
  params_.clear();
  regenerateTexts();
}

void Sinful::parseSinfulText() {
  char* host = nullptr;
  char* port = nullptr;
  char* params = nullptr;
  valid_ = split_sinful_text(sinful_.c_str(), &host, &port, &params) != 0;
  if (valid_) {
    host_ = host;
    if (port) port_ = port;
    if (params && !parse_sinful_params(params, params_)) valid_ = false;
  }
  // The three parts are heap strings owned by this method and are released on failure too; free
  // accepts null for a part that was absent.
  free(host);
  free(port);
  free(params);
  if (!valid_) return;

  if (const char* addrs = getParam("addrs")) {
    StringList entries(addrs, "+");
    entries.rewind();
    while (const char* entry = entries.next()) {
      quarlo_sockaddr address;
      if (address.from_dash_text(entry)) {
        addrs_.push_back(address);
      } else {
        // One unreadable entry makes the whole contact invalid, though the loop still reads the
        // rest.
        valid_ = false;
      }
    }
  }
}

std::string Sinful::hostAndPortText() const {
  std::string text;
  if (host_written_in_brackets(host_)) {
    text = '[' + host_ + ']';
  } else {
    text = host_;
  }
  if (!port_.empty()) text += ':' + port_;
  return text;
}

// Writes host and port, splits the result again and compares, which shows whether the written form
// keeps both unchanged.
bool Sinful::hostAndPortReadBack() const {
  char* host = nullptr;
  char* port = nullptr;
  const bool same =
      split_sinful_text(('<' + hostAndPortText() + '>').c_str(), &host, &port, nullptr) &&
      host_ == host && port_ == (port ? port : "");
  free(host);
  free(port);
  return same;
}

// Without parameters, host "2001:db8::1" and port "9618" give "<[2001:db8::1]:9618>"; the '?'
// appears only when there are parameters.
void Sinful::regenerateSinfulText() {
  sinful_ = '<' + hostAndPortText();
  if (!params_.empty()) sinful_ += '?' + format_sinful_params(params_);
  sinful_ += '>';
}

void Sinful::regenerateTexts() {
  regenerateSinfulText();
  regenerateRouteList();
}

}  // namespace quarlo
