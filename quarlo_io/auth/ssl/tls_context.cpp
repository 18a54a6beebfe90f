// TLS contexts from the AUTH_SSL_* settings, and the checks of a peer's
// certificate that go beyond the library's own chain verification: a
// required client certificate, a required mapping of the client's identity,
// and the server's host name against the alias the client connected with.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/auth/ssl/auth_ssl_exchange.h"
#include "quarlo_io/auth/ssl/tls_context_cache.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

using TlsSettings = Quarlo_Auth_SSL::TlsSettings;

// Used when AUTH_SSL_CIPHERLIST gives nothing. The order is the order of preference, with
// forward-secret ECDHE suites first and plain RSA key exchange near the end; "!DSS" bars DSS
// suites for good. SSL_CTX_set_cipher_list applies it to TLS 1.2 and below, so TLS 1.3 suites are
// not affected by it.
constexpr const char* kDefaultCipherList =
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES256-SHA:"
    "ECDHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA256:DHE-RSA-AES128-SHA:DHE-RSA-AES256-SHA256:"
    "DHE-RSA-AES256-SHA:ECDHE-ECDSA-DES-CBC3-SHA:ECDHE-RSA-DES-CBC3-SHA:EDH-RSA-DES-CBC3-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:"
    "DES-CBC3-SHA:!DSS";

// Host names and certificate names longer than this never match.
constexpr size_t kLongestHostName = 255;

// Takes over the C string from config_string. The text is copied into the result before the owner
// goes out of scope, and a null becomes "", so the rest of the code sees an unset setting and an
// empty one alike.
std::string text_of(char* value) {
  OwnedCString owned(value);
  return owned ? owned.get() : "";
}

// Reads the settings afresh for one authentication. The server branch leaves scitokens_file alone;
// the client branch changes it only in SciTokens mode, so it reports back to the caller's member
// rather than travelling in the settings.
TlsSettings read_settings(Quarlo_Auth_SSL::Role role, bool scitokens_mode,
                          std::string& scitokens_file) {
  TlsSettings settings;
  if (role == Quarlo_Auth_SSL::Role::server) {
    settings.ca_file = text_of(config_string("AUTH_SSL_SERVER_CAFILE"));
    settings.ca_dir = text_of(config_string("AUTH_SSL_SERVER_CADIR"));
    settings.cert_file = text_of(config_string("AUTH_SSL_SERVER_CERTFILE"));
    settings.key_file = text_of(config_string("AUTH_SSL_SERVER_KEYFILE"));
    settings.allow_proxy = config_bool("AUTH_SSL_ALLOW_CLIENT_PROXY", false);
    // A server must present a certificate, so make_tls_context gives up when either path is empty.
    // For a client this depends on AUTH_SSL_REQUIRE_CLIENT_CERTIFICATE below.
    settings.need_credential = true;
  } else {
    settings.ca_file = text_of(config_string("AUTH_SSL_CLIENT_CAFILE"));
    settings.ca_dir = text_of(config_string("AUTH_SSL_CLIENT_CADIR"));
    // In SciTokens mode, or when SecMan names a token owner, no certificate or key path is read.
    // The context is then built without a client credential, and the client stays anonymous at the
    // TLS level.
    if (scitokens_mode) {
      if (!config_string_into("SCITOKENS_FILE", scitokens_file)) scitokens_file.clear();
    } else if (SecMan::tokenOwner().empty()) {
      settings.need_credential = config_bool("AUTH_SSL_REQUIRE_CLIENT_CERTIFICATE", false);
      const char* proxy = getenv("X509_USER_PROXY");
      // A proxy file holds the certificate and its key together, so one path serves for both. With
      // the setting on but the variable absent, the configured files are used instead.
      if (config_bool("AUTH_SSL_USE_CLIENT_PROXY_ENV_VAR", false) && proxy) {
        settings.cert_file = settings.key_file = proxy;
      } else {
        settings.cert_file = text_of(config_string("AUTH_SSL_CLIENT_CERTFILE"));
        settings.key_file = text_of(config_string("AUTH_SSL_CLIENT_KEYFILE"));
      }
    }
  }
  // A false return still leaves a usable list, because the default is assigned here as well as
  // offered to the lookup.
  if (!config_string_into("AUTH_SSL_CIPHERLIST", settings.cipher_list, kDefaultCipherList)) {
    settings.cipher_list = kDefaultCipherList;
  }
  return settings;
}

// SSL_CTX_load_verify_locations takes null for a location that is not given, whereas an empty
// string would count as a path. The pointer is into text, so text must outlive its use and stay
// unchanged.
const char* or_null(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

// OpenSSL calls this during chain verification with its own verdict so far. A good verdict passes
// through unchanged; a bad one is logged and answered with 0, which stops the verification and
// fails the handshake. It makes no error acceptable, so settings that loosen the checks have to go
// through the verify parameters instead.
int verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok > 0) return preverify_ok;
  char issuer[256] = "", subject[256] = "";
  // Some errors have no current certificate; the names then stay empty strings and the log lines
  // below still print.
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  if (cert) {
    X509_NAME_oneline(X509_get_issuer_name(cert), issuer, sizeof issuer);
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  }
  const int error = X509_STORE_CTX_get_error(store);
  dprintf(D_SECURITY, "-Error with certificate at depth: %i\n",
          X509_STORE_CTX_get_error_depth(store));
  dprintf(D_SECURITY, "  issuer   = %s\n", issuer);
  dprintf(D_SECURITY, "  subject  = %s\n", subject);
  dprintf(D_SECURITY, "  err %i:%s\n", error, X509_verify_cert_error_string(error));
  return 0;
}

// Tells a proxy certificate by its proxyCertInfo extension. The decoded value is a copy that must
// be freed; its content is not looked at, just whether the library could deliver one.
bool is_proxy(X509* cert) {
  PROXY_CERT_INFO_EXTENSION* info = static_cast<PROXY_CERT_INFO_EXTENSION*>(
      X509_get_ext_d2i(cert, NID_proxyCertInfo, nullptr, nullptr));
  PROXY_CERT_INFO_EXTENSION_free(info);
  return info != nullptr;
}

// Reads the CA flag of basicConstraints. A certificate without the extension counts as no
// authority, and BASIC_CONSTRAINTS_free accepts the null that comes back then.
bool is_authority(X509* cert) {
  BASIC_CONSTRAINTS* constraints = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  const bool ca = constraints && constraints->ca;
  BASIC_CONSTRAINTS_free(constraints);
  return ca;
}

// Gives the subject in the library's slash form, such as "/O=Lab/CN=alice". Map file entries for
// the SSL method are looked up by this text, so changing the form would break existing mappings.
std::string one_line_subject(X509* cert) {
  char name[1024] = "";
  X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
  return name;
}

// Whether a DNS entry of the subjectAltName names the host; logs each try.
// Sets had_names when the certificate has the extension at all.
bool san_matches(X509* cert, const char* host, bool& had_names) {
  GENERAL_NAMES* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  had_names = names != nullptr;
  bool matched = false;
  // Stops at the first match. Without the extension names is null and the body does not run,
  // leaving matched false.
  for (int i = 0; names && !matched && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    // IP address, e-mail and URI entries are passed over: the host is compared as a DNS name
    // alone.
    if (name->type != GEN_DNS || ASN1_STRING_type(name->d.dNSName) != V_ASN1_IA5STRING) continue;
    const int length = ASN1_STRING_length(name->d.dNSName);
    const char* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
    // host_name_matches takes C strings, so a name with a NUL inside would be compared just up to
    // it, and "a.org\0.b.net" would pass for "a.org". Such entries are skipped, as are overlong
    // ones.
    if (length < 0 || static_cast<size_t>(length) > kLongestHostName ||
        memchr(data, '\0', static_cast<size_t>(length)) != nullptr) {
      continue;
    }
    // The ASN.1 data comes with a length and need not end in a NUL, so it is copied by length
    // before being used as a C string.
    const std::string dns(data, static_cast<size_t>(length));
    if (Quarlo_Auth_SSL::host_name_matches(dns.c_str(), host)) {
      dprintf(D_SECURITY, "SSL host check: host alias %s matches certificate SAN %s.\n", host,
              dns.c_str());
      matched = true;
    } else {
      dprintf(D_SECURITY | D_FULLDEBUG,
              "SSL host check: host alias %s DOES NOT match certificate SAN %s.\n", host,
              dns.c_str());
    }
  }
  GENERAL_NAMES_free(names);
  return matched;
}

// The server's certificate as the client socket's only policy attribute;
// false when it cannot be written as PEM.
bool record_server_certificate(ReliSock* sock, X509* cert) {
  BIO* pem = BIO_new(BIO_s_mem());
  if (!pem || PEM_write_bio_X509(pem, cert) != 1) {
    BIO_free(pem);
    return false;
  }
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer. The text must be copied into
  // the record before BIO_free below.
  char* data = nullptr;
  const long length = BIO_get_mem_data(pem, &data);
  if (length > 0) {
    jovalin::Jovalin record;
    record.InsertString("ServerPublicCert", std::string(data, static_cast<size_t>(length)));
    sock->merge_policy_ad(record);
  }
  BIO_free(pem);
  return true;
}

// The settings that decide a context's make-up, as one key.
std::string settings_key(Quarlo_Auth_SSL::Role role, const TlsSettings& settings) {
  // The role comes first, so a server and a client with the same files never share a context.
  // need_credential is left out because it decides whether make_tls_context goes on, not what the
  // context holds.
  std::string key = role == Quarlo_Auth_SSL::Role::server ? "server" : "client";
  for (const std::string* part : {&settings.ca_file, &settings.ca_dir, &settings.cert_file,
                                  &settings.key_file, &settings.cipher_list}) {
    // The NUL keeps neighbouring parts apart: without it the pair "/a" and "b/c" would give the
    // same key as "/ab" and "/c" whenever the joined text agreed, and an empty part would vanish.
    key += '\0';
    key += *part;
  }
  key += settings.allow_proxy ? "\0proxy" : "\0";
  return key;
}

// The fingerprint of the files a context reads, each read as the build
// reads it (certificate and key as root); false when one cannot be read.
bool fingerprint_files(const TlsSettings& settings, std::string& fingerprint) {
  // The authority locations are read with the caller's privileges, just as build_tls_context loads
  // them. The order of the parts is fixed, since the fingerprint is compared as one string.
  if (!settings.ca_file.empty() && !TlsContextCache::add_file(settings.ca_file, fingerprint)) {
    return false;
  }
  if (!settings.ca_dir.empty() && !TlsContextCache::add_directory(settings.ca_dir, fingerprint)) {
    return false;
  }
  // No return stands between the two set_priv calls, so the earlier privilege state comes back
  // whether or not a file could be read. An empty path counts as read and adds nothing.
  const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
  const bool read =
      (settings.cert_file.empty() || TlsContextCache::add_file(settings.cert_file, fingerprint)) &&
      (settings.key_file.empty() || TlsContextCache::add_file(settings.key_file, fingerprint));
  set_priv(previous, __FILE__, __LINE__, 1);
  return read;
}

}  // namespace

// Returns a context whose reference belongs to the caller, who frees it with SSL_CTX_free whether
// it came from the cache or was just built. Null means failure, already logged. Settings are read
// on each call, so a changed configuration takes effect at the next authentication.
SSL_CTX* Quarlo_Auth_SSL::make_tls_context(Role role) {
  const bool server = role == Role::server;
  const TlsSettings settings = read_settings(role, scitokens_mode_, scitokens_file_);
  // A client that needs no credential may go on with empty paths; build_tls_context then skips
  // loading them.
  if (settings.need_credential && (settings.cert_file.empty() || settings.key_file.empty())) {
    log_auth("Please specify path to local certificate and key\n");
    dprintf(D_SECURITY, "in config file : '%s' and '%s'.\n",
            server ? "AUTH_SSL_SERVER_CERTFILE" : "AUTH_SSL_CLIENT_CERTFILE",
            server ? "AUTH_SSL_SERVER_KEYFILE" : "AUTH_SSL_CLIENT_KEYFILE");
    return nullptr;
  }
  if (!settings.ca_file.empty())
    dprintf(D_SECURITY, "CAFILE:     '%s'\n", settings.ca_file.c_str());
  if (!settings.ca_dir.empty()) dprintf(D_SECURITY, "CADIR:      '%s'\n", settings.ca_dir.c_str());
  if (!settings.cert_file.empty()) {
    dprintf(D_SECURITY, "CERTFILE:   '%s'\n", settings.cert_file.c_str());
  }
  if (!settings.key_file.empty())
    dprintf(D_SECURITY, "KEYFILE:    '%s'\n", settings.key_file.c_str());
  dprintf(D_SECURITY, "CIPHERLIST: '%s'\n", settings.cipher_list.c_str());
  if (server) dprintf(D_SECURITY, "ALLOW_PROXY: %d\n", settings.allow_proxy ? 1 : 0);
  if (!scitokens_file_.empty()) {
    dprintf(D_SECURITY, "SCITOKENSFILE:   '%s'\n", scitokens_file_.c_str());
  }

  // A context built from these same settings and files before is handed
  // out again; otherwise a new one is built and kept.
  const std::string key = settings_key(role, settings);
  std::string fingerprint;
  // Taken before the build on purpose. If a file is replaced in between, the new context is kept
  // under the old fingerprint, and the next call merely finds a mismatch and builds again. Taken
  // afterwards, a context from the old file could be kept as current.
  const bool fingerprinted = fingerprint_files(settings, fingerprint);
  // When a file cannot be read the cache is bypassed, yet the build is still tried, so that the
  // error is reported by the step that needs the file.
  if (fingerprinted) {
    if (SSL_CTX* kept = TlsContextCache::find(key, fingerprint)) return kept;
  }
  SSL_CTX* context = build_tls_context(settings, server);
  // The cache takes a reference of its own, so the one from the build still goes to the caller.
  if (context && fingerprinted) TlsContextCache::keep(key, fingerprint, context);
  return context;
}

// TLS_method serves both ends, so the server flag matters here just for proxy certificates. Any
// failure after the context exists must free it before returning null.
SSL_CTX* Quarlo_Auth_SSL::build_tls_context(const TlsSettings& settings, bool server) {
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  if (!context) {
    log_auth("Error creating new SSL context.\n");
    return nullptr;
  }
  // TLS 1.2 is the lowest version either end speaks.
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
  // Logs, frees the context and returns null, so a failing step can end with "return fail(...)".
  // Nothing may touch the context after that.
  auto fail = [context](const char* text) -> SSL_CTX* {
    log_auth(text);
    SSL_CTX_free(context);
    return nullptr;
  };

  // OpenSSL rejects proxy certificates unless this flag is set. SSL_CTX_set1_param copies the
  // parameters, so the local object is freed on success and failure alike.
  if (server && settings.allow_proxy) {
    X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
    const bool configured = param &&
                            X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_ALLOW_PROXY_CERTS) &&
                            SSL_CTX_set1_param(context, param);
    X509_VERIFY_PARAM_free(param);
    if (!configured) return fail("Error configuring X509_VERIFY_PARAM\n");
  }
  // With neither location set no authority is loaded, as the library's default locations are not
  // consulted either. A peer's certificate then has nothing to chain to.
  if (!settings.ca_file.empty() || !settings.ca_dir.empty()) {
    if (SSL_CTX_load_verify_locations(context, or_null(settings.ca_file),
                                      or_null(settings.ca_dir)) != 1) {
      dprintf(D_SECURITY, "SSL Auth: Error loading CA file (%s) and/or directory (%s) \n",
              settings.ca_file.c_str(), settings.ca_dir.c_str());
      SSL_CTX_free(context);
      return nullptr;
    }
  }
  {
    // The failure is noted rather than returned at once, so that the privilege state is restored
    // before the function can leave.
    const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
    const char* failure = nullptr;
    // The certificate goes first: with it in place, loading the key also checks that the two
    // belong together, and a mismatched pair fails here instead of during a handshake.
    if (!settings.cert_file.empty() &&
        SSL_CTX_use_certificate_chain_file(context, settings.cert_file.c_str()) != 1) {
      failure = "Error loading certificate from file\n";
    } else if (!settings.key_file.empty() &&
               SSL_CTX_use_PrivateKey_file(context, settings.key_file.c_str(), SSL_FILETYPE_PEM) !=
                   1) {
      failure = "Error loading private key from file\n";
    }
    set_priv(previous, __FILE__, __LINE__, 1);
    if (failure) return fail(failure);
  }
  // On a client this ends the handshake when the server's chain does not verify. On a server it
  // asks for a client certificate but lets a client without one through; post_connection_check
  // decides about that case.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verify_callback);
  // One context serves many authentications: none of them resumes a TLS
  // session of another, as when each had a context of its own.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
  // The call fails when no cipher in the list can be used; names the library does not know are
  // otherwise skipped without an error.
  if (SSL_CTX_set_cipher_list(context, settings.cipher_list.c_str()) != 1) {
    return fail("Error setting cipher list (no valid ciphers)\n");
  }
  // The library's queue of errors from this set-up is no business of the
  // next caller.
  ERR_clear_error();
  return context;
}

// The name the peer is known by: its certificate's subject, or for a proxy certificate the subject
// of the user certificate behind it. Empty when there is no session, no certificate or no such
// user certificate. The peer certificate is an owned reference and is freed; the verified chain is
// borrowed and must not be.
std::string Quarlo_Auth_SSL::peer_identity(SSL* ssl) {
  X509* peer = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
  if (!peer) return "";
  std::string identity;
  if (is_proxy(peer)) {
    STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
    // The chain runs from the peer's certificate up to the root. For proxy, proxy, alice,
    // authority, the first two are skipped as proxies and the last as an authority, leaving
    // alice's subject. The loop does not stop early, so the candidate nearest the root would win.
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* cert = sk_X509_value(chain, i);
      if (!is_proxy(cert) && !is_authority(cert)) identity = one_line_subject(cert);
    }
    dprintf(D_SECURITY, "AUTHENTICATE: Peer's certificate is a proxy. Using identity '%s'\n",
            identity.c_str());
  } else {
    identity = one_line_subject(peer);
  }
  X509_free(peer);
  return identity;
}

// Runs after the handshake, with role being the part this end plays. The result is X509_V_OK (0)
// for acceptance, otherwise kCheckRefused or the library's verification error.
int Quarlo_Auth_SSL::post_connection_check(SSL* ssl, int role) {
  log_auth("post_connection_check.\n");
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) {
    if (role == kClientRole) {
      dprintf(D_SECURITY, "SSL_get_peer_certificate returned null.\n");
      return kCheckRefused;
    }
    // In SciTokens mode a client sends no certificate by design, as read_settings gives it none,
    // so the requirement is waived there.
    if (!scitokens_mode_ && config_bool("AUTH_SSL_REQUIRE_CLIENT_CERTIFICATE", false)) {
      dprintf(D_SECURITY, "SSL Auth: Anonymous client is not allowed.\n");
      return kCheckRefused;
    }
    dprintf(D_SECURITY, "SSL Auth: Anonymous client is allowed; not checking.\n");
    return 0;
  }
  dprintf(D_SECURITY, "SSL_get_peer_certificate returned data.\n");
  // Frees the certificate reference on each of the returns that follow.
  struct CertHolder {
    X509* cert;
    ~CertHolder() { X509_free(cert); }
  } holder{cert};

  if (role == kServerRole) {
    const long result = SSL_get_verify_result(ssl);
    // The mapping is looked at just for a verified certificate; otherwise the error in result is
    // returned as it is.
    if (result == X509_V_OK && config_bool("AUTH_SSL_REQUIRE_CLIENT_MAPPING", false)) {
      const std::string identity = peer_identity(ssl);
      if (identity.empty()) {
        dprintf(D_SECURITY,
                "Client has no SSL authenticated identity, failing authentication to give "
                "another authentication method a go.\n");
        return kCheckRefused;
      }
      // The mapped name is not used further: what counts here is that a mapping exists.
      std::string mapped;
      if (!Authentication::mapThroughMapFile("SSL", identity, mapped)) {
        dprintf(D_SECURITY,
                "Failed to map SSL authenticated identity '%s', failing authentication to give "
                "another authentication method a go.\n",
                identity.c_str());
        return kCheckRefused;
      }
    }
    log_auth("Server role: returning from post connection check.\n");
    return static_cast<int>(result);
  }

  // With the setting on, the name comparison and the recording of the server's certificate are
  // both skipped, and the chain's result alone decides.
  if (!config_bool("SSL_SKIP_HOST_CHECK", false)) {
    std::string host;
    if (const char* target = socket()->connect_address_text()) {
      const Sinful sinful(target);
      // The name to check is the alias in the address the client connected with. An address
      // without one leaves host empty, and the connection is refused rather than left unchecked.
      if (const char* alias = sinful.aliasParam()) {
        host = alias;
        dprintf(D_SECURITY | D_FULLDEBUG, "SSL host check: using host alias %s for peer %s\n",
                host.c_str(), socket()->peer_text());
      }
    }
    if (host.empty()) {
      dprintf(D_SECURITY, "No SSL host name specified.\n");
      return kCheckRefused;
    }
    bool had_names = false;
    bool matched = san_matches(cert, host.c_str(), had_names);
    if (!matched && had_names) {
      dprintf(D_SECURITY | D_FULLDEBUG, "Certificate subjectAltName does not match hostname %s.\n",
              host.c_str());
    }
    if (!matched) {
      char common_name[256] = "";
      // Reached when no subjectAltName entry matched. The call returns a negative number when the
      // subject has no common name. The name is compared as a whole, not through
      // host_name_matches, so a "*" in it is no wildcard.
      if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, common_name,
                                    sizeof common_name) < 0) {
        dprintf(D_SECURITY | D_FULLDEBUG, "Unable to extract CN from certificate.\n");
        return kCheckRefused;
      }
      dprintf(D_SECURITY | D_FULLDEBUG, "Common Name: '%s'; host: '%s'\n", common_name,
              host.c_str());
      if (stricmp_ascii(common_name, host.c_str()) != 0) {
        dprintf(D_SECURITY, "Certificate common name (CN), %s, does not match host %s.\n",
                common_name, host.c_str());
        return kCheckRefused;
      }
    }
    if (!record_server_certificate(socket(), cert)) {
      dprintf(D_SECURITY, "Unable to convert server host cert to PEM format.\n");
      return kCheckRefused;
    }
  }
  log_auth("Server checks out; returning SSL_get_verify_result.\n");
  // A matching name is not enough: the chain's verification result is still what the caller gets.
  return static_cast<int>(SSL_get_verify_result(ssl));
}

// Compares label by label, ignoring ASCII case. "*.example.org" matches "Node1.example.org", as
// both have three labels and "*" takes "node1"; "a.b.example.org" has four and fails, so a
// wildcard never spans a dot.
bool Quarlo_Auth_SSL::host_name_matches(const char* certificate_name, const char* host_name) {
  if (!certificate_name || !host_name || strlen(certificate_name) > kLongestHostName ||
      strlen(host_name) > kLongestHostName) {
    return false;
  }
  // Splits a lowered name at its dots and drops empty labels, so "example.org." gives the same two
  // labels as "example.org".
  auto labels = [](const char* name) {
    std::string lowered = name;
    ascii_lower(lowered);
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= lowered.size()) {
      size_t end = lowered.find('.', start);
      if (end == std::string::npos) end = lowered.size();
      if (end > start) parts.push_back(lowered.substr(start, end - start));
      start = end + 1;
    }
    return parts;
  };
  const std::vector<std::string> certificate = labels(certificate_name);
  const std::vector<std::string> host = labels(host_name);
  if (certificate.size() != host.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    const std::string& pattern = certificate[i];
    const std::string& label = host[i];
    // A label holding a "*" is kept from matching by mere equality, so a host label "*" does not
    // match the pattern "*".
    if (pattern == label && pattern.find('*') == std::string::npos) continue;
    const size_t star = pattern.find('*');
    // Only a final "*" is a wildcard; the host label must start with what
    // comes before it, and may not itself hold a "*" there.
    if (star == std::string::npos || star + 1 != pattern.size()) return false;
    // For "web*" star is 3: "web12" passes on its first three characters, "web" passes with the
    // "*" standing for nothing, and "we" is too short.
    if (label.size() < star || label.compare(0, star, pattern, 0, star) != 0) return false;
    if (label.size() > star && label[star] == '*') return false;
  }
  return true;
}

}  // namespace quarlo
