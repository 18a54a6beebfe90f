// How locate finds a daemon: collectors from the name, the pool or the
// configured collector hosts; other daemons from a name with a port, from
// this machine's daemon record file or address file, or from the pool's
// collectors. Every failure records error 8 (LocateFailed).
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/expressions/compat_jovalin_escapes.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// Unused arguments default to empty text, so one helper serves formats with one to three %s.
// Callers replace a null name with "" before passing it.
std::string formatted(const char* format, const char* a, const char* b = "", const char* c = "") {
  MyString text;
  text.assignFormatted(format, a, b, c);
  return text.c_str();
}

// Closes the file when the reader is done with it.
struct ClosingFile {
  // May be null after a failed open; the destructor then does nothing.
  FILE* file;
  ~ClosingFile() {
    if (file) std::fclose(file);
  }
};

}  // namespace

// ---- collectors ---------------------------------------------------------------

bool Daemon::findCollector(const char* subsys) {
  // Comes first because findCollectorByName reads subsystem_ for its error text and for the
  // address file.
  setSubsystem(subsys);
  // A port of 0 does not count as a finished address; the search below then goes on.
  if (addr_ && is_sinful_text(addr_) && port_of_sinful_text(addr_) > 0) {
    port_ = port_of_sinful_text(addr_);
    dprintf(D_HOSTNAME, "Already have address, no info to locate\n");
    is_local_ = false;
    return true;
  }
  // Provisional: it is cleared below when a name was given and stays true when the host comes from
  // the configuration.
  is_local_ = true;

  // For a collector, name and pool mean the same thing, so whichever is missing is copied from the
  // other. Two texts that differ are a contradiction in the caller and end in EXCEPT.
  if (!name_ && pool_) {
    name_ = strdup(pool_);
  } else if (name_ && !pool_) {
    pool_ = strdup(name_);
  } else if (name_ && pool_ && std::strcmp(name_, pool_) != 0) {
    EXCEPT("Daemon: pool (%s) and name (%s) conflict for %s", pool_, name_, subsys);
  }

  std::string host;
  if (name_ && name_[0]) {
    host = name_;
    is_local_ = false;
  } else {
    // setting: <SUBSYS>_HOST
    OwnedCString configured(central_manager_host(subsys));
    if (!configured) {
      setError(CA_LOCATE_FAILED,
               formatted("%s address or hostname not specified in config file", subsys).c_str());
      is_configured_ = false;
      return false;
    }
    // The list is a member because tryNextCollector continues from its cursor. With "cm1, cm2"
    // configured, cm1 is used here and the next call gets cm2.
    collector_list_.removeAll();
    collector_list_.initializeFromString(configured.get());
    collector_list_.rewind();
    const char* first = collector_list_.next();
    if (first) host = first;
  }

  // The setting exists but names no host, so the address file of this machine is the last source.
  // If that works, the daemon takes the local host's name.
  if (host.empty()) {
    if (loadAddressFile(subsys)) {
      const MyString local = local_host_name();
      setName(strdup(local.c_str()));
      setFullHostname(strdup(local.c_str()));
      return true;
    }
    setError(CA_LOCATE_FAILED,
             formatted("%s address or hostname not specified in config file", subsys).c_str());
    is_configured_ = false;
    return false;
  }
  return findCollectorByName(host.c_str());
}

// Turns one host text, with or without a port, into addr_, port_ and the names. It serves the
// first host as well as the later ones and leaves collector_list_ alone.
bool Daemon::findCollectorByName(const char* text) {
  dprintf(D_HOSTNAME, "Using name \"%s\" to find daemon\n", text);
  Sinful sinful(text);
  if (!sinful.valid() || !sinful.hostText()) {
    dprintf(D_ALWAYS, "Invalid address: %s\n", text);
    setError(CA_LOCATE_FAILED, formatted("%s address or hostname not specified in config file",
                                         subsystem_ ? subsystem_ : "")
                                   .c_str());
    is_configured_ = false;
    return false;
  }

  port_ = sinful.portText() ? sinful.portValue() : -1;
  // A missing port is written back into the parsed address, so the text built from it further down
  // carries one. For a collector "cm1" gets COLLECTOR_PORT, 9618 unless configured.
  if (port_ < 0) {
    port_ = defaultPort();
    sinful.putPortNumber(port_, false);
    dprintf(D_HOSTNAME, "Port not specified, using default (%d)\n", port_);
  } else {
    dprintf(D_HOSTNAME, "Port %d specified in name\n", port_);
  }

  // Port 0 stands for a port not known in advance, which a local daemon writes to its address
  // file. If that file gives no address, the search goes on with port 0.
  if (port_ == 0 && loadAddressFile(subsystem_)) {
    dprintf(D_HOSTNAME, "Port 0 specified in name, IP/port found in address file\n");
    const MyString local = local_host_name();
    setName(strdup(local.c_str()));
    setFullHostname(strdup(local.c_str()));
    return true;
  }

  // A name that is already set is kept, also when tryNextCollector passes in another host.
  if (!name_) name_ = strdup(text);

  const std::string host = sinful.hostText();
  quarlo_sockaddr numeric;
  // A numeric host needs no lookup, and in that case the full host name and alias are left as they
  // were.
  if (numeric.from_ip_string(host.c_str())) {
    setAddress(strdup(sinful.sinfulText()));
    dprintf(D_HOSTNAME, "Host info \"%s\" is an IP address\n", host.c_str());
  } else {
    dprintf(D_HOSTNAME, "Host info \"%s\" is a hostname, finding IP address\n", host.c_str());
    MyString fqdn;
    quarlo_sockaddr resolved;
    if (!host_fqdn_and_address(MyString(host.c_str()), fqdn, resolved)) {
      setError(CA_LOCATE_FAILED, ("unknown host " + host).c_str());
      // So that a later try starts afresh.
      tried_locate_ = false;
      return false;
    }
    // The numeric address replaces the host and the full name is kept as alias inside the address
    // text, so both survive in addr_.
    sinful.putHost(resolved.ip_text().c_str());
    sinful.putAlias(fqdn.c_str());
    dprintf(D_HOSTNAME, "Found CM IP address and port %s\n", sinful.sinfulText());
    setFullHostname(strdup(fqdn.c_str()));
    setAlias(strdup(host.c_str()));
    setAddress(strdup(sinful.sinfulText()));
  }

  // An unset pool stays unset; a pool that was given is brought in line with the name settled
  // above.
  if (pool_) setPool(strdup(name_));
  return true;
}

// Moves on from where the cursor stands and skips hosts that cannot be resolved. True means that a
// further host gave an address; the result of locate is not passed on. False means the list is
// used up.
bool Daemon::tryNextCollector() {
  while (const char* host = collector_list_.next()) {
    if (findCollectorByName(host)) {
      locate(LOCATE_FOR_LOOKUP);
      return true;
    }
  }
  return false;
}

// Starts the list over, so later calls of tryNextCollector go through the remaining hosts again.
// False for an empty list; otherwise the answer is that of locate.
bool Daemon::retryFirstCollector() {
  collector_list_.rewind();
  const char* first = collector_list_.next();
  if (!first) return false;
  findCollectorByName(first);
  return locate(LOCATE_FOR_LOOKUP);
}

// Returning 0 for other types sends findCollectorByName to the address file.
int Daemon::defaultPort() const {
  if (type_ == DT_COLLECTOR || type_ == DT_VIEW_COLLECTOR)
    return config_int("COLLECTOR_PORT", 9618);
  return 0;
}

// ---- other daemons --------------------------------------------------------------

std::optional<bool> Daemon::locateByNameWithPort() {
  if (!name_) return std::nullopt;
  // Negative when the name has no port; findDaemon sets port_ anew once it has an address from
  // elsewhere.
  port_ = port_part_of_address(name_);
  if (port_ >= 0) {
    OwnedCString host(host_part_of_address(name_));
    if (!host) {
      dprintf(D_ALWAYS,
              "warning: unable to parse hostname from '%s' but will attempt to use this daemon "
              "name anyhow\n",
              name_);
    } else {
      dprintf(D_HOSTNAME, "Port %d specified in name\n", port_);
      quarlo_sockaddr numeric;
      if (numeric.from_ip_string(host.get())) {
        setAddress(strdup(make_sinful_text(host.get(), port_).c_str()));
        dprintf(D_HOSTNAME, "Host info \"%s\" is an IP address\n", host.get());
      } else {
        dprintf(D_HOSTNAME, "Host info \"%s\" is a hostname, finding IP address\n", host.get());
        MyString fqdn;
        quarlo_sockaddr resolved;
        if (!host_fqdn_and_address(MyString(host.get()), fqdn, resolved)) {
          setError(CA_LOCATE_FAILED, (std::string("unknown host ") + host.get()).c_str());
          // Lets a later locate try again, as the lookup may succeed then.
          tried_locate_ = false;
          return false;
        }
        setAddress(strdup(make_sinful_text(resolved.ip_text().c_str(), port_).c_str()));
        dprintf(D_HOSTNAME, "Found IP address and port %s\n", addr_ ? addr_ : "NULL");
        // The full name is set only if the lookup gave one, so an empty answer does not erase an
        // earlier value. The alias keeps the host as it was written.
        if (fqdn.length() > 0) setFullHostname(strdup(fqdn.c_str()));
        setAlias(strdup(host.get()));
      }
      is_local_ = false;
      return true;
    }
  }
  return std::nullopt;
}

// Fills in the names and decides whether this machine's own files may be used. False means that
// the host part of the name could not be resolved.
bool Daemon::settleNameOrLocalValues() {
  if (!name_) {
    // A negotiator without a name is left nameless, because findThroughCollector can ask for it
    // without one.
    if (type_ != DT_NEGOTIATOR) {
      is_local_ = true;
      setName(localName());
      setFullHostname(strdup(local_host_name().c_str()));
      dprintf(D_HOSTNAME,
              "Neither name nor addr specified, using local values - name: \"%s\", full host: "
              "\"%s\"\n",
              name_ ? name_ : "", full_hostname_);
    }
  } else {
    char* canonical = daemon_name_for(name_);
    if (!canonical) {
      setError(CA_LOCATE_FAILED,
               (std::string("unknown host ") + host_of_daemon_name(name_)).c_str());
      return false;
    }
    // Must run before setName: the alias takes the host as the caller wrote it, whereas the full
    // host name below is taken from the canonical name.
    setAlias(strdup(host_of_daemon_name(name_)));
    setName(canonical);
    dprintf(D_HOSTNAME, "Using \"%s\" for name in Daemon object\n", name_);
    setFullHostname(strdup(host_of_daemon_name(name_)));
    dprintf(D_HOSTNAME, "Using \"%s\" for full hostname in Daemon object\n", full_hostname_);
    // With a pool given, is_local_ is not set even if the name matches this machine, since the
    // caller wants the daemon that pool knows.
    if (pool_) {
      dprintf(D_HOSTNAME, "Pool was specified, forcing collector query\n");
    } else {
      OwnedCString local(localName());
      dprintf(D_HOSTNAME, "Local daemon name would be \"%s\"\n", local.get() ? local.get() : "");
      if (local && std::strcmp(local.get(), name_) == 0) {
        dprintf(D_HOSTNAME,
                "Name \"%s\" matches local name and no pool given, treating as a local "
                "daemon\n",
                name_);
        is_local_ = true;
      }
    }
  }
  return true;
}

// Tries the cheapest source first: an address already held, a name with a port, this machine's
// files, and last the collectors. The first source that gives an address ends the search.
bool Daemon::findDaemon(int record_type, bool query_collector, LocateType method) {
  if (!subsystem_) {
    dprintf(D_ALWAYS, "Unable to get daemon information because no subsystem specified\n");
    return false;
  }
  // Unlike findCollector, this accepts an address whatever its port.
  if (addr_ && is_sinful_text(addr_)) {
    dprintf(D_HOSTNAME, "Already have address, no info to locate\n");
    is_local_ = false;
    return true;
  }

  // The setting is read only if the caller gave neither name nor pool. Its value is then treated
  // like a given name, so it may carry a port.
  if (!name_ && !pool_) {
    MyString knob;
    knob.assignFormatted("%s_HOST", subsystem_);
    std::string host;
    // setting: <SUBSYS>_HOST
    if (config_string_into(knob.c_str(), host)) {
      name_ = strdup(host.c_str());
      dprintf(D_HOSTNAME, "No name given, but %s defined to \"%s\"\n", knob.c_str(), name_);
    }
  }

  // An empty optional means no decision yet; an optional holding false is a final failure and must
  // not fall through.
  if (const std::optional<bool> found = locateByNameWithPort()) return *found;

  if (!settleNameOrLocalValues()) return false;

  if (is_local_) {
    const bool from_record = readDaemonRecordFile(subsystem_);
    // The superuser address has to win over the one in the record file, so the address file is
    // read after it even when the record was good. The result is not needed, as addr_ is tested
    // next.
    if (!from_record || use_super_address_file()) loadAddressFile(subsystem_);
  }

  if (addr_) {
    port_ = port_of_sinful_text(addr_);
    dprintf(D_HOSTNAME, "Using port %d based on address \"%s\"\n", port_, addr_);
    return true;
  }
  // Lets a caller limit the search to sources that need no collector.
  if (!query_collector) return false;
  return findThroughCollector(record_type, method);
}

// ---- the collector query ---------------------------------------------------------

bool Daemon::findThroughCollector(int record_type, LocateType method) {
  QuarloQuery query(static_cast<QueryRecordType>(record_type));
  // The value goes in as a string literal, so that a quote in a name can
  // neither break the query nor change what it matches.
  const auto constrain = [&query](const char* attribute, const char* value) {
    std::string literal;
    quote_string_literal(value ? value : "", literal);
    query.andConstraint((std::string(attribute) + " == " + literal).c_str());
  };
  // A startd name without '@' names a machine and is matched by host: "node7" goes by Machine,
  // "slot1@node7" by Name.
  if ((type_ == DT_STARTD && name_ && !std::strchr(name_, '@')) || type_ == DT_HAD) {
    constrain("Machine", full_hostname_);
  } else if (name_) {
    if (type_ == DT_GENERIC) query.setGenericType(subsystem_);
    constrain("Name", name_);
    if (method == LOCATE_FOR_LOOKUP) query.setLocationQuery(name_, true);
  } else if (type_ != DT_NEGOTIATOR) {
    return false;
  }

  std::unique_ptr<CollectorList> collectors = CollectorList::fromConfig(pool_);
  ErrorStack errstack;
  JovalinList records;
  const int result = collectors->query(
      query,
      [](void* data, jovalin::Jovalin* record) {
        static_cast<JovalinList*>(data)->appendRecord(record);
        return false;  // the list keeps it
      },
      &records, &errstack);
  // A failed query that left no reason (no collector at all) reads as the
  // daemon not found, rather than as an empty error.
  const std::string reason = errstack.fullText();
  if (result != QUERY_OK && !reason.empty()) {
    setError(CA_LOCATE_FAILED, reason.c_str());
    return false;
  }
  records.resetCursor();
  const jovalin::Jovalin* found = result == QUERY_OK ? records.advanceCursor() : nullptr;
  if (!found) {
    dprintf(D_ALWAYS, "Can't find address for %s %s\n", daemon_type_name(type_),
            name_ ? name_ : "");
    setError(CA_LOCATE_FAILED,
             formatted("Can't find address for %s %s", daemon_type_name(type_), name_ ? name_ : "")
                 .c_str());
    return false;
  }
  // The record's stamps were read with its address, once: a collector's
  // record is evaluated at most once per attribute.
  if (!readInfoFromRecord(found)) return false;
  // The found record belongs to the local list and goes away with it, so a copy is kept. A record
  // already held is not replaced.
  if (!record_) record_ = new jovalin::Jovalin(*found);
  port_ = port_of_sinful_text(addr_);
  dprintf(D_HOSTNAME, "Using port %d based on address \"%s\"\n", port_, addr_ ? addr_ : "");
  return true;
}

// ---- this machine's files ----------------------------------------------------------

bool Daemon::loadAddressFile(const char* subsys) {
  if (!subsys) return false;
  std::string path;
  const char* kind = nullptr;
  MyString knob;
  if (use_super_address_file()) {
    knob.assignFormatted("%s_SUPER_ADDRESS_FILE", subsys);
    // setting: <SUBSYS>_SUPER_ADDRESS_FILE
    if (config_string_into(knob.c_str(), path)) kind = "superuser";
  }
  // The ordinary file is used if no superuser file was wanted or configured. A superuser file that
  // is configured but cannot be opened does not lead back here.
  if (!kind) {
    knob.assignFormatted("%s_ADDRESS_FILE", subsys);
    // setting: <SUBSYS>_ADDRESS_FILE
    if (!config_string_into(knob.c_str(), path)) return false;
    kind = "local";
  }
  dprintf(D_HOSTNAME, "Finding %s address for local daemon, %s is \"%s\"\n", kind, knob.c_str(),
          path.c_str());

  ClosingFile file{safe_fopen(path.c_str(), "r", 0644)};
  if (!file.file) {
    // Saved at once, because later calls such as logging may change errno.
    const int error = errno;
    dprintf(D_HOSTNAME, "Failed to open address file %s: %s (errno %d)\n", path.c_str(),
            std::strerror(error), error);
    return false;
  }
  MyString line;
  if (!line.readLineFromFile(file.file)) {
    dprintf(D_HOSTNAME, "address file contained no data\n");
    return false;
  }
  line.stripTrailingNewline();
  bool found = false;
  if (is_sinful_text(line.c_str())) {
    dprintf(D_HOSTNAME, "Found valid address \"%s\" in %s address file\n", line.c_str(), kind);
    setAddress(strdup(line.c_str()));
    found = true;
  }
  // The stamps are worth having even when the address is not.
  if (line.readLineFromFile(file.file)) {
    line.stripTrailingNewline();
    setVersion(strdup(line.c_str()));
    dprintf(D_HOSTNAME, "Found version string \"%s\" in address file\n", version_);
    if (line.readLineFromFile(file.file)) {
      line.stripTrailingNewline();
      setPlatform(strdup(line.c_str()));
      dprintf(D_HOSTNAME, "Found platform string \"%s\" in address file\n", platform_);
    }
  }
  return found;
}

// Reads this machine's record of the daemon and takes address, version and names from it. False
// sends findDaemon on to the address file.
bool Daemon::readDaemonRecordFile(const char* subsys) {
  if (!subsys) return false;
  MyString knob;
  knob.assignFormatted("%s_DAEMON_AD_FILE", subsys);
  std::string path;
  // setting: <SUBSYS>_DAEMON_AD_FILE
  if (!config_string_into(knob.c_str(), path)) return false;
  dprintf(D_HOSTNAME, "Finding jovalin for local daemon, %s is \"%s\"\n", knob.c_str(),
          path.c_str());

  jovalin::Jovalin record;
  int is_eof = 0;
  int error = 0;
  int empty = 0;
  {
    // The inner block closes the file as soon as the record is parsed, before it is evaluated.
    ClosingFile file{safe_fopen(path.c_str(), "r", 0644)};
    if (!file.file) {
      const int open_error = errno;
      dprintf(D_HOSTNAME, "Failed to open jovalin file %s: %s (errno %d)\n", path.c_str(),
              std::strerror(open_error), open_error);
      return false;
    }
    read_jovalin_delimited(file.file, record, "...", is_eof, error, empty, path.c_str());
  }
  // A half-read record is no record: keeping it would fill the slot that
  // the collector's good record belongs in.
  if (error != 0) return false;
  if (!record_) record_ = new jovalin::Jovalin(record);
  return readInfoFromRecord(&record);
}

// ---- records ----------------------------------------------------------------------

bool Daemon::initStringFromAd(const jovalin::Jovalin* record, const char* attribute,
                              char** member) {
  // The caller must supply the place for the text; a null one is a programming error and not a
  // missing attribute.
  if (!member) EXCEPT("Daemon::initStringFromAd() called with NULL value!");
  std::string value;
  if (record && record->ComputeAttrString(attribute, value)) {
    // The old text is released only once a new one is at hand, so a missing attribute leaves the
    // member as it was. The member must therefore be null or malloc memory.
    std::free(*member);
    *member = strdup(value.c_str());
    dprintf(D_HOSTNAME, "Found %s in Jovalin, using \"%s\"\n", attribute, value.c_str());
    return true;
  }
  const char* type_name = daemon_type_name(type_);
  const char* name = name_ ? name_ : "";
  dprintf(D_ALWAYS, "Can't find %s in jovalin for %s %s\n", attribute, type_name, name);
  MyString text;
  text.assignFormatted("Can't find %s in jovalin for %s %s", attribute, type_name, name);
  setError(CA_LOCATE_FAILED, text.c_str());
  return false;
}

// Wraps readInfoFromRecordAttributes in a common work budget and compares the count of cut-off
// evaluations before and after. An unchanged count means that all attributes were evaluated in
// full, so the result can stand.
bool Daemon::readInfoFromRecord(const jovalin::Jovalin* record) {
  // The record is a collector's or a daemon's: every attribute read from it
  // shares one bound of work.
  const jovalin::SharedWorkBudget budget;
  const uint64_t cut_short_before = jovalin::EvaluationsCutShort();
  // Copied, because setAddress may replace the text behind addr_ during the read. The flag beside
  // it tells no address from an empty one when the old state is put back.
  const std::string address_before = addr_ ? addr_ : "";
  const bool had_address = addr_ != nullptr;
  const bool result = readInfoFromRecordAttributes(record);
  if (jovalin::EvaluationsCutShort() == cut_short_before) return result;
  // An attribute cut short would read as missing or keep what we had: the
  // record as a whole is refused, and no address is taken from it.
  setAddress(had_address ? strdup(address_before.c_str()) : nullptr);
  const char* type_name = daemon_type_name(type_);
  const char* name = name_ ? name_ : "";
  dprintf(D_ALWAYS,
          "The record for %s %s passed the bound of work or size an evaluation may spend\n",
          type_name, name);
  setError(CA_LOCATE_FAILED,
           formatted("The record for %s %s passed the bound of work or size an evaluation may "
                     "spend",
                     type_name, name)
               .c_str());
  return false;
}

// Reads all attributes even after one is missing, so as much as possible is filled in. True needs
// an address, QuarloVersion and Machine; a missing Name or QuarloPlatform does not change the
// result.
bool Daemon::readInfoFromRecordAttributes(const jovalin::Jovalin* record) {
  bool result = false;
  initStringFromAd(record, "Name", &name_);

  // The daemon's own attribute is preferred and MyAddress is the fallback. For subsystem "SCHEDD"
  // the first attribute asked for is "SCHEDDIpAddr". An empty attribute afterwards means that
  // neither was there.
  std::string attribute = std::string(subsystem_ ? subsystem_ : "") + "IpAddr";
  std::string address;
  if (!record->ComputeAttrString(attribute, address)) {
    attribute = "MyAddress";
    if (!record->ComputeAttrString(attribute, address)) attribute.clear();
  }
  if (attribute.empty()) {
    const char* type_name = daemon_type_name(type_);
    const char* name = name_ ? name_ : "";
    dprintf(D_ALWAYS, "Can't find address in jovalin for %s %s\n", type_name, name);
    setError(CA_LOCATE_FAILED,
             formatted("Can't find address in jovalin for %s %s", type_name, name).c_str());
  } else {
    setAddress(strdup(address.c_str()));
    dprintf(D_HOSTNAME, "Found %s in Jovalin, using \"%s\"\n", attribute.c_str(), address.c_str());
    tried_locate_ = true;
    result = true;
  }

  if (initStringFromAd(record, "QuarloVersion", &version_)) {
    tried_init_version_ = true;
  } else {
    result = false;
  }
  initStringFromAd(record, "QuarloPlatform", &platform_);
  if (initStringFromAd(record, "Machine", &full_hostname_)) {
    // The short host name is derived from full_hostname_, so this has to follow the assignment of
    // that member.
    hostnameFromFull();
    tried_init_hostname_ = false;
  } else {
    result = false;
  }
  return result;
}

// Returns malloc text that the caller must release or hand on. A configured name goes through
// build_daemon_name; without one the plain local host name is used.
char* Daemon::localName() const {
  MyString knob;
  knob.assignFormatted("%s_NAME", daemon_type_name(type_));
  // setting: <DAEMON>_NAME
  OwnedCString configured(config_string(knob.c_str()));
  if (configured) return build_daemon_name(configured.get());
  return strdup(local_host_name().c_str());
}

}  // namespace quarlo
