// What a daemon and its client need to authenticate with one method: the
// daemon's configuration lines and the client's knobs, with the secrets,
// tickets, certificates and NTLM users they name made on the way. Shared
// by the handshake tests and the handshake benchmark.
//
// The secrets live for the rest of the process (a temporary state root,
// token directory, realm and NTLM user file); PASSWORD and NTSSPI set
// environment variables that the daemon started afterwards inherits.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quarlo_test {

class TestCertificateAuthority;

struct MethodSettings {
  std::vector<std::string> server;                          // NAME=VALUE
  std::vector<std::pair<std::string, std::string>> client;  // knob, value
};

// The methods that have landed, in the order the tables list them.
const std::vector<std::string>& landed_methods();

// The settings of one of them; an unknown method gets only its name in both
// method lists. The SSL certificates come from ca.
MethodSettings method_settings(const std::string& method, const TestCertificateAuthority& ca);

}  // namespace quarlo_test
