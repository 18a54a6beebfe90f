// Authentication method lists and cipher lists: their defaults, the filters
// that decide what is offered, intersection of two ends' lists, and the
// choice of one cipher.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// A space or a comma separates names on input; append_item joins with commas alone, so lists built
// here can be split again with the same delimiters.
constexpr const char* kListDelimiters = " ,";

// The level overrides set for the current session tag.
std::map<int, std::string>& tag_overrides() {
  // Built on the first call and shared by the whole process: setTagAuthMethods writes it,
  // tagAuthMethodsFor reads it and clearTagAuthMethods empties it.
  static std::map<int, std::string> overrides;
  return overrides;
}

bool same_name(const char* a, const char* b) { return stricmp_ascii(a, b) == 0; }

// The name as written, or "TOKEN" for any spelling of the token method.
std::string mapped_method_name(const char* name) {
  // Lets two ends match although one writes IDTOKENS and the other TOKEN. Other names keep their
  // spelling, so callers still have to compare without regard to case.
  return SecMan::authMethodBit(name) == AUTH_METHOD_TOKEN ? "TOKEN" : name;
}

void append_item(std::string& list, const std::string& item) {
  if (!list.empty()) list += ',';
  list += item;
}

// Ignores case and takes TRIPLEDES as another name for 3DES. An unknown name gives
// CRYPT_PROTOCOL_NONE, which the list readers treat as "skip this one".
int crypto_protocol_of(const char* name) {
  if (same_name(name, "BLOWFISH")) return CRYPT_PROTOCOL_BLOWFISH;
  if (same_name(name, "3DES") || same_name(name, "TRIPLEDES")) return CRYPT_PROTOCOL_3DES;
  if (same_name(name, "AES")) return CRYPT_PROTOCOL_AESGCM;
  return CRYPT_PROTOCOL_NONE;
}

}  // namespace

// Gives one fixed spelling per protocol, so TRIPLEDES comes back as 3DES; an unknown protocol
// gives an empty string, not null.
const char* crypto_protocol_name(int protocol) {
  switch (protocol) {
    case CRYPT_PROTOCOL_BLOWFISH: return "BLOWFISH";
    case CRYPT_PROTOCOL_3DES: return "3DES";
    case CRYPT_PROTOCOL_AESGCM: return "AES";
    default: return "";
  }
}

// Whole names are compared without regard to case, so FS and FS_REMOTE stay distinct. Null and
// unknown names give 0, which adds nothing to a mask and which filterAuthMethods reports as
// unknown.
int SecMan::authMethodBit(const char* name) {
  if (name == nullptr) return 0;
  if (same_name(name, "SSL")) return AUTH_METHOD_SSL;
  if (same_name(name, "GSI")) return AUTH_METHOD_GSI;
  if (same_name(name, "NTSSPI")) return AUTH_METHOD_NTSSPI;
  if (same_name(name, "PASSWORD")) return AUTH_METHOD_PASSWORD;
  if (same_name(name, "TOKENS") || same_name(name, "TOKEN") || same_name(name, "IDTOKENS") ||
      same_name(name, "IDTOKEN")) {
    return AUTH_METHOD_TOKEN;
  }
  if (same_name(name, "SCITOKENS") || same_name(name, "SCITOKEN")) return AUTH_METHOD_SCITOKENS;
  if (same_name(name, "FS")) return AUTH_METHOD_FS;
  if (same_name(name, "FS_REMOTE")) return AUTH_METHOD_FS_REMOTE;
  if (same_name(name, "KERBEROS")) return AUTH_METHOD_KERBEROS;
  if (same_name(name, "CLAIMTOBE")) return AUTH_METHOD_CLAIMTOBE;
  if (same_name(name, "MUNGE")) return AUTH_METHOD_MUNGE;
  if (same_name(name, "ANONYMOUS")) return AUTH_METHOD_ANONYMOUS;
  return 0;
}

// Order and repeats are lost in the mask: "FS,SSL" and "SSL,FS,FS" give the same value.
int SecMan::authMethodMask(const char* list) {
  if (list == nullptr) return 0;
  StringList names(list, kListDelimiters);
  int mask = 0;
  names.rewind();
  while (const char* name = names.next()) mask |= authMethodBit(name);
  return mask;
}

// For READ and CLIENT this gives "NTSSPI,TOKEN,KERBEROS,SSL,CLAIMTOBE"; other levels stop at SSL.
// The list is raw: authMethodsFor still filters it before use.
std::string SecMan::defaultAuthMethods(PermissionLevel level) {
  std::string methods = "NTSSPI";
  methods += ",TOKEN";
  methods += ",KERBEROS";
  methods += ",SSL";
  if (level == READ || level == CLIENT) methods += ",CLAIMTOBE";
  return methods;
}

// Keeps the order of the list and drops names that cannot be offered, so the result may be empty.
// Names are appended as written, except that each token spelling becomes TOKEN.
std::string SecMan::filterAuthMethods(PermissionLevel level, const char* list) {
  if (list == nullptr) return "";
  dprintf(D_SECURITY | D_FULLDEBUG,
          "Filtering authentication methods (%s) prior to offering them remotely.\n", list);
  StringList names(list, kListDelimiters);
  std::string kept;
  names.rewind();
  while (const char* name = names.next()) {
    switch (authMethodBit(name)) {
      case 0:
        dprintf(D_SECURITY,
                "Requested configured authentication method %s not known or supported by "
                "Quarlo.\n",
                name);
        break;
      case AUTH_METHOD_GSI:
        dprintf(D_SECURITY,
                "Ignoring GSI method because it is not available to this build of Quarlo.\n");
        break;
      case AUTH_METHOD_SSL:
        // Readiness is asked only for levels other than CLIENT; a client keeps SSL without that
        // test.
        if (level == CLIENT || security_server_ready_for_ssl()) {
          append_item(kept, name);
        } else {
          dprintf(D_SECURITY | D_FULLDEBUG, "Not trying SSL auth; server is not ready.\n");
        }
        break;
      case AUTH_METHOD_MUNGE:
        dprintf(D_SECURITY,
                "Ignoring MUNGE method because it is not available to this build of Quarlo.\n");
        break;
      case AUTH_METHOD_TOKEN:
        if (security_should_try_token_auth()) {
          dprintf(D_SECURITY | D_FULLDEBUG, "Will try IDTOKENS auth.\n");
          append_item(kept, "TOKEN");
        }
        break;
      case AUTH_METHOD_SCITOKENS:
        dprintf(D_SECURITY,
                "Ignoring SCITOKENS method because it is not available to this build of "
                "Quarlo.\n");
        break;
      default: append_item(kept, name); break;
    }
  }
  return kept;
}

// Looks first at the tag's override, then at the configured knob, then at the defaults. The
// override is returned as it was set, while the other two pass through filterAuthMethods. A
// configured list whose names are all dropped yields an empty string and does not fall back to the
// defaults.
std::string SecMan::authMethodsFor(PermissionLevel level) {
  std::string methods = tagAuthMethodsFor(level);
  if (!methods.empty()) return methods;
  OwnedCString configured(securityKnobString("SEC_%s_AUTHENTICATION_METHODS", level));
  if (configured) return filterAuthMethods(level, configured.get());
  return filterAuthMethods(level, defaultAuthMethods(level).c_str());
}

// An empty string stands both for no override and for one set from an empty list, so
// authMethodsFor moves on to the configuration in either case.
std::string SecMan::tagAuthMethodsFor(PermissionLevel level) {
  const auto found = tag_overrides().find(level);
  return found == tag_overrides().end() ? std::string() : found->second;
}

// Replaces any earlier override for this level; names are joined without being checked.
void SecMan::setTagAuthMethods(PermissionLevel level, const std::vector<std::string>& names) {
  std::string joined;
  for (const std::string& name : names) append_item(joined, name);
  tag_overrides()[level] = joined;
}

void SecMan::clearTagAuthMethods() { tag_overrides().clear(); }

// Keeps order and spelling, so TRIPLEDES stays TRIPLEDES here. For example, "aes,3DES,AES" becomes
// "3DES,AES".
std::string SecMan::filterCryptoMethods(const char* list) {
  if (list == nullptr) return "";
  StringList names(list, kListDelimiters);
  std::string kept;
  names.rewind();
  while (const char* name = names.next()) {
    // Case counts here: "aes" is not offered.
    if (strcmp(name, "AES") == 0 || strcmp(name, "3DES") == 0 || strcmp(name, "TRIPLEDES") == 0 ||
        strcmp(name, "BLOWFISH") == 0) {
      append_item(kept, name);
    }
  }
  return kept;
}

// The first known name wins, so the order of the list is the order of preference: "AES,BLOWFISH"
// gives AES-GCM. Case is ignored here, unlike in filterCryptoMethods.
int SecMan::cryptoProtocolFromList(const char* list) {
  if (list == nullptr) return CRYPT_PROTOCOL_NONE;
  StringList names(list, kListDelimiters);
  names.rewind();
  while (const char* name = names.next()) {
    dprintf(D_NETWORK | D_VERBOSE, "Considering crypto protocol %s.\n", name);
    const int protocol = crypto_protocol_of(name);
    if (protocol != CRYPT_PROTOCOL_NONE) {
      dprintf(D_NETWORK | D_VERBOSE, "Decided on crypto protocol %s.\n", name);
      return protocol;
    }
  }
  dprintf(D_NETWORK,
          "Could not decide on crypto protocol from list %s, return QUARLO_NO_PROTOCOL.\n", list);
  return CRYPT_PROTOCOL_NONE;
}

// Returns the first BLOWFISH or 3DES wherever it stands, and AES only after the whole list has
// been read. So "AES,TRIPLEDES" gives "3DES", where cryptoProtocolFromList would pick AES for the
// same list. The result is a fixed spelling, or empty when no name is known.
std::string SecMan::cryptoMethodFromList(const char* list) {
  if (list == nullptr) return "";
  StringList names(list, kListDelimiters);
  bool saw_aes = false;
  names.rewind();
  while (const char* name = names.next()) {
    dprintf(D_NETWORK | D_VERBOSE, "Considering crypto protocol %s.\n", name);
    switch (crypto_protocol_of(name)) {
      case CRYPT_PROTOCOL_BLOWFISH:
        dprintf(D_NETWORK | D_VERBOSE, "Decided on crypto protocol %s.\n", name);
        return "BLOWFISH";
      case CRYPT_PROTOCOL_3DES:
        dprintf(D_NETWORK | D_VERBOSE, "Decided on crypto protocol %s.\n", name);
        return "3DES";
      case CRYPT_PROTOCOL_AESGCM:
        // A peer that knows only the older ciphers is better served by
        // them, so AES wins only when nothing older follows.
        if (!saw_aes) dprintf(D_NETWORK | D_VERBOSE, "Decided on crypto protocol %s.\n", name);
        // Only remembered, because a later entry may still name an older cipher; the loop goes on
        // to look for one.
        saw_aes = true;
        break;
      default: break;
    }
  }
  if (saw_aes) {
    dprintf(D_NETWORK | D_VERBOSE, "Decided on crypto protocol %s.\n", "AES");
    return "AES";
  }
  dprintf(D_NETWORK,
          "Could not decide on crypto protocol from list %s, return QUARLO_NO_PROTOCOL.\n", list);
  return "";
}

// The server's order decides the order of the result, while the spelling comes from the client.
// Client "FS,idtokens" with server "TOKENS,SSL,FS" gives "TOKEN,FS". A null list on either side
// gives an empty result.
std::string SecMan::intersectMethodLists(const char* client_list, const char* server_list) {
  if (client_list == nullptr || server_list == nullptr) return "";
  StringList server(server_list, kListDelimiters);
  StringList client(client_list, kListDelimiters);
  std::string merged;
  server.rewind();
  while (const char* server_name = server.next()) {
    const std::string wanted = mapped_method_name(server_name);
    // The client list is walked once per server name, so its cursor must go back to the start each
    // time; otherwise later server names would find nothing to compare with.
    client.rewind();
    while (const char* client_name = client.next()) {
      const std::string offered = mapped_method_name(client_name);
      // The inner loop does not stop at a match, so a name the client repeats is repeated in the
      // result.
      if (same_name(wanted.c_str(), offered.c_str())) append_item(merged, offered);
    }
  }
  return merged;
}

}  // namespace quarlo
