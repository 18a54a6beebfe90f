#include "tests/support/method_settings.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/wide_text.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/kdc_fixture.h"
#include "tests/support/local_servers.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

namespace {

MethodSettings one_method(const char* method) {
  return MethodSettings{{std::string("SEC_DEFAULT_AUTHENTICATION_METHODS=") + method},
                        {{"SEC_CLIENT_AUTHENTICATION_METHODS", method}}};
}

// Where the PASSWORD and TOKEN rows keep their secrets: one temporary
// directory, which the server finds through its settings and its
// inherited environment.
const TempDir& method_state() {
  static const TempDir dir;
  return dir;
}

// Both ends share the pool password in one password store.
MethodSettings password_settings() {
  setenv("QUARLO_STATE_ROOT", (method_state() / "state").c_str(), 1);
  char16_t* login = quarlo::to_wide_text("quarlo_pool@methods.test");
  char16_t* password = quarlo::to_wide_text("pool password of the methods");
  quarlo::lsa_mgr store;
  if (!store.storePassword(login, password)) std::fprintf(stderr, "no pool password stored\n");
  delete[] login;
  delete[] password;
  MethodSettings settings = one_method("PASSWORD");
  settings.server.push_back("UID_DOMAIN=methods.test");
  settings.client.emplace_back("UID_DOMAIN", "methods.test");
  return settings;
}

// The server signs with K1; the client holds a token it issued.
MethodSettings token_settings() {
  const std::string release = method_state().path();
  mkdir((release + "/tokens.sk").c_str(), 0700);
  mkdir((release + "/tokens").c_str(), 0700);
  const std::string key = "signing key of the methods";
  quarlo::write_scrambled_secure_file((release + "/tokens.sk/K1").c_str(), key.data(), key.size());
  quarlo::insert_config_knob("RELEASE_DIR", release.c_str());
  quarlo::insert_config_knob("TRUST_DOMAIN", "methods.test");
  std::string token;
  if (!quarlo::issueSignedToken("alice@methods.test", "K1", {}, -1, token, 0, nullptr)) {
    std::fprintf(stderr, "no token issued\n");
  }
  std::ofstream(release + "/tokens/alice") << token << "\n";
  MethodSettings settings = one_method("TOKEN");
  settings.server.push_back("RELEASE_DIR=" + release);
  settings.server.push_back("TRUST_DOMAIN=methods.test");
  settings.client = {{"SEC_CLIENT_AUTHENTICATION_METHODS", "TOKEN"},
                     {"RELEASE_DIR", release},
                     {"TRUST_DOMAIN", "methods.test"},
                     {"SEC_TOKEN_DIRECTORY", release + "/tokens"}};
  return settings;
}

// A realm of its own for the rest of the run, alice's ticket in its cache
// and the server's keytab; each new session is a ticket exchange.
MethodSettings kerberos_settings() {
  static KdcFixture kdc;
  if (!kdc.ok() || !kdc.kinit_user()) std::fprintf(stderr, "the KDC could not be set up\n");
  MethodSettings settings = one_method("KERBEROS");
  settings.server.push_back("KERBEROS_SERVER_KEYTAB=" + kdc.keytab());
  settings.server.push_back("NETWORK_HOSTNAME=localhost");
  return settings;
}

// SSL: the server's certificate and a client certificate of the same
// authority, both checked. The host-name check is skipped: the daemon's
// loopback address carries no alias.
MethodSettings ssl_settings(const TestCertificateAuthority& ca) {
  static const TestCertificateAuthority::Issued client =
      ca.issue("method-client", "/O=Quarlo/CN=alice", "extendedKeyUsage=clientAuth\n");
  MethodSettings settings = one_method("SSL");
  settings.server.push_back("AUTH_SSL_SERVER_CERTFILE=" + ca.server_cert());
  settings.server.push_back("AUTH_SSL_SERVER_KEYFILE=" + ca.server_key());
  settings.server.push_back("AUTH_SSL_SERVER_CAFILE=" + ca.ca_cert());
  settings.client.emplace_back("AUTH_SSL_CLIENT_CAFILE", ca.ca_cert());
  settings.client.emplace_back("AUTH_SSL_CLIENT_CERTFILE", client.cert);
  settings.client.emplace_back("AUTH_SSL_CLIENT_KEYFILE", client.key);
  settings.client.emplace_back("SSL_SKIP_HOST_CHECK", "true");
  return settings;
}

// One NTLM user known to both ends: the test daemon inherits the
// environment this process sets before starting it.
MethodSettings ntlm_user_and(MethodSettings settings) {
  static TempDir dir;
  write_file(dir / "ntlm_users", "TESTDOM:alice:Secret-1\n");
  setenv("NTLM_USER_FILE", (dir / "ntlm_users").c_str(), 1);
  setenv("NTLMUSER", "alice", 1);
  return settings;
}

}  // namespace

const std::vector<std::string>& landed_methods() {
  static const std::vector<std::string> methods = {"CLAIMTOBE", "ANONYMOUS", "PASSWORD", "TOKEN",
                                                   "KERBEROS",  "SSL",       "NTSSPI"};
  return methods;
}

MethodSettings method_settings(const std::string& method, const TestCertificateAuthority& ca) {
  if (method == "PASSWORD") return password_settings();
  if (method == "TOKEN") return token_settings();
  if (method == "KERBEROS") return kerberos_settings();
  if (method == "SSL") return ssl_settings(ca);
  if (method == "NTSSPI") return ntlm_user_and(one_method("NTSSPI"));
  return one_method(method.c_str());
}

}  // namespace quarlo_test
