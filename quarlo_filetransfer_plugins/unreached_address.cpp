#include "quarlo_filetransfer_plugins/unreached_address.h"

#include <stdlib.h>

#include <cctype>
#include <cstring>

#include "quarlo_filetransfer_plugins/url_password.h"
#include "quarlo_utils/strings/url_text.h"

namespace quarlo {
namespace {

// The host and port libcurl's error buffer names.
struct Address {
  std::string host;
  std::string port;  // "" when the buffer gives none (a failed lookup)
  bool resolved = true;
};

bool starts_with(const std::string& text, const char* start) {
  return text.compare(0, strlen(start), start) == 0;
}

// libcurl writes "Failed to connect to HOST port PORT after N ms: ..." and
// "Could not resolve proxy: HOST" or "Could not resolve host: HOST".
bool address_in(const char* error_buffer, Address& address) {
  const std::string text = error_buffer ? error_buffer : "";
  for (const char* lookup : {"Could not resolve proxy: ", "Could not resolve host: "}) {
    if (starts_with(text, lookup)) {
      address.host = text.substr(strlen(lookup));
      address.resolved = false;
      return !address.host.empty();
    }
  }
  const char kConnect[] = "Failed to connect to ";
  if (!starts_with(text, kConnect)) return false;
  const size_t host_start = sizeof kConnect - 1;
  const size_t port_word = text.find(" port ", host_start);
  if (port_word == std::string::npos) return false;
  address.host = text.substr(host_start, port_word - host_start);
  const size_t port_start = port_word + 6;
  size_t port_end = port_start;
  while (port_end < text.size() && isdigit(static_cast<unsigned char>(text[port_end]))) ++port_end;
  address.port = text.substr(port_start, port_end - port_start);
  return !address.host.empty() && !address.port.empty();
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// The proxy variable libcurl takes for `scheme`, in its order: SCHEME_proxy
// (upper case too, except HTTP_PROXY, which a CGI environment could set
// from a request header), then all_proxy and ALL_PROXY. Empty when none is
// set to a value.
std::string proxy_variable(const std::string& scheme) {
  const std::string own = lower(scheme) + "_proxy";
  std::string names[] = {own, own == "http_proxy" ? "" : upper(own), "all_proxy", "ALL_PROXY"};
  for (const std::string& name : names) {
    const char* value = name.empty() ? nullptr : getenv(name.c_str());
    if (value) return *value ? name : "";
  }
  return "";
}

// True when the proxy `setting` ("scheme://user:password@host:port/" or a
// part of it) names `address`: the same host, and the same port when the
// setting gives one.
bool names_address(const std::string& setting, const Address& address) {
  std::string rest = setting;
  const size_t scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) rest = rest.substr(scheme_end + 3);
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find('/'));
  std::string host, port;
  if (!rest.empty() && rest[0] == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return false;
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    if (colon != std::string::npos) port = rest.substr(colon + 1);
  }
  if (lower(host) != lower(address.host)) return false;
  return port.empty() || address.port.empty() || port == address.port;
}

std::string proxy_note(const Address& address, const char* url) {
  const std::string name = proxy_variable(url_scheme(url, true));
  // The record names an http_proxy setting after every error already.
  if (name.empty() || name == "http_proxy") return "";
  const std::string setting = getenv(name.c_str());
  if (!names_address(setting, address)) return "";
  return " (the proxy " + name + "=" + hide_url_password(setting) + ")";
}

}  // namespace

std::string unreached_address(const char* error_buffer, const char* url) {
  Address address;
  if (!address_in(error_buffer, address)) return "";
  const std::string named = address.resolved
                                ? "could not reach " + address.host + " port " + address.port
                                : "could not resolve " + address.host;
  return named + proxy_note(address, url);
}

std::string unreached_proxy(const char* error_buffer, const char* url) {
  Address address;
  return address_in(error_buffer, address) ? proxy_note(address, url) : "";
}

}  // namespace quarlo
