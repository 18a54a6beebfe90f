// DCCollector: construction and configuration, the update paths over TCP
// and UDP, the queue of non-blocking updates, and the avoidance schedules.
#include "quarlo_daemon_client/collectors/dc_collector.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/time/unix_time.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// The one timeout for the update paths: starting a command, blocking or not, and each call on the
// kept connection.
constexpr int kUpdateTimeout = 20;

// The time the first collector handle of the process was set up.
int64_t process_start_time = 0;

// Keyed by address and shared by the whole process, so two handles on the same collector see the
// same avoidance. The static inside the function is made on first use.
std::map<std::string, TimesliceSchedule>& avoidance_schedules() {
  static std::map<std::string, TimesliceSchedule> schedules;
  return schedules;
}

TimeOfDay time_now() {
  int microseconds = 0;
  const int64_t seconds = unix_time_usec(microseconds);
  return TimeOfDay{seconds, microseconds};
}

// Gives the log lines a printable peer even when there is no socket or no address text.
const char* peer_text(Sock* sock) {
  const char* text = sock ? sock->peer_sinful_text() : nullptr;
  return text ? text : "unknown";
}

bool should_try_token(Sock* sock) { return sock && sock->get_ran_out_of_auth_methods(); }

jovalin::Jovalin* copy_of(const jovalin::Jovalin* record) {
  return record ? new jovalin::Jovalin(*record) : nullptr;
}

}  // namespace

// The reference stays valid while other addresses are added, since a std::map does not move its
// entries.
TimesliceSchedule& avoidance_schedule_for(const std::string& address) {
  auto [entry, made] = avoidance_schedules().try_emplace(address);
  // The settings are applied only when the entry is made; a later change of the maximum avoidance
  // time does not reach an address already in the map.
  if (made) {
    entry->second.assignFraction(0.01);
    entry->second.assignMaximumDelay(config_int("DEAD_COLLECTOR_MAX_AVOIDANCE_TIME", 3600));
    entry->second.assignFirstDelay(0);
  }
  return entry->second;
}

// Clearing the map ends every reference that avoidance_schedule_for gave out before.
void reset_collector_state_for_tests() {
  avoidance_schedules().clear();
  process_start_time = 0;
}

// ---- pending updates -------------------------------------------------------------

PendingUpdate::PendingUpdate(int cmd, int type, const jovalin::Jovalin* first_record,
                             const jovalin::Jovalin* second_record, DCCollector* owner,
                             StartCommandCallback callback_fn, void* callback_data)
    : command(cmd),
      socket_type(type),
      first(copy_of(first_record)),
      second(copy_of(second_record)),
      collector(owner),
      callback(callback_fn),
      data(callback_data) {
  // An update puts itself into its collector's queue and takes itself out again in the destructor,
  // so being queued and being alive go together as long as collector is set.
  if (collector) collector->pending_.push_back(this);
}

// Deletes the update's own copies of the records. With collector null the update is detached and
// no queue is touched, which the destructor of DCCollector relies on.
PendingUpdate::~PendingUpdate() {
  delete first;
  delete second;
  if (collector) {
    auto& queue = collector->pending_;
    for (auto it = queue.begin(); it != queue.end(); ++it) {
      if (*it == this) {
        queue.erase(it);
        break;
      }
    }
  }
}

// The callback is cleared before it is called, so a second fail on the same update does nothing
// and the completion hears of a failure at most once.
void PendingUpdate::fail(Sock* sock, const std::string& trust_domain, bool should_try) {
  StartCommandCallback fn = callback;
  callback = nullptr;
  if (fn) fn(false, sock, nullptr, trust_domain, should_try, data);
}

// Runs when the start of the oldest queued update has ended. It writes that update, decides
// whether the socket is kept, frees the update, and then moves the queue on: over the kept
// connection if there is one, else by starting the next update. The collector is null when its
// handle was destroyed in the meantime.
void PendingUpdate::connectDone(bool success, Sock* sock, ErrorStack*,
                                const std::string& trust_domain, bool should_try, void* data) {
  auto* update = static_cast<PendingUpdate*>(data);
  DCCollector* collector = update->collector;
  bool kept = false;
  if (!success) {
    // The update is failed with its own socket and token hint first; failQueue then finds its
    // callback cleared and only deletes it.
    update->fail(sock, trust_domain, should_try);
    dprintf(D_ALWAYS, "Failed to start non-blocking update to %s.\n", peer_text(sock));
    // The rest of the queue is dropped too, each with its failure.
    if (collector) collector->failQueue(nullptr, std::string(), false);
  } else {
    // write_collector_update reports to the callback itself, on success and on failure. Clearing
    // it in the update first keeps failQueue from reporting a second time.
    StartCommandCallback fn = update->callback;
    update->callback = nullptr;
    if (!write_collector_update(collector, sock, update->first, update->second, fn, update->data)) {
      dprintf(D_ALWAYS, "Failed to send non-blocking update to %s.\n", peer_text(sock));
      if (collector) collector->failQueue(nullptr, std::string(), false);
    } else if (collector && sock->type() == Stream::reli_sock && !collector->persistent_) {
      // The collector takes over a TCP socket if it has none yet, and later updates reuse it. Any
      // other socket is deleted below, after the callback has seen it.
      collector->persistent_ = static_cast<ReliSock*>(sock);
      kept = true;
    }
  }
  if (!kept) delete sock;
  // Already gone when the queue was dropped.
  if (collector) {
    // After a dropped queue update points to freed memory, so only the pointer is compared and
    // never followed. The loop must stop after the delete, because the destructor erases from the
    // queue being walked.
    for (PendingUpdate* queued : collector->pending_) {
      if (queued == update) {
        delete update;
        break;
      }
    }
  } else {
    delete update;
  }
  if (!collector) return;

  // The rest of the queue goes over the kept connection, in order.
  while (collector->persistent_ && !collector->pending_.empty()) {
    // The update stays at the front while it is written and leaves the queue when it is deleted at
    // the end of the round.
    PendingUpdate* next = collector->pending_.front();
    ReliSock* persistent = collector->persistent_;
    persistent->encode();
    // On a kept connection no startCommand sends the command number, so it is written here ahead
    // of the records.
    int command = next->command;
    StartCommandCallback fn = next->callback;
    next->callback = nullptr;
    bool written = persistent->code(command) != 0;
    if (written) {
      // Past this point the callback has been told by write_collector_update; the branch below
      // covers only a command number that could not be written.
      written =
          write_collector_update(collector, persistent, next->first, next->second, fn, next->data);
    } else if (fn) {
      fn(false, persistent, nullptr, persistent->get_trust_domain(), should_try_token(persistent),
         next->data);
    }
    if (!written) {
      dprintf(D_ALWAYS, "Failed to send update to %s.\n", peer_text(persistent));
      // Ends the loop, since persistent_ is now null. The updates left are not failed with this
      // one; the oldest gets a new connection after the loop.
      collector->dropPersistent();
    }
    delete next;
  }
  if (!collector->pending_.empty()) {
    // No connection to share any more: the oldest starts its own.
    collector->startPending(collector->pending_.front(), false);
  }
}

// ---- construction and configuration ---------------------------------------------------

DCCollector::DCCollector(const char* name, CollectorUpdateType type)
    : Daemon(DT_COLLECTOR, name, nullptr), update_type_(type) {
  setup(true);
}

// setup comes first because copySettings drops the persistent connection: setup has set the
// pointer to null by then, so nothing is deleted. The copy shares neither the connection nor the
// queued updates.
DCCollector::DCCollector(const DCCollector& other) : Daemon(other) {
  setup(false);
  copySettings(other);
}

// The handle drops its own connection, which may lead to the former collector, while its queued
// updates stay in the queue.
DCCollector& DCCollector::operator=(const DCCollector& other) {
  if (this != &other) {
    Daemon::operator=(other);
    copySettings(other);
  }
  return *this;
}

DCCollector::~DCCollector() {
  dropPersistent();
  // Queued updates whose start is under way live on detached; the others
  // never will be written, and their completions hear so.
  std::deque<PendingUpdate*> queue;
  // The queue is emptied and every update detached before one is deleted, so no update's
  // destructor searches a queue of a handle that is going away.
  queue.swap(pending_);
  for (PendingUpdate* update : queue) update->collector = nullptr;
  for (size_t i = 0; i < queue.size(); ++i) {
    // Its start still holds the pointer, so deleting it here would leave connectDone with freed
    // memory. connectDone sees the null collector and deletes it after the write.
    if (i == 0) continue;  // the oldest has a start under way
    queue[i]->fail(nullptr, std::string(), false);
    delete queue[i];
  }
}

void DCCollector::copySettings(const DCCollector& other) {
  dropPersistent();
  use_tcp_ = other.use_tcp_;
  nonblocking_ = other.nonblocking_;
  update_type_ = other.update_type_;
  destination_ = other.destination_;
  start_time_ = other.start_time_;
}

// With reconfigure false the handle gets only defaults and the process start time, without reading
// the configuration or locating the collector; the copy constructor uses that.
void DCCollector::setup(bool reconfigure) {
  use_tcp_ = true;
  nonblocking_ = true;
  persistent_ = nullptr;
  destination_.clear();
  query_start_ = TimeOfDay{};
  // Set once per process, so records sent through handles made later still carry the same
  // DaemonStartTime.
  if (process_start_time == 0) process_start_time = time_now().seconds;
  start_time_ = reconfig_time_ = process_start_time;
  if (reconfigure) {
    reconfig_time_ = time_now().seconds;
    configure();
  }
}

// Without a configured collector it stops before the transport and the destination are chosen, and
// sendRecordUpdate then does nothing.
void DCCollector::configure() {
  nonblocking_ = config_bool("NONBLOCKING_COLLECTOR_UPDATE", true);
  if (!address()) locate();
  if (!isConfigured()) {
    dprintf(D_FULLDEBUG, "COLLECTOR address not defined in config file, not doing updates\n");
    return;
  }
  chooseTransport();
  setUpdateDestination();
  dprintf(D_FULLDEBUG, "Will use %s to update collector %s\n", use_tcp_ ? "TCP" : "UDP",
          destination_.c_str());
}

// A fixed update type decides alone. For the types set by configuration, a match of the
// collector's name in TCP_UPDATE_COLLECTORS comes first, then the switch for the kind of
// collector, and at last whether the collector takes UDP at all.
void DCCollector::chooseTransport() {
  switch (update_type_) {
    case UPDATE_VIA_UDP: use_tcp_ = false; return;
    case UPDATE_VIA_TCP: use_tcp_ = true; return;
    case UPDATE_BY_CONFIG:
    case UPDATE_BY_CONFIG_VIEW: break;
    default: return;
  }
  std::string patterns;
  if (daemonName() && config_string_into("TCP_UPDATE_COLLECTORS", patterns)) {
    StringList list(patterns.c_str(), " ,");
    if (list.hasWildcardMatchNoCase(daemonName())) {
      use_tcp_ = true;
      return;
    }
  }
  // The defaults differ: ordinary updates use TCP unless told otherwise, updates to a view
  // collector use UDP.
  use_tcp_ = update_type_ == UPDATE_BY_CONFIG
                 ? config_bool("UPDATE_COLLECTOR_WITH_TCP", true)
                 : config_bool("UPDATE_VIEW_COLLECTOR_WITH_TCP", false);
  // Overrides the configuration, because a collector that takes no UDP can be reached over TCP
  // only.
  if (!acceptsUDP()) use_tcp_ = true;
}

// The text names the collector in log lines: host and address with a blank between them, the one
// that is known, or empty when neither is.
void DCCollector::setUpdateDestination() {
  const char* host = fullHostname();
  const char* addr = address();
  destination_.clear();
  if (host && addr) {
    destination_ = std::string(host) + " " + addr;
  } else if (host) {
    destination_ = host;
  } else if (addr) {
    destination_ = addr;
  }
}

// ---- updates ------------------------------------------------------------------------

bool DCCollector::sendRecordUpdate(int command, jovalin::Jovalin* record,
                                   AdSequenceTable& sequences, jovalin::Jovalin* second,
                                   bool nonblocking, StartCommandCallback callback, void* data) {
  if (!isConfigured()) return true;
  // Non-blocking needs all three: the caller's wish, the configuration and a daemonCore. Otherwise
  // the update is sent before the call returns.
  const bool use_nonblocking = nonblocking && nonblocking_ && daemonCore != nullptr;

  // The attributes are written into the caller's own records and stay there after the call. When
  // the update goes to several collectors, each send overwrites them.
  for (jovalin::Jovalin* each : {record, second}) {
    if (!each) continue;
    each->InsertInt64("DaemonStartTime", start_time_);
    each->InsertInt64("DaemonLastReconfigTime", reconfig_time_);
  }
  if (record) {
    // Only read here; sendUpdateToAll advances the number, so that one update carries the same
    // number to all collectors.
    const int64_t sequence = sequences.lookup(*record).sequence;
    record->InsertInt64("UpdateSequenceNumber", sequence);
    if (second) {
      // The second record takes the number and the address of the first, so that a collector can
      // match the two. If the first has no MyAddress, an old one in the second is removed rather
      // than left to disagree.
      second->InsertInt64("UpdateSequenceNumber", sequence);
      std::string my_address;
      if (record->ComputeAttrString("MyAddress", my_address)) {
        second->InsertString("MyAddress", my_address);
      } else {
        second->DeleteAttr("MyAddress");
      }
    }
  }

  // Port 0 stands for a port not known yet. The address file is read at each update until it gives
  // one, so a collector that started later is still found.
  if (port() == 0) {
    dprintf(D_HOSTNAME,
            "About to update collector with port 0, attempting to re-read address file\n");
    if (loadAddressFile(subsystemName())) {
      // The file's address carries the port the update goes to.
      setPort(port_of_sinful_text(address()));
      chooseTransport();
      dprintf(D_HOSTNAME, "Using port %d based on address \"%s\"\n", port(),
              address() ? address() : "");
    }
  }
  // Also catches a port still 0 after the address file was tried. The callback is told before the
  // return, as on the other failure paths below.
  if (port() <= 0) {
    const std::string text =
        "Can't send update: invalid collector port (" + std::to_string(port()) + ")";
    setError(CA_COMMUNICATION_ERROR, text.c_str());
    if (callback) callback(false, nullptr, nullptr, std::string(), false, data);
    return false;
  }

  // Only these two commands can make a collector send to itself, where it would wait for its own
  // answer. If either address is unknown the two cannot be compared, and the update is refused.
  if ((command == UPDATE_COLLECTOR_AD || command == INVALIDATE_COLLECTOR_ADS) && daemonCore) {
    const char* own = daemonCore->InfoCommandAddress(-1);
    if (!own) {
      dprintf(D_ALWAYS,
              "Unable to determine my own address, will not update or invalidate collector ad to "
              "avoid potential deadlock.\n");
      if (callback) callback(false, nullptr, nullptr, std::string(), false, data);
      return false;
    }
    if (!address()) {
      dprintf(D_ALWAYS,
              "Failing attempt to update or invalidate collector ad because of missing daemon "
              "address (probably an unresolved hostname; daemon name is '%s').\n",
              daemonName() ? daemonName() : "");
      if (callback) callback(false, nullptr, nullptr, std::string(), false, data);
      return false;
    }
    if (std::strcmp(own, address()) == 0) {
      EXCEPT("Collector attempted to send itself an update.\n");
    }
  }
  if (use_tcp_) return updateOverTcp(command, record, second, use_nonblocking, callback, data);
  return updateOverUdp(command, record, second, use_nonblocking, callback, data);
}

// Tries the kept connection first. If that fails, it is dropped and the same update goes out over
// a new connection, queued or blocking, so a connection closed by the collector costs no update by
// itself.
bool DCCollector::updateOverTcp(int command, jovalin::Jovalin* first, jovalin::Jovalin* second,
                                bool nonblocking, StartCommandCallback callback, void* data) {
  dprintf(D_FULLDEBUG, "Attempting to send update via TCP to collector %s\n", destination_.c_str());
  if (persistent_) {
    // Each update on the kept connection is a call of its own.
    persistent_->begin_call(kUpdateTimeout);
    persistent_->encode();
    int cmd = command;
    // The null callback matters: a failure on the old connection is not final, and the completion
    // must hear only the outcome of the retry. Success is therefore reported by hand below.
    if (persistent_->code(cmd) &&
        write_collector_update(this, persistent_, first, second, nullptr, nullptr)) {
      if (callback) {
        callback(true, persistent_, nullptr, persistent_->get_trust_domain(),
                 should_try_token(persistent_), data);
      }
      return true;
    }
    dprintf(D_FULLDEBUG,
            "Couldn't reuse TCP socket to update collector, starting new connection\n");
    dropPersistent();
  }
  if (nonblocking) {
    // True means queued, not sent; the outcome reaches the callback through connectDone.
    queueUpdate(command, Stream::reli_sock, first, second, false, callback, data);
    return true;
  }
  Sock* sock =
      startCommand(command, Stream::reli_sock, kUpdateTimeout, nullptr, nullptr, false, nullptr);
  if (!sock) {
    setError(CA_COMMUNICATION_ERROR, "Failed to send TCP update command to collector");
    dprintf(D_ALWAYS, "Failed to send update to %s.\n", destination_.c_str());
    if (callback) callback(false, nullptr, nullptr, std::string(), false, data);
    return false;
  }
  // The new connection is kept for the updates that follow; from here on the handle owns the
  // socket.
  persistent_ = static_cast<ReliSock*>(sock);
  return write_collector_update(this, persistent_, first, second, callback, data);
}

bool DCCollector::updateOverUdp(int command, jovalin::Jovalin* first, jovalin::Jovalin* second,
                                bool nonblocking, StartCommandCallback callback, void* data) {
  dprintf(D_FULLDEBUG, "Attempting to send update via UDP to collector %s\n", destination_.c_str());
  // The two commands about collector records go raw over UDP, while the TCP path passes false for
  // every command.
  const bool raw = command == UPDATE_COLLECTOR_AD || command == INVALIDATE_COLLECTOR_ADS;
  if (nonblocking) {
    queueUpdate(command, Stream::safe_sock, first, second, raw, callback, data);
    return true;
  }
  // A UDP socket serves one update and is deleted on return, after write_collector_update has run
  // the callback with it.
  std::unique_ptr<Sock> sock(
      startCommand(command, Stream::safe_sock, kUpdateTimeout, nullptr, nullptr, raw, nullptr));
  if (!sock) {
    setError(CA_COMMUNICATION_ERROR, "Failed to send UDP update command to collector");
    if (callback) callback(false, nullptr, nullptr, std::string(), false, data);
    return false;
  }
  return write_collector_update(this, sock.get(), first, second, callback, data);
}

void DCCollector::queueUpdate(int command, int socket_type, jovalin::Jovalin* first,
                              jovalin::Jovalin* second, bool raw, StartCommandCallback callback,
                              void* data) {
  // The records are copied, so the caller may change or delete its own as soon as this returns.
  // The constructor also enters the update into pending_.
  auto* update = new PendingUpdate(command, socket_type, first, second, this, callback, data);
  // An update queued behind others waits for them.
  if (pending_.size() == 1) startPending(update, raw);
}

// The update itself is the callback data, so it must stay alive until connectDone runs.
void DCCollector::startPending(PendingUpdate* update, bool raw) {
  startCommandAsync(update->command, static_cast<Stream::stream_type>(update->socket_type),
                    kUpdateTimeout, nullptr, &PendingUpdate::connectDone, update, nullptr, raw,
                    nullptr);
}

// The front is read anew each round because the delete takes the update out of pending_; without
// that the loop would not end.
void DCCollector::failQueue(Sock* sock, const std::string& trust_domain, bool should_try) {
  while (!pending_.empty()) {
    PendingUpdate* update = pending_.front();
    update->fail(sock, trust_domain, should_try);
    delete update;  // leaves the queue
  }
}

// Deleting null does nothing, so this may be called without a connection.
void DCCollector::dropPersistent() {
  delete persistent_;
  persistent_ = nullptr;
}

// Writes one update on a socket whose command has already been sent. The callback, if given, is
// called exactly once, with success or failure, before the return. The socket is neither closed
// nor deleted, so the caller decides whether to keep it.
bool write_collector_update(DCCollector* collector, Sock* sock, jovalin::Jovalin* first,
                            jovalin::Jovalin* second, StartCommandCallback callback, void* data) {
  bool with_private = false;
  if (!second && collector) {
    // A peer whose version is not known counts as too old for private attributes.
    const VersionStamp* version = sock->stored_peer_version();
    with_private = version && version->isAtLeast(8, 9, 3);
    if (with_private && !collector->securityTag().empty()) {
      with_private = sock->set_encrypting(true);
    }
  }
  sock->encode();
  const char* failure = nullptr;
  // The first step that fails stops the others and gives the message. Null records are passed
  // over, so with both null just the end of the message is sent.
  if (first &&
      quarlo::emitJovalin(*sock, *first, with_private ? 0 : NO_PRIVATE, nullptr, nullptr) == 0) {
    failure = "Failed to send Jovalin #1 to collector";
  } else if (second && quarlo::emitJovalin(*sock, *second) == 0) {
    failure = "Failed to send Jovalin #2 to collector";
  } else if (!sock->end_of_message()) {
    failure = "Failed to send EOM to collector";
  }
  // Updates detached from a destroyed handle come with a null collector and have nowhere to keep
  // the error.
  if (failure && collector) collector->setError(CA_COMMUNICATION_ERROR, failure);
  if (callback) {
    callback(failure == nullptr, sock, nullptr, sock->get_trust_domain(), should_try_token(sock),
             data);
  }
  return failure == nullptr;
}

// ---- avoidance ----------------------------------------------------------------------

bool DCCollector::isAvoided() {
  // Schedules are keyed by address, so an unresolved collector has none and does not count as
  // avoided.
  if (!address()) return false;
  return avoidance_schedule_for(address()).secondsUntilNextRun() != 0;
}

// One start time per handle: a second start before noteQueryResult replaces the first, so the
// calls must come in pairs.
void DCCollector::noteQueryStart() { query_start_ = time_now(); }

void DCCollector::noteQueryResult(bool success) {
  if (!address()) return;
  TimesliceSchedule& schedule = avoidance_schedule_for(address());
  if (success) {
    // One success ends the avoidance, however long the delays had grown.
    schedule.restart();
    return;
  }
  // The time the failed attempt took feeds the schedule, so noteQueryStart must have run just
  // before; a start time left at its default would make the attempt look far longer.
  schedule.recordRun(query_start_, time_now());
  const int seconds = schedule.secondsUntilNextRun();
  if (seconds > 0) {
    dprintf(D_ALWAYS, "Will avoid querying collector %s %s for %us if an alternative succeeds.\n",
            daemonName() ? daemonName() : "(null)", address(), static_cast<unsigned>(seconds));
  }
}

}  // namespace quarlo
