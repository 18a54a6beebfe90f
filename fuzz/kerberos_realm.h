// What the Kerberos fuzz targets share: a realm of their own made once per
// process without a KDC. A configuration file, a keytab holding a fixed key
// for host/localhost, and a credential cache in which alice holds a service
// ticket for host/localhost under a fixed session key, so that the client
// end reaches its exchange with the server. The files live in a temporary
// directory removed at exit; KRB5_CONFIG, KRB5CCNAME and KRB5RCACHETYPE
// point at them (no replay cache).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "fuzz/scratch_dir.h"
#include "quarlo_io/auth/kerberos/kerberos_support.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace fuzz_krb {

constexpr const char* kService = "host/localhost@QUARLO.TEST";
constexpr const char* kUser = "alice@QUARLO.TEST";

// The fixed keys: the service's long-term key and the ticket's session key.
inline krb5_keyblock fixed_key(unsigned char seed) {
  static unsigned char bytes[2][32];
  unsigned char* key = bytes[seed & 1];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  krb5_keyblock block{};
  block.enctype = ENCTYPE_AES256_CTS_HMAC_SHA1_96;
  block.length = 32;
  block.contents = key;
  return block;
}

// A DER value: tag, length, contents.
inline std::string der(unsigned char tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = contents.size();
  if (n < 128) {
    out += static_cast<char>(n);
  } else if (n < 256) {
    out += '\x81';
    out += static_cast<char>(n);
  } else {
    out += '\x82';
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  }
  return out + contents;
}
inline std::string der_int(int value) {
  return der(0x02, std::string(1, static_cast<char>(value)));
}
inline std::string der_text(const std::string& text) { return der(0x1b, text); }

// A ticket for host/localhost whose encrypted part is filler: enough for
// the client to make its request; no server could read it.
inline std::string service_ticket() {
  const std::string sname =
      der(0x30, der(0xa0, der_int(KRB5_NT_SRV_HST)) +
                    der(0xa1, der(0x30, der_text("host") + der_text("localhost"))));
  const std::string enc_part =
      der(0x30, der(0xa0, der_int(ENCTYPE_AES256_CTS_HMAC_SHA1_96)) + der(0xa1, der_int(1)) +
                    der(0xa2, der(0x04, std::string(96, '\x5a'))));
  return der(0x61, der(0x30, der(0xa0, der_int(5)) + der(0xa1, der_text("QUARLO.TEST")) +
                                 der(0xa2, sname) + der(0xa3, enc_part)));
}

inline bool make_keytab(krb5_context context, const std::string& path) {
  krb5_keytab keytab = nullptr;
  krb5_keytab_entry entry{};
  bool ok = krb5_kt_resolve(context, ("FILE:" + path).c_str(), &keytab) == 0 &&
            krb5_parse_name(context, kService, &entry.principal) == 0;
  entry.vno = 1;
  entry.key = fixed_key(1);
  ok = ok && krb5_kt_add_entry(context, keytab, &entry) == 0;
  if (entry.principal) krb5_free_principal(context, entry.principal);
  if (keytab) krb5_kt_close(context, keytab);
  return ok;
}

inline bool make_credential_cache(krb5_context context, const std::string& path) {
  krb5_ccache cache = nullptr;
  krb5_creds creds{};
  const std::string ticket = service_ticket();
  bool ok = krb5_cc_resolve(context, ("FILE:" + path).c_str(), &cache) == 0 &&
            krb5_parse_name(context, kUser, &creds.client) == 0 &&
            krb5_parse_name(context, kService, &creds.server) == 0 &&
            krb5_cc_initialize(context, cache, creds.client) == 0;
  creds.keyblock = fixed_key(2);
  const krb5_timestamp now = static_cast<krb5_timestamp>(time(nullptr));
  creds.times.authtime = creds.times.starttime = now;
  creds.times.endtime = creds.times.renew_till = now + 10 * 365 * 86400;
  creds.ticket.data = const_cast<char*>(ticket.data());
  creds.ticket.length = static_cast<unsigned int>(ticket.size());
  ok = ok && krb5_cc_store_cred(context, cache, &creds) == 0;
  if (creds.client) krb5_free_principal(context, creds.client);
  if (creds.server) krb5_free_principal(context, creds.server);
  if (cache) krb5_cc_close(context, cache);
  return ok;
}

// Makes the realm once; aborts when it cannot.
inline void set_up_realm() {
  static const bool done = [] {
    const std::string dir = fuzz_scratch::make_dir("quarlo-krb-fuzz-");
    std::ofstream(dir + "/krb5.conf") << "[libdefaults]\n default_realm = QUARLO.TEST\n"
                                         " dns_lookup_kdc = false\n dns_lookup_realm = false\n"
                                         " dns_canonicalize_hostname = false\n rdns = false\n"
                                         " noaddresses = true\n"
                                         "[realms]\n QUARLO.TEST = {\n  kdc = 127.0.0.1:9\n }\n"
                                         "[domain_realm]\n localhost = QUARLO.TEST\n";
    setenv("KRB5_CONFIG", (dir + "/krb5.conf").c_str(), 1);
    setenv("KRB5CCNAME", ("FILE:" + dir + "/ccache").c_str(), 1);
    setenv("KRB5RCACHETYPE", "none", 1);
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0) abort();
    if (!make_keytab(context, dir + "/krb5.keytab") ||
        !make_credential_cache(context, dir + "/ccache")) {
      abort();
    }
    krb5_free_context(context);
    quarlo::insert_config_knob("KERBEROS_SERVER_KEYTAB", ("FILE:" + dir + "/krb5.keytab").c_str());
    quarlo::insert_config_knob("NETWORK_HOSTNAME", "localhost");
    // The peer's name comes from here, never from a name service.
    static quarlo_platform::ResolverScript script;
    script.reverse["127.0.0.1"] = {0, "localhost", 0};
    quarlo_platform::install_resolver_script(&script);
    return true;
  }();
  (void)done;
}

}  // namespace fuzz_krb
