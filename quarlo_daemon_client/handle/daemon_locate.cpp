// Working out where a daemon is: locate by type, the host names and the
// version stamp, and the check that an address can be connected to.
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// Ties a daemon type to what locate needs to look it up: the subsystem name given to the handle
// and the record type passed to findDaemon.
struct FindDaemonRow {
  DaemonType type;
  const char* subsystem;
  int record_type;  // the collector query's record type
};

// The daemons found by findDaemon, with their subsystem names.
const FindDaemonRow find_daemon_rows[] = {
    {DT_MASTER, "MASTER", 2},          {DT_SCHEDD, "SCHEDD", 1},        {DT_STARTD, "STARTD", 0},
    {DT_NEGOTIATOR, "NEGOTIATOR", 13}, {DT_KBDD, "KBDD", -1},           {DT_CLUSTER, "CLUSTER", 12},
    {DT_CREDD, "CREDD", 16},           {DT_TRANSFERD, "TRANSFERD", 10}, {DT_HAD, "HAD", 14},
};

// Returns null for a type without a row. The collector types, DT_GENERIC and DT_ANY have none,
// because locate gives them cases of their own.
const FindDaemonRow* find_daemon_row(DaemonType type) {
  for (const FindDaemonRow& row : find_daemon_rows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

constexpr int kGenericRecordType = 15;

}  // namespace

// Does the lookup once per handle. The flag is set before any work, so a failed lookup is not
// repeated: later calls just report whether an address is known. checkAddress clears the flag when
// it needs a second lookup.
bool Daemon::locate(LocateType method) {
  if (tried_locate_) return addr_ != nullptr;
  tried_locate_ = true;

  switch (type_) {
    // Nothing is looked up for this type, so locate can return true here without an address.
    // Callers that need one must test addr_ themselves, as checkAddress does.
    case DT_ANY: break;
    case DT_GENERIC:
      if (!findDaemon(kGenericRecordType, true, method)) return false;
      break;
    case DT_COLLECTOR:
      // Each configured collector host in turn until one resolves.
      while (!findCollector("COLLECTOR")) {
        // The loop ends either with a host that resolves or when there is no further collector to
        // try, which makes the whole lookup fail.
        if (!tryNextCollector()) return false;
      }
      break;
    case DT_VIEW_COLLECTOR:
      // The view collector's own setting has priority. Only when that gives nothing are the
      // ordinary collector hosts tried in turn.
      if (!findCollector("QUARLO_VIEW")) {
        while (!findCollector("COLLECTOR")) {
          if (!tryNextCollector()) return false;
        }
      }
      break;
    default: {
      const FindDaemonRow* row = find_daemon_row(type_);
      // A type without a row is a programming error. The row is dereferenced right after this, so
      // the code relies on EXCEPT not returning.
      if (!row) EXCEPT("Unknown daemon type (%d) in Daemon::locate", static_cast<int>(type_));
      setSubsystem(row->subsystem);
      if (!findDaemon(row->record_type, true, method)) return false;
      break;
    }
  }

  hostnameFromFull();
  // A port that is already known is kept. Otherwise it is taken from the address text, which the
  // lookup above may just have filled in.
  if (port_ <= 0 && addr_) {
    port_ = port_of_sinful_text(addr_);
    dprintf(D_HOSTNAME, "Using port %d based on address \"%s\"\n", port_, addr_);
  }
  if (!name_ && is_local_) name_ = localName();
  return true;
}

// Fills in the host names from what the handle knows, then from locate, and last by a reverse
// lookup of the address. It works only once, so true from a later call says that it was tried, not
// that names were found.
bool Daemon::lookupHostNames() {
  if (tried_init_hostname_) return true;
  tried_init_hostname_ = true;
  if (hostname_ && full_hostname_) return true;
  if (!tried_locate_) locate(LOCATE_FOR_LOOKUP);
  if (full_hostname_) return hostnameFromFull();
  if (!addr_) return false;

  dprintf(D_HOSTNAME, "Address \"%s\" specified but no name, looking up host info\n", addr_);
  quarlo_sockaddr address;
  address.from_sinful(addr_);
  const MyString fqdn = address_to_fqdn(address);
  if (fqdn.length() > 0) {
    setFullHostname(strdup(fqdn.c_str()));
    return hostnameFromFull();
  }
  // Both names are cleared together, so that a short name without its full form does not stay
  // behind after a failed lookup.
  setHostname(nullptr);
  setFullHostname(nullptr);
  dprintf(D_HOSTNAME, "get_full_hostname() failed for address %s\n", address.ip_text().c_str());
  setError(CA_LOCATE_FAILED, (std::string("can't find host info for ") + addr_).c_str());
  return false;
}

// Tries the cheap sources first: the values already held, then locate, and only then the version
// stamp inside the daemon's binary. Like the host names, it is attempted once per handle.
bool Daemon::lookupVersion() {
  if (tried_init_version_) return true;
  tried_init_version_ = true;
  if (version_ && platform_) return true;
  if (!tried_locate_) locate(LOCATE_FOR_LOOKUP);
  // The binary can be read only on the daemon's own host, so a daemon that is not local ends here.
  if (version_ || !is_local_) {
    dprintf(D_HOSTNAME,
            "Daemon isn't local and couldn't find version string with locate(), giving up\n");
    return false;
  }
  dprintf(D_HOSTNAME,
          "No version string in local address file, trying to find it in the daemon's binary\n");
  // setting: <SUBSYS>
  OwnedCString program(subsystem_ ? config_string(subsystem_) : nullptr);
  if (!program) {
    dprintf(D_HOSTNAME,
            "%s not defined in config file, can't locate daemon binary for version info\n",
            subsystem_ ? subsystem_ : "(null)");
    return false;
  }
  char stamp[128];
  if (!read_version_stamp_from_file(program.get(), stamp, sizeof(stamp))) return false;
  setVersion(strdup(stamp));
  dprintf(D_HOSTNAME, "Found version string \"%s\" in local binary (%s)\n", stamp, program.get());
  return true;
}

// Makes sure that there is an address one can connect to, looking it up if necessary. A port of 0
// is accepted only together with a shared port id. The socket makers and sendCACmd call this
// before they connect.
bool Daemon::checkAddress() {
  const bool had_address = addr_ != nullptr;
  if (!addr_) locate(LOCATE_FOR_LOOKUP);
  if (!addr_) return false;
  if (port_of_sinful_text(addr_) != 0) return true;
  // Behind a shared port the port may well be 0.
  if (Sinful(addr_).getSharedPortID()) return true;
  // Only an address held before this call is read again. One that locate produced a moment ago is
  // already fresh, so a port of 0 in it goes straight to the error.
  if (had_address) {
    // A daemon that had not bound its port yet when its address was read:
    // read it again.
    setAddress(nullptr);
    // locate fills in a local name only when there is none, so the old one has to go for it to be
    // worked out anew.
    if (is_local_) setName(nullptr);
    // Without this reset locate would return at once and the address just cleared would stay
    // empty.
    tried_locate_ = false;
    locate(LOCATE_FOR_LOOKUP);
    if (addr_ && port_of_sinful_text(addr_) != 0) return true;
  }
  setError(CA_LOCATE_FAILED, "port is still 0 after locate(), address invalid");
  return false;
}

}  // namespace quarlo
