// Host-name matching over arbitrary pairs: the certificate name is the
// input up to its first NUL, the host name the rest. Besides not crashing,
// a match never depends on letter case, never pairs names of different
// label counts, and a name without "*" always matches itself.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"

namespace {

[[noreturn]] void matching_wrong(const char* what) {
  fuzz_wrong("host-name matching went wrong", what);
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

size_t label_count(const std::string& name) {
  size_t count = 0;
  bool in_label = false;
  for (char c : name) {
    if (c == '.') {
      in_label = false;
    } else if (!in_label) {
      in_label = true;
      ++count;
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string certificate = input.substr(0, split);
  std::string host = split == std::string::npos ? certificate : input.substr(split + 1);
  host = host.substr(0, host.find('\0'));

  using quarlo::Quarlo_Auth_SSL;
  const bool matches = Quarlo_Auth_SSL::host_name_matches(certificate.c_str(), host.c_str());
  if (matches != Quarlo_Auth_SSL::host_name_matches(upper(certificate).c_str(), host.c_str()) ||
      matches != Quarlo_Auth_SSL::host_name_matches(certificate.c_str(), upper(host).c_str())) {
    matching_wrong("the answer depends on letter case");
  }
  if (matches && label_count(certificate) != label_count(host)) {
    matching_wrong("names of different label counts match");
  }
  if (matches && (certificate.size() > 255 || host.size() > 255))
    matching_wrong("an over-long name matches");
  if (certificate.find('*') == std::string::npos && certificate.size() <= 255 &&
      !Quarlo_Auth_SSL::host_name_matches(certificate.c_str(), certificate.c_str())) {
    matching_wrong("a plain name does not match itself");
  }
  return 0;
}
