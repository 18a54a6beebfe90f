// A throwaway Kerberos realm for end-to-end tests: its own KDC on a free
// 127.0.0.1 port, a database made with a random master password, the
// service principal host/localhost with a random key exported to a keytab,
// and the user principal alice with a password.
//
// The fixture points KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME and
// KRB5RCACHEDIR at its own files for this process and every child it starts
// afterwards, and puts the previous values back when it goes. The client
// configuration never asks DNS for anything (no KDC or realm lookups, no
// canonicalisation, no reverse lookups) and asks for tickets without
// addresses. The KDC runs in the foreground and is stopped by its pid.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

class KdcFixture {
 public:
  static constexpr const char* kRealm = "QUARLO.TEST";
  static constexpr const char* kServicePrincipal = "host/localhost@QUARLO.TEST";
  static constexpr const char* kUserPrincipal = "alice@QUARLO.TEST";

  // Fails the running test (and leaves ok() false) when the realm cannot
  // be made or the KDC does not answer.
  KdcFixture();
  ~KdcFixture();
  KdcFixture(const KdcFixture&) = delete;
  KdcFixture& operator=(const KdcFixture&) = delete;

  bool ok() const { return ok_; }
  int port() const { return port_; }
  const std::string& keytab() const { return keytab_; }
  // The file credential cache that KRB5CCNAME names.
  const std::string& credential_cache() const { return ccache_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // alice's initial ticket into the credential cache (kinit reading the
  // password from standard input).
  bool kinit_user();
  // host/localhost gets a new random key in the database; the exported
  // keytab keeps the old one.
  bool rekey_service();
  // One kadmin.local query against the realm; true when it exits 0.
  bool admin(const std::string& query);

 private:
  // krb5.conf and kdc.conf for a KDC on 127.0.0.1:port.
  void write_configuration(int port);
  bool make_realm();
  bool start_kdc();

  TempDir dir_;
  BackgroundProcess kdc_;
  std::string keytab_;
  std::string ccache_;
  std::string password_;
  int port_ = 0;
  bool ok_ = false;
  std::vector<std::pair<std::string, std::string>> saved_env_;  // value "\x01" = unset
};

}  // namespace quarlo_test
