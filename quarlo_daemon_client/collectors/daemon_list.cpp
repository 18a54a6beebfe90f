// The daemon and collector lists: building them, ordering the local
// collectors first, the query with failover and the update to all.
#include "quarlo_daemon_client/collectors/daemon_list.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/string_list.h"
#include "quarlo_utils/time/unix_time.h"

namespace quarlo {

namespace {

// Null text gives no names. The names are copied out because the StringList that holds them ends
// with this function.
std::vector<std::string> split_names(const char* text) {
  std::vector<std::string> names;
  if (!text) return names;
  StringList list(text, " ,");
  list.rewind();
  while (const char* name = list.next()) names.emplace_back(name);
  return names;
}

// The configured central-manager hosts of the collector (malloc'd or null).
char* configured_collector_hosts() { return central_manager_host("COLLECTOR"); }

}  // namespace

// ---- DaemonList -----------------------------------------------------------------------

DaemonList::~DaemonList() {
  // The list deletes what append was given, so a handle must come from new and belong to no other
  // owner.
  for (Daemon* daemon : daemons_) delete daemon;
}

void DaemonList::init(DaemonType type, const char* names, const char* pools) {
  const std::vector<std::string> name_list = split_names(names);
  const std::vector<std::string> pool_list = split_names(pools);
  // The longer list sets the count: names "a b" with pools "p" give the pairs (a, p) and (b,
  // none).
  const size_t count = std::max(name_list.size(), pool_list.size());
  for (size_t i = 0; i < count; ++i) {
    const char* name = i < name_list.size() ? name_list[i].c_str() : nullptr;
    const char* pool = i < pool_list.size() ? pool_list[i].c_str() : nullptr;
    if (type == DT_COLLECTOR) {
      append(new DCCollector(name, UPDATE_BY_CONFIG));
    } else {
      append(new Daemon(type, name, pool));
    }
  }
}

void DaemonList::append(Daemon* daemon) { daemons_.push_back(daemon); }

// The cursor rests on the handle returned last and is -1 before the first. At the end neither the
// cursor nor daemon changes, so current() still gives the last handle.
bool DaemonList::nextDaemon(Daemon*& daemon) {
  if (cursor_ + 1 >= number()) return false;
  daemon = daemons_[++cursor_];
  return true;
}

bool DaemonList::current(Daemon*& daemon) {
  if (cursor_ < 0 || cursor_ >= number()) return false;
  daemon = daemons_[cursor_];
  return true;
}

// Stepping back keeps a nextDaemon loop from missing an element: with three handles and the cursor
// on 1, the cursor becomes 0, and the next step returns index 1, which was index 2 before. Without
// a handle under the cursor nothing happens.
void DaemonList::deleteCurrent() {
  if (cursor_ < 0 || cursor_ >= number()) return;
  delete daemons_[cursor_];
  daemons_.erase(daemons_.begin() + cursor_);
  --cursor_;
}

bool DaemonList::shouldTryTokenRequest() const {
  for (const Daemon* daemon : daemons_) {
    if (daemon->shouldTryTokenRequest()) return true;
  }
  return false;
}

// ---- CollectorList --------------------------------------------------------------------

CollectorList::CollectorList(AdSequenceTable* sequences)
    : sequences_(sequences ? sequences : new AdSequenceTable) {}

std::unique_ptr<CollectorList> CollectorList::fromConfig(const char* names,
                                                         AdSequenceTable* sequences) {
  auto list = std::make_unique<CollectorList>(sequences);
  // The configuration is read only when names is null. An empty names text therefore gives an
  // empty list without the warning below.
  char* configured = names ? nullptr : configured_collector_hosts();
  const char* text = names ? names : configured;
  if (!text) {
    dprintf(D_ALWAYS,
            "Warning: Collector information was not found in the configuration file. Jovalins "
            "will not be sent to the collector and this daemon will not join a larger Quarlo "
            "pool.\n");
    // Both texts are null here, so nothing is left to free; the caller still gets a list, an empty
    // one that holds the sequence table.
    return list;
  }
  for (const std::string& name : split_names(text)) {
    list->append(new DCCollector(name.c_str(), UPDATE_BY_CONFIG));
  }
  free(configured);
  return list;
}

// The caller owns the table returned. A fresh one takes its place at once, because adSequences and
// sendUpdateToAll dereference sequences_ without a null check.
AdSequenceTable* CollectorList::releaseAdSequences() {
  AdSequenceTable* table = sequences_.release();
  sequences_.reset(new AdSequenceTable);
  return table;
}

int CollectorList::localFirst(const char* host) {
  std::string name;
  if (host) {
    name = host;
  } else {
    name = local_host_name().c_str();
    if (name.empty()) return -1;
  }
  std::vector<Daemon*> local;
  std::vector<Daemon*> others;
  // Two lists filled in one pass keep the order within each group: with b and d local, a b c d
  // becomes b d a c. Only pointers move, so ownership does not change.
  for (Daemon* daemon : daemons_) {
    // A collector without a known full hostname counts as not local.
    const char* full = daemon->fullHostname();
    const bool same = full && same_host(name.c_str(), full) != 0;
    (same ? local : others).push_back(daemon);
  }
  daemons_ = std::move(local);
  daemons_.insert(daemons_.end(), others.begin(), others.end());
  return 0;
}

// Takes one candidate at a time out of a working list until one answers or none is left. Each
// candidate is looked at once, whether it is unresolved, avoided or queried, so the loop ends
// after at most number() rounds.
int CollectorList::query(QuarloQuery& query, QuarloQuery::Consumer consumer, void* data,
                         ErrorStack* errstack) {
  if (daemons_.empty()) return QUERY_NO_COLLECTOR;
  std::vector<DCCollector*> candidates;
  // The candidates are borrowed pointers; erasing one below takes it out of this query, not out of
  // the list.
  for (int i = 0; i < number(); ++i) candidates.push_back(collectorAt(i));
  // With a single collector there is nothing to fail over to, so its avoidance schedule is neither
  // timed nor updated.
  const bool several = number() > 1;
  const bool use_primary = config_bool("HAD_USE_PRIMARY", false);
  // Stays the result when no collector could be queried; otherwise the last failed query's result
  // is returned.
  int result = QUERY_COMM_ERROR;
  bool unresolved = false;
  while (!candidates.empty()) {
    // HAD_USE_PRIMARY tries the collectors in list order, which makes the order set by localFirst
    // count. Otherwise a random pick spreads the queries; the remainder keeps the index below the
    // number of candidates left.
    const size_t index = use_primary ? 0 : static_cast<size_t>(random_int()) % candidates.size();
    DCCollector* collector = candidates[index];
    if (!collector->address()) {
      if (collector->daemonName()) {
        dprintf(D_ALWAYS, "Can't resolve collector %s; skipping\n", collector->daemonName());
      } else {
        dprintf(D_ALWAYS, "Can't resolve nameless collector; skipping\n");
      }
      unresolved = true;
    } else if (collector->isAvoided() && candidates.size() > 1) {
      dprintf(D_ALWAYS, "Collector %s blacklisted; skipping\n",
              collector->daemonName() ? collector->daemonName() : "(null)");
    } else {
      dprintf(D_FULLDEBUG, "Trying to query collector %s\n", collector->address());
      if (several) collector->noteQueryStart();
      result = query.runQuery(consumer, data, collector->address(), errstack);
      if (several) collector->noteQueryResult(result == QUERY_OK);
      if (result == QUERY_OK) return QUERY_OK;
    }
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The resolution error is added only while the error stack shows no code, so that it does not
  // cover the error of a query that was really made.
  if (unresolved && errstack && errstack->codeAt(0) == 0) {
    char* hosts = configured_collector_hosts();
    errstack->pushEntryf("QUARLO_STATUS", 1, "Unable to resolve COLLECTOR_HOST (%s).",
                         hosts ? hosts : "(null)");
    free(hosts);
  }
  return result;
}

int CollectorList::sendUpdateToAll(int command, jovalin::Jovalin* record, jovalin::Jovalin* second,
                                   bool nonblocking, UpdateTokenRequester* requester,
                                   const std::string& identity, const std::string& authz_name) {
  // The number advances once per update, before the loop, so every collector gets the same number
  // for it: an entry at 4 goes to 5 and all are sent 5. DCCollector::sendRecordUpdate only reads
  // it.
  if (record) {
    AdSequenceEntry& entry = sequences_->lookup(*record);
    int microseconds = 0;
    entry.last_advance = unix_time_usec(microseconds);
    ++entry.sequence;
  }
  const bool several = number() > 1;
  int sent = 0;
  for (int i = 0; i < number(); ++i) {
    DCCollector* collector = collectorAt(i);
    if (!collector->address()) {
      dprintf(D_ALWAYS, "Can't resolve collector %s; skipping update\n",
              collector->daemonName() ? collector->daemonName() : "without a name(?)");
      continue;
    }
    // Unlike query, this spares no last candidate: when every collector is avoided, none is sent
    // to and the result is 0.
    if (several && collector->isAvoided()) {
      dprintf(D_ALWAYS, "Skipping update to collector %s which has timed out in the past\n",
              collector->address());
      continue;
    }
    dprintf(D_FULLDEBUG, "Trying to update collector %s\n", collector->address());
    void* data = nullptr;
    StartCommandCallback completion = nullptr;
    if (requester) {
      completion = requester->completion();
      // The callback data is made per collector name, so a nameless collector gets the completion
      // function with null data.
      if (collector->daemonName()) {
        data = requester->makeCallbackData(collector->daemonName(), identity, authz_name);
      }
    }
    if (several) collector->noteQueryStart();
    // For a non-blocking update, true can mean just that it was queued; how the sending went
    // reaches the completion function only.
    const bool handed = collector->sendRecordUpdate(command, record, *sequences_, second,
                                                    nonblocking, completion, data);
    if (several) collector->noteQueryResult(handed);
    if (handed) ++sent;
  }
  return sent;
}

}  // namespace quarlo
