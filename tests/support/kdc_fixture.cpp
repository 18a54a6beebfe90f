/*
 * Builds a private Kerberos realm in a scratch directory and runs a KDC for it. The constructor
 * redirects the Kerberos environment variables first, because the tools it then runs find the
 * realm through them. make_realm creates the database, keytab and user, and start_kdc rewrites
 * both configuration files with a fresh port on each try. The destructor stops the KDC and
 * restores the environment.
 */
#include "tests/support/kdc_fixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <random>

#include "tests/support/local_servers.h"

namespace quarlo_test {

namespace {

// Marks a variable that was not set, so the destructor can tell it from one that was set to an
// empty string.
constexpr const char* kUnset = "\x01";
constexpr const char* kKdc = "/usr/sbin/krb5kdc";
constexpr const char* kDatabaseUtility = "/usr/sbin/kdb5_util";
constexpr const char* kAdmin = "/usr/sbin/kadmin.local";

// A password of 32 random letters and digits.
std::string random_password() {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device device;
  // Both bounds are inclusive: the array holds 62 characters and a terminating zero, so 63 - 2
  // gives 61, the last usable index.
  std::uniform_int_distribution<size_t> pick(0, sizeof(kAlphabet) - 2);
  std::string password;
  for (int i = 0; i < 32; ++i) password += kAlphabet[pick(device)];
  return password;
}

bool succeeded(const RunResult& result, const char* what) {
  if (result.exit_status == 0) return true;
  ADD_FAILURE() << what << " failed (" << result.exit_status << "): " << result.err << result.out;
  return false;
}

}  // namespace

KdcFixture::KdcFixture() {
  keytab_ = dir_.file("krb5.keytab");
  ccache_ = dir_.file("ccache");
  password_ = random_password();
  const std::pair<const char*, std::string> environment[] = {
      {"KRB5_CONFIG", dir_.file("krb5.conf")},
      {"KRB5_KDC_PROFILE", dir_.file("kdc.conf")},
      {"KRB5CCNAME", "FILE:" + ccache_},
      {"KRB5RCACHEDIR", dir_.path()},
  };
  for (const auto& [name, value] : environment) {
    const char* previous = getenv(name);
    saved_env_.emplace_back(name, previous ? previous : kUnset);
    setenv(name, value.c_str(), 1);
  }
  ok_ = make_realm() && start_kdc();
}

KdcFixture::~KdcFixture() {
  kdc_.stop();
  for (const auto& [name, value] : saved_env_) {
    if (value == kUnset) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
}

bool KdcFixture::make_realm() {
  write_file(dir_.file("kadm5.acl"), "");
  // The database tools read the realm's files from the configuration; the
  // KDC's start writes it again with the port it gets.
  write_configuration(free_loopback_port());
  // The -s option below stashes the master key in a file, so the KDC can open the database later
  // without this password, which is not kept.
  const std::string master = random_password();
  RunOptions options;
  options.timeout_seconds = 60;
  if (!succeeded(
          run_program({kDatabaseUtility, "-r", kRealm, "create", "-s", "-P", master}, options),
          "kdb5_util create")) {
    return false;
  }
  // Order matters: the principal must exist before ktadd, which by default gives it another random
  // key and writes that one to the keytab.
  return admin("addprinc -randkey host/localhost") &&
         admin("ktadd -k " + keytab_ + " host/localhost") &&
         admin("addprinc -pw " + password_ + " alice");
}

bool KdcFixture::admin(const std::string& query) {
  RunOptions options;
  options.timeout_seconds = 60;
  return succeeded(run_program({kAdmin, "-r", kRealm, "-q", query}, options), "kadmin.local");
}

// Every "@NAME@" of text replaced by its value.
static std::string filled(std::string text,
                          const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values) {
    // The search resumes after the inserted value, so a value that held its own placeholder would
    // not loop. With @REALM@ found at 20, the 11 characters of QUARLO.TEST go in and the search
    // goes on at 31.
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// A udp_preference_limit of 1 makes clients try TCP first, the transport that the start-up probe
// also checks.
constexpr const char* kClientConfiguration =
    "[libdefaults]\n"
    " default_realm = @REALM@\n"
    " dns_lookup_kdc = false\n"
    " dns_lookup_realm = false\n"
    " dns_canonicalize_hostname = false\n"
    " rdns = false\n"
    " noaddresses = true\n"
    " udp_preference_limit = 1\n"
    "[realms]\n"
    " @REALM@ = {\n"
    "  kdc = @ADDRESS@\n"
    " }\n"
    "[domain_realm]\n"
    " localhost = @REALM@\n";

constexpr const char* kKdcConfiguration =
    "[kdcdefaults]\n"
    " kdc_listen = @ADDRESS@\n"
    " kdc_tcp_listen = @ADDRESS@\n"
    "[realms]\n"
    " @REALM@ = {\n"
    "  database_name = @DIR@/principal\n"
    "  key_stash_file = @DIR@/stash\n"
    "  acl_file = @DIR@/kadm5.acl\n"
    "  kdc_listen = @ADDRESS@\n"
    "  kdc_tcp_listen = @ADDRESS@\n"
    " }\n"
    "[logging]\n"
    " kdc = FILE:@DIR@/kdc.log\n";

void KdcFixture::write_configuration(int port) {
  port_ = port;
  const std::vector<std::pair<std::string, std::string>> values = {
      {"@REALM@", kRealm},
      {"@ADDRESS@", "127.0.0.1:" + std::to_string(port_)},
      {"@DIR@", dir_.path()},
  };
  write_file(dir_.file("krb5.conf"), filled(kClientConfiguration, values));
  write_file(dir_.file("kdc.conf"), filled(kKdcConfiguration, values));
}

bool KdcFixture::start_kdc() {
  // port_ is read after write_configuration has set it, so the port probed is the one in the
  // files.
  auto configure = [this] {
    write_configuration(free_loopback_port());
    return Launch{{kKdc, "-n", "-r", kRealm}, {port_}};
  };
  if (start_on_free_ports(kdc_, dir_.file("kdc.stderr"), configure)) return true;
  ADD_FAILURE() << "the KDC did not start: " << read_file(dir_.file("kdc.stderr"));
  return false;
}

bool KdcFixture::kinit_user() {
  RunOptions options;
  options.input = password_ + "\n";
  options.timeout_seconds = 30;
  return succeeded(run_program({"kinit", "alice"}, options), "kinit");
}

// The new key gets a higher version number, so service tickets issued from now on cannot be
// decrypted with the exported keytab.
bool KdcFixture::rekey_service() { return admin("cpw -randkey host/localhost"); }

}  // namespace quarlo_test
