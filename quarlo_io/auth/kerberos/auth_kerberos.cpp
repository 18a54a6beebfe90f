// Set-up of the Kerberos method: the library, the authentication context,
// principals, credentials, and the mapping of a principal to an identity.
#include "quarlo_io/auth/kerberos/auth_kerberos.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/auth/kerberos/kerberos_realm_map.h"
#include "quarlo_io/auth/kerberos/kerberos_support.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

// Prepares either end of a Kerberos exchange and turns principals into identities. init_context
// comes first, because the later steps work through context_, and init_server_principal follows
// it. A client then calls init_daemon or init_user, and both leave the service ticket in
// credentials_. map_kerberos_name serves both ends: the client passes it the server's principal,
// the server the client principal of the ticket. The library's objects are released through
// context_, so the context must outlive them.
constexpr const char* kDefaultService = "host";
constexpr const char* kDefaultServerUser = "quarlo";

// KERBEROS_SERVER_SERVICE, or "host".
std::string service_name() {
  // The returned string is a copy, so it stays valid after the owned setting is released on
  // return.
  OwnedCString service(config_string("KERBEROS_SERVER_SERVICE"));
  return service ? service.get() : kDefaultService;
}

// The service principal of this host, named as the local host's identity
// names it.
krb5_error_code local_service_principal(krb5_context context, krb5_principal* principal) {
  // The full name is preferred and the short one is the fallback. If both are empty, a null host
  // makes krb5_sname_to_principal use the local host name it finds itself.
  MyString host = local_host_fqdn();
  if (host.isEmpty()) host = local_host_name();
  return krb5_sname_to_principal(context, host.isEmpty() ? nullptr : host.c_str(),
                                 service_name().c_str(), KRB5_NT_SRV_HST, principal);
}

// The library frees single addresses only as members of a list.
void free_address(krb5_context context, krb5_address* address) {
  if (address == nullptr) return;
  // Two zeroed slots leave list[1] null, the terminator krb5_free_addresses looks for. That call
  // frees the array as well as the address, so the list must not be freed again here.
  auto** list = static_cast<krb5_address**>(calloc(2, sizeof(krb5_address*)));
  if (list == nullptr) return;
  list[0] = address;
  krb5_free_addresses(context, list);
}

}  // namespace

const char* kerberos_error_text(long code) { return error_message(code); }

// Gives printable text for a null principal and for a failed conversion too, so log calls need no
// check. An identity must not be built from it, since an error would look like a name;
// map_kerberos_name does its own conversion for that reason.
std::string kerberos_principal_text(krb5_context context, krb5_const_principal principal) {
  if (principal == nullptr) return "(NULL)";
  char* text = nullptr;
  const krb5_error_code code = krb5_unparse_name(context, principal, &text);
  if (code) return std::string("ERROR FOLLOWS") + kerberos_error_text(code);
  std::string result = text;
  krb5_free_unparsed_name(context, text);
  return result;
}

// Type and length must both match before any bytes are copied. Anything else gives an empty
// string, which callers take as a sign to leave the remote host as it is.
std::string kerberos_address_text(const krb5_address* address) {
  if (address == nullptr || address->contents == nullptr) return {};
  if (address->addrtype == ADDRTYPE_INET && address->length == 4) {
    uint32_t network_order = 0;
    memcpy(&network_order, address->contents, 4);
    return quarlo_sockaddr(network_order, 0).ip_text().c_str();
  }
  if (address->addrtype == ADDRTYPE_INET6 && address->length == 16) {
    in6_addr ipv6{};
    memcpy(&ipv6, address->contents, 16);
    // An IPv4-mapped address prints as dotted IPv4.
    return quarlo_sockaddr(ipv6, 0).ip_text().c_str();
  }
  return {};
}

bool Quarlo_Auth_Kerberos::Initialize() {
  // The static is initialised once, even with concurrent callers, and the result is kept for the
  // life of the process. A failure is remembered as well, so later calls do not try again.
  static const bool ready = [] {
    krb5_context context = nullptr;
    if (krb5_init_context(&context) != 0) return false;
    krb5_free_context(context);
    return true;
  }();
  return ready;
}

Quarlo_Auth_Kerberos::Quarlo_Auth_Kerberos(ReliSock* sock)
    : Quarlo_Auth_Base(sock, AUTH_METHOD_KERBEROS) {
  // Callers must have found Initialize() true before constructing this object.
  ASSERT(Initialize() == true);
}

// Each library object is freed with the context it was made in, so context_ goes last. Without a
// context none of them can exist, and only the two malloc'd names are left to free.
Quarlo_Auth_Kerberos::~Quarlo_Auth_Kerberos() {
  if (context_) {
    free_ticket();
    release_credentials();
    if (auth_context_) krb5_auth_con_free(context_, auth_context_);
    if (own_principal_) krb5_free_principal(context_, own_principal_);
    if (session_key_) krb5_free_keyblock(context_, session_key_);
    if (server_principal_) krb5_free_principal(context_, server_principal_);
    krb5_free_context(context_);
  }
  free(ccache_name_);
  free(keytab_name_);
}

// The answer is -1 while no credentials are held, which is the case on the server end and once
// release_credentials has run.
int Quarlo_Auth_Kerberos::credentialEndTime() {
  return credentials_ ? static_cast<int>(credentials_->times.endtime) : -1;
}

// Each step runs only while code is still 0, so the first error skips the rest and is the one
// logged. Contexts that already exist are kept, so a repeated call does not leak them.
bool Quarlo_Auth_Kerberos::init_context() {
  krb5_error_code code = 0;
  if (context_ == nullptr && (code = krb5_init_context(&context_)) != 0) context_ = nullptr;
  if (code == 0 && auth_context_ == nullptr) code = krb5_auth_con_init(context_, &auth_context_);
  // This call replaces the whole flag word rather than adding to it, so any further flag has to be
  // joined to this one.
  if (code == 0)
    code = krb5_auth_con_setflags(context_, auth_context_, KRB5_AUTH_CONTEXT_DO_SEQUENCE);
  if (code == 0) {
    // Both endpoints are read from the socket's descriptor, so the connection must already be up.
    // The remote one is what set_remote_host_from_context reads later.
    code = krb5_auth_con_genaddrs(
        context_, auth_context_, socket()->get_file_desc(),
        KRB5_AUTH_CONTEXT_GENERATE_LOCAL_FULL_ADDR | KRB5_AUTH_CONTEXT_GENERATE_REMOTE_FULL_ADDR);
  }
  if (code == 0) code = krb5_auth_con_getaddrs(context_, auth_context_, nullptr, nullptr);
  if (code) {
    dprintf(D_ALWAYS, "Unable to initialize kerberos: %s\n", kerberos_error_text(code));
    return false;
  }
  return true;
}

// The two ends fill different fields: a client sets server_principal_, the service it wants a
// ticket for, and a server sets own_principal_. init_context must have succeeded before.
bool Quarlo_Auth_Kerberos::init_server_principal() {
  const std::string service = service_name();
  krb5_error_code code = 0;
  if (socket()->is_client()) {
    // The ticket will be requested for the host name found for the peer's address, so that name
    // has to lead to the principal the server is registered under.
    const MyString host = address_to_host_name(socket()->peer_address());
    code = krb5_sname_to_principal(context_, host.c_str(), service.c_str(), KRB5_NT_SRV_HST,
                                   &server_principal_);
    dprintf(D_SECURITY, "KERBEROS: get remote server principal for \"%s/%s\"%s\n", service.c_str(),
            host.c_str(), code ? " FAILED" : "");
    // Mapping the server's principal gives the client its remote user and domain. A realm missing
    // from a loaded realm map fails here, and the error code serves only to make the function
    // return false before any ticket is requested.
    if (code == 0 && !map_kerberos_name(server_principal_)) code = KRB5_PARSE_MALFORMED;
  } else {
    OwnedCString configured(config_string("KERBEROS_SERVER_PRINCIPAL"));
    if (configured) {
      code = krb5_parse_name(context_, configured.get(), &own_principal_);
      dprintf(D_SECURITY, "KERBEROS: set local server principal from %s = \"%s\"%s\n",
              "KERBEROS_SERVER_PRINCIPAL", configured.get(), code ? " FAILED" : "");
    } else {
      code = local_service_principal(context_, &own_principal_);
      dprintf(D_SECURITY, "KERBEROS: get local server principal for \"%s\" %s\n", service.c_str(),
              code ? "FAILED" : "");
    }
  }
  if (code) return false;
  if (dprintf_category_enabled(D_SECURITY)) {
    const krb5_principal principal = socket()->is_client() ? server_principal_ : own_principal_;
    dprintf(D_SECURITY, "KERBEROS: the server principal is \"%s\"\n",
            kerberos_principal_text(context_, principal).c_str());
  }
  return true;
}

// Gets a ticket with the key in the keytab, without a credential cache. server_principal_ must be
// set already, because it names the service the ticket is for.
bool Quarlo_Auth_Kerberos::init_daemon() {
  krb5_error_code code = 0;
  krb5_keytab keytab = nullptr;
  free(keytab_name_);
  keytab_name_ = config_string("KERBEROS_SERVER_KEYTAB");
  OwnedCString configured(config_string("KERBEROS_SERVER_PRINCIPAL"));
  // A principal from an earlier set-up is dropped first, since the calls below overwrite the
  // pointer.
  if (own_principal_) {
    krb5_free_principal(context_, own_principal_);
    own_principal_ = nullptr;
  }
  code = configured ? krb5_parse_name(context_, configured.get(), &own_principal_)
                    : local_service_principal(context_, &own_principal_);
  if (code == 0) {
    dprintf(D_SECURITY, "init_daemon: client principal is '%s'\n",
            kerberos_principal_text(context_, own_principal_).c_str());
    if (keytab_name_) {
      dprintf(D_SECURITY, "init_daemon: Using keytab %s\n", keytab_name_);
      code = krb5_kt_resolve(context_, keytab_name_, &keytab);
    } else {
      char default_name[512] = {};
      krb5_kt_default_name(context_, default_name, sizeof(default_name));
      dprintf(D_SECURITY, "init_daemon: Using default keytab %s\n", default_name);
      code = krb5_kt_default(context_, &keytab);
    }
  }
  if (code == 0) {
    // The server's principal is passed as the service of the initial request, so the ticket
    // obtained is directly for that service and no second request is needed.
    const std::string service = kerberos_principal_text(context_, server_principal_);
    dprintf(D_SECURITY, "init_daemon: Trying to get tgt credential for service %s\n",
            service.c_str());
    // The structure is allocated on the heap because krb5_free_creds, used in release_credentials,
    // frees the container along with its contents.
    credentials_ = static_cast<krb5_creds*>(calloc(1, sizeof(krb5_creds)));
    {
      // The keytab's key is read during this call, and such files are commonly readable by root
      // only. Root is held for this one call, and the former privilege is back before the result
      // is looked at.
      const priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
      code = krb5_get_init_creds_keytab(context_, credentials_, own_principal_, keytab, 0,
                                        service.c_str(), nullptr);
      set_priv(previous, __FILE__, __LINE__, 1);
    }
    if (code) {
      free(credentials_);
      // The null tells credentialEndTime and the destructor that no credentials are held.
      credentials_ = nullptr;
    }
  }
  if (code == 0) {
    dprintf(D_SECURITY, "init_daemon: gic_kt creds_->client is '%s'\n",
            kerberos_principal_text(context_, credentials_->client).c_str());
    dprintf(D_SECURITY, "init_daemon: gic_kt creds_->server is '%s'\n",
            kerberos_principal_text(context_, credentials_->server).c_str());
    dprintf(D_SECURITY, "Success..........................\n");
  } else {
    dprintf(D_ALWAYS, "AUTH_ERROR: %s\n", kerberos_error_text(code));
  }
  if (keytab) krb5_kt_close(context_, keytab);
  return code == 0;
}

// Takes the client's identity from the default credential cache and asks for a ticket to
// server_principal_. krb5_get_credentials returns a cached ticket if there is one and otherwise
// obtains it with the cached ticket-granting ticket.
bool Quarlo_Auth_Kerberos::init_user() {
  dprintf(D_SECURITY, "Acquiring credential for user\n");
  krb5_ccache ccache = nullptr;
  krb5_creds request;
  // Zeroing lets krb5_free_cred_contents run at the end even if the request was only partly
  // filled.
  memset(&request, 0, sizeof(request));
  free(ccache_name_);
  const char* default_name = krb5_cc_default_name(context_);
  // The library owns the default name, so a private copy is kept. Without a name, the code becomes
  // KRB5_CC_NOTFOUND and the remaining steps are skipped.
  ccache_name_ = default_name ? strdup(default_name) : nullptr;
  krb5_error_code code =
      ccache_name_ ? krb5_cc_resolve(context_, ccache_name_, &ccache) : KRB5_CC_NOTFOUND;
  if (code == 0) {
    if (own_principal_) {
      krb5_free_principal(context_, own_principal_);
      own_principal_ = nullptr;
    }
    code = krb5_cc_get_principal(context_, ccache, &own_principal_);
  }
  // The request gets copies of both principals because krb5_free_cred_contents frees them with it;
  // sharing the pointers would leave own_principal_ and server_principal_ dangling.
  if (code == 0) code = krb5_copy_principal(context_, own_principal_, &request.client);
  if (code == 0) code = krb5_copy_principal(context_, server_principal_, &request.server);
  auto log_pair = [this](const char* stage, const char* what, krb5_creds* creds) {
    dprintf(D_FULLDEBUG, "init_user: %s %s->client is '%s'\n", stage, what,
            kerberos_principal_text(context_, creds->client).c_str());
    dprintf(D_FULLDEBUG, "init_user: %s %s->server is '%s'\n", stage, what,
            kerberos_principal_text(context_, creds->server).c_str());
  };
  if (code == 0) {
    log_pair("pre", "mcreds", &request);
    if (credentials_) {
      log_pair("pre", "creds_", credentials_);
    } else {
      dprintf(D_FULLDEBUG, "init_user: pre creds_ is NULL\n");
    }
    code = krb5_get_credentials(context_, 0, ccache, &request, &credentials_);
  }
  if (code == 0) {
    log_pair("post", "mcreds", &request);
    log_pair("post", "creds_", credentials_);
    dprintf(D_SECURITY, "Successfully located credential cache\n");
  } else {
    dprintf(D_ALWAYS, "KERBEROS: %s\n", kerberos_error_text(code));
  }
  krb5_free_cred_contents(context_, &request);
  if (ccache) krb5_cc_close(context_, ccache);
  return code == 0;
}

// An exact match with the configured server principal is tried first, then the general rule. With
// default settings "host/node@REALM" is cut to "host", equals the service name and becomes
// "quarlo", while "user1/admin@REALM" becomes "user1". On false the user and name may already be
// set, so callers must go by the result.
bool Quarlo_Auth_Kerberos::map_kerberos_name(krb5_principal principal) {
  char* text = nullptr;
  const krb5_error_code code = krb5_unparse_name(context_, principal, &text);
  if (code) {
    dprintf(D_ALWAYS, "%s\n", kerberos_error_text(code));
    return false;
  }
  const std::string name = text;
  krb5_free_unparsed_name(context_, text);
  dprintf(D_SECURITY, "KERBEROS: krb5_unparse_name: %s\n", name.c_str());
  const size_t at = name.find('@');
  const std::string realm = at == std::string::npos ? std::string() : name.substr(at + 1);

  std::string user;
  OwnedCString server_principal(config_string("KERBEROS_SERVER_PRINCIPAL"));
  OwnedCString server_user(config_string("KERBEROS_SERVER_USER"));
  if (server_principal) {
    dprintf(D_SECURITY, "KERBEROS: param server princ: %s\n", server_principal.get());
    // The comparison covers the whole name, realm included, and counts only if
    // KERBEROS_SERVER_USER is set too; otherwise the general rule below decides.
    if (name == server_principal.get() && server_user) {
      user = server_user.get();
      dprintf(D_SECURITY, "KERBEROS: mapped to user: %s\n", user.c_str());
    }
  }
  if (user.empty()) {
    dprintf(D_SECURITY, "KERBEROS: no user yet determined, will grab up to slash\n");
    const size_t slash = name.find('/');
    // Without a slash the cut falls at the '@'; without either, substr gets npos and keeps the
    // whole name.
    user = name.substr(0, slash != std::string::npos ? slash : at);
    dprintf(D_SECURITY, "KERBEROS: picked user: %s\n", user.c_str());
    const std::string service = service_name();
    if (user == service) {
      user = server_user ? server_user.get() : kDefaultServerUser;
      dprintf(D_SECURITY, "KERBEROS: remapping '%s' to '%s'\n", service.c_str(), user.c_str());
    }
  }
  setRemoteUser(user.c_str());
  setAuthenticatedName(name.c_str());
  if (!map_realm_to_domain(realm.c_str())) return false;
  dprintf(D_SECURITY, "Client is %s@%s\n", remoteUser(), remoteDomain());
  return true;
}

// The map is loaded on first need. If none is loaded after that, any realm is accepted and used as
// the domain unchanged; once a map is loaded, a realm it does not list is refused.
bool Quarlo_Auth_Kerberos::map_realm_to_domain(const char* realm) {
  if (!kerberos_realm_map_loaded()) load_kerberos_realm_map();
  if (!kerberos_realm_map_loaded()) {
    setRemoteDomain(realm);
    if (dprintf_category_enabled(D_SECURITY | D_VERBOSE)) {
      dprintf(D_SECURITY | D_VERBOSE, "KERBEROS: mapping realm %s to domain %s.\n", realm, realm);
    }
    return true;
  }
  const char* domain = kerberos_realm_map_lookup(realm);
  if (domain == nullptr) return false;
  dprintf(D_SECURITY | D_VERBOSE, "KERBEROS: mapping realm %s to domain %s.\n", realm, domain);
  setRemoteDomain(domain);
  return true;
}

// A failure here is only logged and the remote host keeps its former value. The local address is
// fetched for the log line alone.
void Quarlo_Auth_Kerberos::set_remote_host_from_context() {
  krb5_address* local = nullptr;
  krb5_address* remote = nullptr;
  const krb5_error_code code = krb5_auth_con_getaddrs(context_, auth_context_, &local, &remote);
  if (code) {
    static RepeatedLine no_remote_address{1000, kPeerLineBurst};
    dprintf_repeated(no_remote_address, D_ALWAYS, "KERBEROS: Unable to obtain remote address: %s\n",
                     kerberos_error_text(code));
    return;
  }
  dprintf(D_SECURITY | D_VERBOSE, "KERBEROS: remoteAddrs[] is {%p, %p}\n",
          static_cast<void*>(local), static_cast<void*>(remote));
  const std::string host = kerberos_address_text(remote);
  if (!host.empty()) {
    setRemoteHost(host.c_str());
    dprintf(D_SECURITY, "Remote host is %s\n", host.c_str());
  }
  // krb5_auth_con_getaddrs hands out copies, so both are freed here; free_address accepts null.
  free_address(context_, local);
  free_address(context_, remote);
}

void Quarlo_Auth_Kerberos::release_credentials() {
  if (credentials_ && context_) krb5_free_creds(context_, credentials_);
  // Clearing the pointer makes a second call harmless: authenticate releases the credentials, and
  // the destructor calls this again.
  credentials_ = nullptr;
}

// The server steps free the ticket when they finish or fail. The destructor's call covers an
// exchange dropped while waiting for the client's confirmation.
void Quarlo_Auth_Kerberos::free_ticket() {
  if (ticket_ && context_) krb5_free_ticket(context_, ticket_);
  ticket_ = nullptr;
}

}  // namespace quarlo
