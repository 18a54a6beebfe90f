// Daemon names ("name@host" or a host name) and the configuration helpers
// the collector clients share.
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

// A text naming this host, short or qualified, gives the host's fully
// qualified name; a qualified text is never compared with the short name,
// which would take this host for another one ("h@h").
char* build_daemon_name(const char* text) {
  // Each path returns a strdup copy that the caller must free. A null or empty text stands for
  // this host and gives its short name.
  const MyString local = local_host_name();
  if (!text || !text[0]) return strdup(local.c_str());
  if (std::strchr(text, '@')) return strdup(text);
  const MyString local_fqdn = local_host_fqdn();
  const auto names_this_host = [&](const char* name) {
    return name[0] && (stricmp_ascii(name, local.c_str()) == 0 ||
                       stricmp_ascii(name, local_fqdn.c_str()) == 0);
  };
  // The text is compared as given and again after qualification, which also catches a short form
  // that qualifies to this host. On host h with full name h.dom, both "h" and "H.DOM" give
  // "h.dom", while "x" that names no such host gives "x@h".
  if (names_this_host(text) || names_this_host(qualify_host_name(MyString(text)).c_str())) {
    return strdup(local_fqdn.c_str());
  }
  MyString name;
  name.assignFormatted("%s@%s", text, local.c_str());
  return strdup(name.c_str());
}

// Root's daemons go by the host name alone, those of other accounts by user@host. Null means that
// the user or the host name could not be found. The caller frees the result.
char* default_daemon_name() {
  const MyString local = local_host_name();
  if (is_root()) return strdup(local.c_str());
  OwnedCString user(current_user_name());
  if (!user || local.length() == 0) return nullptr;
  MyString name;
  name.assignFormatted("%s@%s", user.get(), local.c_str());
  return strdup(name.c_str());
}

// Unlike build_daemon_name, this never adds an '@': a plain text is taken as a host and qualified.
// A text that cannot be qualified gives null, so callers must check. The result is the caller's to
// free.
char* daemon_name_for(const char* text) {
  dprintf(D_HOSTNAME, "Finding proper daemon name for \"%s\"\n", text ? text : "");
  char* name = nullptr;
  if (text && std::strchr(text, '@')) {
    dprintf(D_HOSTNAME, "Daemon name has an '@', we'll leave it alone\n");
    name = strdup(text);
  } else {
    dprintf(D_HOSTNAME, "Daemon name contains no '@', treating as a regular hostname\n");
    const MyString fqdn = qualify_host_name(MyString(text ? text : ""));
    if (fqdn.length() > 0) name = strdup(fqdn.c_str());
  }
  if (name) {
    dprintf(D_HOSTNAME, "Returning daemon name: \"%s\"\n", name);
  } else {
    dprintf(D_HOSTNAME, "Failed to construct daemon name, returning NULL\n");
  }
  return name;
}

// Cuts at the last '@', so "a@b@h" gives "h", and a text without one is returned whole. The result
// points into the argument and is valid only as long as that is.
const char* host_of_daemon_name(const char* text) {
  if (!text) return nullptr;
  const char* at = std::strrchr(text, '@');
  return at ? at + 1 : text;
}

// Returns the first of three settings that is present and not empty, the most specific first. The
// caller owns the returned text, and null means that none of them is set.
char* central_manager_host(const char* subsys) {
  MyString host_knob;
  host_knob.assignFormatted("%s_HOST", subsys);
  MyString ip_knob;
  ip_knob.assignFormatted("%s_IP_ADDR", subsys);
  const char* knobs[] = {host_knob.c_str(), ip_knob.c_str(), "CM_IP_ADDR"};
  for (const char* knob : knobs) {
    // setting: <SUBSYS>_HOST, <SUBSYS>_IP_ADDR, CM_IP_ADDR
    OwnedCString value(config_string(knob));
    if (!value || !value.get()[0]) continue;
    dprintf(D_HOSTNAME, "%s is set to \"%s\"\n", knob, value.get());
    // Comparing pointers is enough, as knob is a copy of an entry of the array. Only the _HOST
    // setting is examined, and a value such as ":4000" brings a warning but is still returned.
    if (knob == knobs[0] && value.get()[0] == ':') {
      dprintf(D_ALWAYS,
              "Warning: Configuration file sets '%s=%s'.  This does not look like a valid host "
              "name with optional port.\n",
              knob, value.get());
    }
    return value.release();
  }
  return nullptr;
}

// Applies to client programs only. Among those root always qualifies, and other accounts only when
// the setting turns it on.
bool use_super_address_file() {
  if (get_mySubSystem()->getClass() != SUBSYSTEM_CLASS_CLIENT) return false;
  return is_root() || config_bool("USE_SUPER_PORT", false);
}

}  // namespace quarlo
