// The daemon's collectors: the list made from the configuration at every
// reconfiguration, the updates of the daemon's records sent to them, and
// the start time those updates carry.
#include <cstdint>
#include <memory>
#include <string>

#include "jovalin/records/jovalin.h"
#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_client/collectors/dc_collector.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

void DaemonCore::reloadCollectorList() {
  // The sequence numbers of the records carry on across the new list.
  AdSequenceTable* sequences = collectorList ? collectorList->releaseAdSequences() : nullptr;
  collectorList = CollectorList::fromConfig(nullptr, sequences);
}

int DaemonCore::UpdateCollectors(int command, jovalin::Jovalin* ad1, jovalin::Jovalin* ad2,
                                 bool nonblocking, UpdateTokenRequester* requester,
                                 const std::string& identity, const std::string& authz_name) {
  if (!ad1) EXCEPT("Assertion ERROR on (%s)", "ad1");
  if (!collectorList) EXCEPT("Assertion ERROR on (%s)", "m_collector_list");
  checkShutdownExpressions(*ad1);
  return collectorList->sendUpdateToAll(command, ad1, ad2, nonblocking, requester, identity,
                                        authz_name);
}

bool DaemonCore::collectorStartTime(int64_t& out) const {
  if (!collectorList || collectorList->isEmpty()) return false;
  const auto* first = dynamic_cast<const DCCollector*>(collectorList->daemonAt(0));
  if (!first) return false;
  out = first->startTime();
  return true;
}

}  // namespace quarlo
