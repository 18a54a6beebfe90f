// The endpoint's addresses: the shared-port server's record file read for
// the remote address and the command addresses (each with "sock" set to the
// endpoint's id), re-read every 300 to 360 seconds or every 60 while it
// cannot be read; and the local address on this host.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

constexpr unsigned kServerRecordRetrySeconds = 60;
constexpr unsigned kServerRecordRereadSeconds = 300;
constexpr unsigned kServerRecordRereadJitter = 60;

struct FileCloser {
  void operator()(FILE* file) const { fclose(file); }
};

}  // namespace

// Fills out from text and gives it this endpoint's id, calling itself for the private address
// nested inside. That one must pass the same checks, so one bad part fails the whole address.
// After false, out may be half filled and must not be used.
bool SharedPortEndpoint::completeServerAddress(const char* text, const char* what, Sinful& out) {
  out = Sinful(text);
  // An address without its list would end this daemon later (its own
  // address must carry one): the record is refused and read again.
  if (!out.valid() || !out.hasAddrs()) {
    dprintf(D_ALWAYS, "SharedPortEndpoint: %s \"%s\" from the shared port server is unusable.\n",
            what, text);
    return false;
  }
  out.putSharedPortID(id_.c_str());
  if (const char* private_text = out.privateAddrParam()) {
    Sinful private_address;
    if (!completeServerAddress(private_text, "PrivAddr", private_address)) return false;
    // The nested address is kept as text inside the outer one, so the completed form has to be
    // written back or the id would be missing there.
    out.putPrivateAddr(private_address.sinfulText());
  }
  return true;
}

// Works on locals and assigns the members only after every address in the record has passed, so a
// false return leaves the earlier addresses in use. A missing SHARED_PORT_DAEMON_AD_FILE setting
// does not return false: it ends in EXCEPT.
bool SharedPortEndpoint::ReadServerRecord() {
  std::string file_name;
  if (!config_string_into("SHARED_PORT_DAEMON_AD_FILE", file_name) || file_name.empty()) {
    EXCEPT("SHARED_PORT_DAEMON_AD_FILE must be defined");
  }
  std::unique_ptr<FILE, FileCloser> file(fopen(file_name.c_str(), "re"));
  if (!file) {
    dprintf(D_ALWAYS, "SharedPortEndpoint: failed to open %s: %s\n", file_name.c_str(),
            strerror(errno));
    return false;
  }
  jovalin::Jovalin record;
  int is_eof = 0, error = 0, empty = 0;
  read_jovalin_delimited(file.get(), record, "[jovalin-delimiter]", is_eof, error, empty,
                         file_name.c_str());
  file.reset();
  if (error != 0) {
    dprintf(D_ALWAYS, "SharedPortEndpoint: failed to read ad from %s.\n", file_name.c_str());
    return false;
  }
  std::string my_address;
  if (!record.ComputeAttrString("MyAddress", my_address)) {
    dprintf(D_ALWAYS, "SharedPortEndpoint: failed to find %s in ad from %s.\n", "MyAddress",
            file_name.c_str());
    return false;
  }
  Sinful remote;
  if (!completeServerAddress(my_address.c_str(), "MyAddress", remote)) return false;

  std::string command_texts;
  if (record.ComputeAttrString("SharedPortCommandSinfuls", command_texts)) {
    std::vector<Sinful> addresses;
    StringList list(command_texts.c_str(), " ,");
    list.rewind();
    while (const char* text = list.next()) {
      Sinful address;
      if (!completeServerAddress(text, "SharedPortCommandSinfuls", address)) return false;
      addresses.push_back(address);
    }
    // Reached only when the attribute is present: a record without it leaves the earlier list as
    // it was.
    command_addresses_ = std::move(addresses);
  }
  remote_address_ = remote.sinfulText();
  return true;
}

// Serves both as the timer handler and as the direct way to read the record. The timers it sets
// fire once (period 0), so rereading goes on only because each run schedules the next.
void SharedPortEndpoint::RetryInitRemoteAddress() {
  // No timer is pending here: it fired, was cancelled or was never set. Clearing the id keeps
  // ReloadRemoteAddress from cancelling a spent one.
  retry_timer_id_ = -1;
  const std::string previous = remote_address_;
  const bool ok = ReadServerRecord();
  if (!m_registered_listener) return;
  const auto handler = static_cast<DaemonCoreInterface::ServiceTimerHandler>(
      &SharedPortEndpoint::RetryInitRemoteAddress);
  if (!ok) {
    if (daemonCore) {
      dprintf(D_ALWAYS,
              "SharedPortEndpoint: did not successfully find SharedPortServer address. Will retry "
              "in %ds.\n",
              static_cast<int>(kServerRecordRetrySeconds));
      retry_timer_id_ = daemonCore->Schedule_PeriodicServiceTimer(
          kServerRecordRetrySeconds, 0, handler, "SharedPortEndpoint::RetryInitRemoteAddress",
          this);
    } else {
      dprintf(D_ALWAYS,
              "SharedPortEndpoint: did not successfully find SharedPortServer address.\n");
    }
    return;
  }
  if (!daemonCore) return;
  // 300 to 360 seconds: the jitter only ever lengthens the period, so the
  // daemons of a host spread their reads over the minute after it.
  const unsigned delay =
      kServerRecordRereadSeconds +
      static_cast<unsigned>(random_fraction() * static_cast<float>(kServerRecordRereadJitter + 1));
  // A fraction of 0.5 gives 300 + 30 = 330 seconds, as 0.5 * 61 = 30.5 is cut to 30. The factor is
  // 61 because that cut would otherwise keep fractions below 1 from reaching 360.
  retry_timer_id_ = daemonCore->Schedule_PeriodicServiceTimer(
      delay, 0, handler, "SharedPortEndpoint::RetryInitRemoteAddress", this);
  // Announced only when the text differs, so routine rereads of an unchanged record stay quiet.
  // The first successful read counts as a change from the empty string.
  if (previous != remote_address_) daemonCore->ContactInfoChanged();
}

// Reads at once. The pending timer must go first: RetryInitRemoteAddress overwrites its id, and a
// timer left running would start a second chain of rereads beside the new one.
void SharedPortEndpoint::ReloadRemoteAddress() {
  if (daemonCore && retry_timer_id_ != -1) {
    daemonCore->Unschedule_Timer(retry_timer_id_);
    retry_timer_id_ = -1;
  }
  RetryInitRemoteAddress();
}

// With no address yet, a pending timer means that a read has failed; callers then wait for the
// retry instead of opening the file on each call.
void SharedPortEndpoint::ensureRemoteAddress() {
  if (remote_address_.empty() && retry_timer_id_ == -1) RetryInitRemoteAddress();
}

const char* SharedPortEndpoint::RemoteAddress() {
  if (!pipe_present_) return nullptr;
  ensureRemoteAddress();
  return remote_address_.empty() ? nullptr : remote_address_.c_str();
}

const std::vector<Sinful>& SharedPortEndpoint::CommandAddresses() {
  ensureRemoteAddress();
  return command_addresses_;
}

const char* SharedPortEndpoint::LocalAddress() {
  if (!pipe_present_) return nullptr;
  if (local_address_.empty()) {
    Sinful address;
    address.putHost(local_host_address(ADDRESS_PROTOCOL_IPV4).ip_text().c_str());
    address.putPortText("0", false);
    address.putSharedPortID(id_.c_str());
    std::string alias;
    if (config_string_into("HOST_ALIAS", alias) && !alias.empty()) {
      address.putAlias(alias.c_str());
    }
    // A null sinfulText() must not be assigned to a std::string. The empty string stored in its
    // place makes the next call build the address again.
    local_address_ = address.sinfulText() ? address.sinfulText() : "";
  }
  return local_address_.c_str();
}

}  // namespace quarlo
