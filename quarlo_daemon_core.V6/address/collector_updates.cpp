// The daemon's collectors: the list made from the configuration at every
// reconfiguration, the updates of the daemon's records sent to them, and
// the start time those updates carry.
#include <cstdint>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/daemon_list.h"
#include "quarlo_daemon_client/collectors/dc_collector.h"
#include "quarlo_daemon_core.V6/address/own_address.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

void OwnAddress::configure() {
  // The sequence numbers of the records carry on across the new list.
  AdSequenceTable* sequences = collectors_ ? collectors_->releaseAdSequences() : nullptr;
  collectors_ = CollectorList::fromConfig(nullptr, sequences);
}

int OwnAddress::updateCollectors(int command, jovalin::Jovalin* ad1, jovalin::Jovalin* ad2,
                                 bool nonblocking, UpdateTokenRequester* requester,
                                 const std::string& identity, const std::string& authz_name) {
  if (!ad1) EXCEPT("Assertion ERROR on (%s)", "ad1");
  if (!collectors_) EXCEPT("Assertion ERROR on (%s)", "m_collector_list");
  checkShutdownExpressions(*ad1);
  return collectors_->sendUpdateToAll(command, ad1, ad2, nonblocking, requester, identity,
                                      authz_name);
}

bool OwnAddress::collectorStartTime(int64_t& out) const {
  if (!collectors_ || collectors_->isEmpty()) return false;
  const auto* first = dynamic_cast<const DCCollector*>(collectors_->daemonAt(0));
  if (!first) return false;
  out = first->startTime();
  return true;
}

}  // namespace quarlo
