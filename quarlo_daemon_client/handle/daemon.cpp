// The handle itself: construction and copying, the setters and getters,
// the address rules, the description and the error.
#include "quarlo_daemon_client/handle/daemon.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

// Null stays null, so an unset text is copied as unset. strdup allocates on the C heap, which
// matches the std::free in replace_text and freeTexts.
char* copy_or_null(const char* text) { return text ? strdup(text) : nullptr; }

// Frees the old text and keeps the new one.
void replace_text(char*& field, char* text) {
  // The new text must come from the C heap, because a later call frees it. It must not be the
  // field's current pointer, which is gone after this line; callers that copy do so before
  // calling.
  std::free(field);
  field = text;
}

const char* or_null_word(const char* text) { return text ? text : "NULL"; }

// The record constructor's subsystem names; null for a type it refuses.
const char* record_subsystem_for(DaemonType type) {
  switch (type) {
    case DT_MASTER: return "MASTER";
    case DT_SCHEDD: return "SCHEDD";
    case DT_STARTD: return "STARTD";
    case DT_COLLECTOR: return "COLLECTOR";
    case DT_NEGOTIATOR: return "NEGOTIATOR";
    // locate looks the cluster server up as "CLUSTER"; the record form
    // has always said "CLUSTERD", and callers may rely on it.
    case DT_CLUSTER: return "CLUSTERD";
    case DT_CREDD: return "CREDD";
    case DT_HAD: return "HAD";
    case DT_GENERIC: return "GENERIC";
    // A null here makes the record constructor fatal, so a new type needs a case above before a
    // handle can be built from its record.
    default: return nullptr;
  }
}

void log_to_category(void* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // A longer line is cut to 2047 characters plus the NUL; log_to_file has no such limit.
  char line[2048];
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // The finished text goes through "%s" so that a percent sign in a name or address is not read as
  // a format.
  dprintf(*static_cast<unsigned*>(sink), "%s", line);
}

void log_to_file(void* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(static_cast<FILE*>(sink), format, args);
  va_end(args);
}

const char* null_as_text(const char* text) { return text ? text : "(null)"; }

}  // namespace

// ---- construction and copying ------------------------------------------------

void Daemon::commonInit() {
  // Every new handle re-applies the configured multiplier: a reconfigured
  // program picks the new value up with its next handle.
  MyString knob;
  // The subsystem's own knob wins over the general TIMEOUT_MULTIPLIER, and 0 applies when neither
  // is set. With a config name of SCHEDD the first lookup is SCHEDD_TIMEOUT_MULTIPLIER.
  knob.assignFormatted("%s_TIMEOUT_MULTIPLIER", get_mySubSystem()->configName());
  const int fallback = config_int("TIMEOUT_MULTIPLIER", 0);
  // setting: <SUBSYS>_TIMEOUT_MULTIPLIER
  Stream::set_timeout_factor(config_int(knob.c_str(), fallback));
  dprintf(D_DAEMONCORE, "*** TIMEOUT_MULTIPLIER :: %d\n", Stream::timeout_factor());
  accepts_udp_ = true;
}

Daemon::Daemon(DaemonType type, const char* name, const char* pool) {
  commonInit();
  type_ = type;
  if (pool) pool_ = strdup(pool);
  // An empty name counts as no name. An address text goes to setAddress and leaves name_ null.
  // Nothing is located here; the getters do that on first use.
  if (name && name[0]) {
    if (is_sinful_text(name)) {
      setAddress(strdup(name));
    } else {
      name_ = strdup(name);
    }
  }
  dprintf(D_HOSTNAME, "New Daemon obj (%s) name: \"%s\", pool: \"%s\", addr: \"%s\"\n",
          daemon_type_name(type_), or_null_word(name_), or_null_word(pool_), or_null_word(addr_));
}

Daemon::Daemon(const jovalin::Jovalin* record, DaemonType type, const char* pool) {
  if (!record) EXCEPT("Daemon constructor called with NULL Jovalin!");
  commonInit();
  type_ = type;
  const char* subsys = record_subsystem_for(type);
  if (!subsys) {
    EXCEPT("Invalid daemon_type %d (%s) in Jovalin version of Daemon object", type,
           daemon_type_name(type));
  }
  // A copy is needed because freeTexts frees subsystem_, and the name returned by the switch is a
  // string literal.
  subsystem_ = strdup(subsys);
  if (pool) pool_ = strdup(pool);
  // A record without an address leaves the handle unlocated.
  readInfoFromRecord(record);
  dprintf(D_HOSTNAME, "New Daemon obj (%s) name: \"%s\", pool: \"%s\", addr: \"%s\"\n",
          daemon_type_name(type_), or_null_word(name_), or_null_word(pool_), or_null_word(addr_));
  // The handle owns this copy and the destructor deletes it, so the caller keeps ownership of the
  // record it passed in.
  if (!record_) record_ = new jovalin::Jovalin(*record);
}

// The base starts fresh instead of being copied, since references to the original are not
// references to the copy. The header's initializers leave all texts null, so the frees in deepCopy
// start out harmless.
Daemon::Daemon(const Daemon& other) : ClassyCountedPtr() { deepCopy(other); }

Daemon& Daemon::operator=(const Daemon& other) {
  // Without this check deepCopy would delete record_ and then copy from the deleted object.
  if (this != &other) deepCopy(other);
  return *this;
}

void Daemon::deepCopy(const Daemon& other) {
  // Alias and full host name have to be copied before the address, because setAddress reads both
  // when it decides whether to add the alias.
  replace_text(name_, copy_or_null(other.name_));
  replace_text(alias_, copy_or_null(other.alias_));
  replace_text(hostname_, copy_or_null(other.hostname_));
  replace_text(full_hostname_, copy_or_null(other.full_hostname_));
  replace_text(version_, copy_or_null(other.version_));
  replace_text(platform_, copy_or_null(other.platform_));
  replace_text(pool_, copy_or_null(other.pool_));
  // Through setAddress, so that the address rules run again on the copy.
  setAddress(copy_or_null(other.addr_));
  setError(other.error_code_, other.error_);
  replace_text(id_str_, copy_or_null(other.id_str_));
  replace_text(subsystem_, copy_or_null(other.subsystem_));
  port_ = other.port_;
  type_ = other.type_;
  is_local_ = other.is_local_;
  // The tried flags travel with the values, so a copy does not repeat a lookup the original has
  // already attempted.
  tried_locate_ = other.tried_locate_;
  tried_init_hostname_ = other.tried_init_hostname_;
  tried_init_version_ = other.tried_init_version_;
  is_configured_ = other.is_configured_;
  if (other.record_) {
    delete record_;
    record_ = new jovalin::Jovalin(*other.record_);
  }
  security_tag_ = other.security_tag_;
  auth_methods_ = other.auth_methods_;
}

void Daemon::freeTexts() {
  // Every owned char* member is listed here; a new one must be added both here and in deepCopy.
  for (char** field : {&name_, &hostname_, &full_hostname_, &addr_, &alias_, &version_, &platform_,
                       &pool_, &error_, &id_str_, &subsystem_}) {
    std::free(*field);
    *field = nullptr;
  }
}

Daemon::~Daemon() {
  // The description has to come before freeTexts, while the texts still exist. It reads the fields
  // directly, so destroying a handle never triggers a locate.
  if (dprintf_category_enabled(D_HOSTNAME)) {
    dprintf(D_HOSTNAME, "Destroying Daemon object:\n");
    logDescription(D_HOSTNAME);
    dprintf(D_HOSTNAME, " --- End of Daemon object info ---\n");
  }
  freeTexts();
  delete record_;
}

// ---- setters ----------------------------------------------------------------

void Daemon::setName(char* text) { replace_text(name_, text); }
void Daemon::setHostname(char* text) { replace_text(hostname_, text); }
void Daemon::setFullHostname(char* text) { replace_text(full_hostname_, text); }
void Daemon::setAlias(char* text) { replace_text(alias_, text); }
void Daemon::setVersion(char* text) { replace_text(version_, text); }
void Daemon::setPlatform(char* text) { replace_text(platform_, text); }
void Daemon::setPool(char* text) { replace_text(pool_, text); }
void Daemon::setSubsystem(const char* text) { replace_text(subsystem_, copy_or_null(text)); }

void Daemon::setError(int code, const char* text) {
  replace_text(error_, copy_or_null(text));
  error_code_ = code;
}

void Daemon::setAddress(char* text) {
  replace_text(addr_, text);
  if (!addr_) return;

  // The steps below share this parsed form, and each change is written back to addr_ so that the
  // two stay in step.
  Sinful sinful(addr_);
  if (const char* private_net = sinful.privateNetParam()) {
    std::string own_net;
    if (config_string_into("PRIVATE_NETWORK_NAME", own_net) && own_net == private_net) {
      dprintf(D_HOSTNAME, "Private network name matched.\n");
      if (const char* private_addr = sinful.privateAddrParam()) {
        std::string wrapped = private_addr;
        if (wrapped.empty() || wrapped[0] != '<') wrapped = "<" + wrapped + ">";
        replace_text(addr_, strdup(wrapped.c_str()));
        // Parsed again so that the UDP and alias rules below judge the private address, not the
        // public one it replaced.
        sinful = Sinful(addr_);
      } else {
        // Inside the same private network the broker is not needed.
        sinful.putRLBContact(nullptr);
        replace_text(addr_, copy_or_null(sinful.sinfulText()));
      }
    } else {
      dprintf(D_HOSTNAME, "Private network name not matched.\n");
    }
  }

  // This runs after the private-network step, so a broker contact dropped there no longer rules
  // out UDP.
  if (sinful.getRLBContact() || sinful.getSharedPortID() || sinful.noUdpFlag()) {
    accepts_udp_ = false;
  }

  if (!sinful.aliasParam() && alias_) {
    bool alias_is_full_name = false;
    if (full_hostname_) {
      const size_t length = std::strlen(alias_);
      // An alias that equals the full host name, or its leading part up to a dot, adds nothing and
      // is left out. With hostA.example.org, the alias hostA matches five characters and the next
      // is a dot, so it is skipped; the alias host is followed by A, so it is added.
      alias_is_full_name =
          std::strcmp(alias_, full_hostname_) == 0 ||
          (std::strncmp(full_hostname_, alias_, length) == 0 && full_hostname_[length] == '.');
    }
    if (!alias_is_full_name) {
      sinful.putAlias(alias_);
      replace_text(addr_, copy_or_null(sinful.sinfulText()));
    }
  }

  dprintf(D_HOSTNAME,
          "Daemon client (%s) address determined: name: \"%s\", pool: \"%s\", alias: \"%s\", "
          "addr: \"%s\"\n",
          daemon_type_name(type_), or_null_word(name_), or_null_word(pool_), or_null_word(alias_),
          or_null_word(addr_));
}

// ---- getters ----------------------------------------------------------------

const char* Daemon::address() {
  if (!addr_) locate(LOCATE_FOR_LOOKUP);
  return addr_;
}

const char* Daemon::daemonName() {
  if (!name_) locate(LOCATE_FOR_LOOKUP);
  return name_;
}

const char* Daemon::pool() {
  if (!pool_) locate(LOCATE_FOR_LOOKUP);
  return pool_;
}

int Daemon::port() {
  // Only a negative port means unknown; 0 is returned as it stands.
  if (port_ < 0) locate(LOCATE_FOR_LOOKUP);
  return port_;
}

bool Daemon::acceptsUDP() {
  // A bool has no unknown value, so the locate flag decides here instead of the field itself.
  if (!tried_locate_) locate(LOCATE_FOR_LOOKUP);
  return accepts_udp_;
}

const char* Daemon::fullHostname() {
  // The flag is shared with hostname(). Once it is set, a missing name is returned as null without
  // another lookup.
  if (!full_hostname_ && !tried_init_hostname_) lookupHostNames();
  return full_hostname_;
}

const char* Daemon::hostname() {
  if (!hostname_ && !tried_init_hostname_) lookupHostNames();
  return hostname_;
}

const char* Daemon::version() {
  if (!version_ && !tried_init_version_) lookupVersion();
  return version_;
}

const char* Daemon::platform() {
  if (!platform_ && !tried_init_version_) lookupVersion();
  return platform_;
}

const char* Daemon::describe() {
  if (id_str_) return id_str_;
  // The result is ignored on purpose of the fallbacks below: the text is built from whatever is
  // known, in the order local, name, address.
  locate(LOCATE_FOR_LOOKUP);
  const char* type_text = type_ == DT_ANY       ? "daemon"
                          : type_ == DT_GENERIC ? subsystem_
                                                : daemon_type_name(type_);
  if (!type_text) type_text = "";
  std::string text;
  if (is_local_) {
    text = std::string("local ") + type_text;
  } else if (name_) {
    text = std::string(type_text) + " " + name_;
  } else if (addr_) {
    Sinful sinful(addr_);
    sinful.dropParams();
    const char* bare = sinful.sinfulText();
    text = std::string(type_text) + " at " + (bare && bare[0] ? bare : addr_);
    if (full_hostname_) text += std::string(" (") + full_hostname_ + ")";
  } else {
    // Not kept: a later call may know more.
    return "unknown daemon";
  }
  // Kept for later calls; the setters do not clear it, so a name set afterwards does not show.
  id_str_ = strdup(text.c_str());
  return id_str_;
}

bool Daemon::hostnameFromFull() {
  if (!full_hostname_) return false;
  const char* dot = std::strchr(full_hostname_, '.');
  // hostA.example.org has its first dot at index 5, giving hostA; a name without a dot is taken
  // whole.
  const size_t length =
      dot ? static_cast<size_t>(dot - full_hostname_) : std::strlen(full_hostname_);
  replace_text(hostname_, strndup(full_hostname_, length));
  return true;
}

// ---- output ----------------------------------------------------------------

void Daemon::logDescriptionLines(void (*out)(void* sink, const char* format, ...), void* sink) {
  out(sink, "Type: %d (%s), Name: %s, Addr: %s\n", static_cast<int>(type_), daemon_type_name(type_),
      null_as_text(name_), null_as_text(addr_));
  out(sink, "FullHost: %s, Host: %s, Pool: %s, Port: %d\n", null_as_text(full_hostname_),
      null_as_text(hostname_), null_as_text(pool_), port_);
  out(sink, "IsLocal: %s, IdStr: %s, Error: %s\n", is_local_ ? "Y" : "N", null_as_text(id_str_),
      null_as_text(error_));
}

void Daemon::logDescription(unsigned category) {
  // The sink is a void pointer, so the category is passed by address; the local lives until the
  // lines are written.
  unsigned flags = category;
  logDescriptionLines(log_to_category, &flags);
}

void Daemon::logDescription(FILE* file) { logDescriptionLines(log_to_file, file); }

}  // namespace quarlo
