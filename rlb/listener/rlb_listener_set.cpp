/*
 * Turns the configured address list into listeners and fans registration out to them. Configure
 * decides which listeners exist, RegisterAll starts them, and ContactString collects the contacts
 * they have obtained. Listeners are matched by the exact text of their address, so an unchanged
 * entry keeps its connection and id across a reconfiguration.
 */
#include "rlb/listener/rlb_listener_set.h"

#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// Whether the broker at address is this daemon itself.
bool points_to_myself(const char* address) {
  // An address that cannot be located counts as not this daemon, so it still gets a listener.
  Daemon broker(DT_COLLECTOR, address);
  const char* located = broker.address();
  DaemonCore* core = DaemonCore::current();
  const char* own = core ? core->publicCommandAddress() : nullptr;
  if (located && own && Sinful(own).pointsToSameDaemon(Sinful(located))) return true;
  dprintf(D_FULLDEBUG, "RLBListener: good: RLB address %s does not point to my address %s\n",
          located ? located : "null", own ? own : "null");
  return false;
}

}  // namespace

classy_counted_ptr<RLBListener> RLBListenerSet::findListener(const char* broker_address) const {
  if (!broker_address) return {};
  for (const classy_counted_ptr<RLBListener>& listener : m_listeners) {
    if (listener->brokerAddress() == broker_address) return listener;
  }
  return {};
}

void RLBListenerSet::Configure(const char* addresses) {
  // Holds a reference to each surviving listener while m_listeners is cleared; without it they
  // would be destroyed and lose their connections.
  std::vector<classy_counted_ptr<RLBListener>> chosen;
  StringList list(addresses, " ,");
  list.rewind();
  while (const char* address = list.next()) {
    classy_counted_ptr<RLBListener> listener = findListener(address);
    if (!listener) {
      if (points_to_myself(address)) {
        dprintf(D_ALWAYS, "RLBListener: skipping RLB Server %s because it points to myself.\n",
                address);
        continue;
      }
      listener = classy_counted_ptr<RLBListener>(new RLBListener(address));
    }
    chosen.push_back(listener);
  }
  m_listeners.clear();
  for (const classy_counted_ptr<RLBListener>& listener : chosen) {
    // For a new list "A B A" the loop above makes two listeners for A, as it searches only the old
    // set. The second is dropped here, before it was configured or connected.
    if (findListener(listener->brokerAddress().c_str())) continue;
    m_listeners.push_back(listener);
    listener->configure();
  }
}

bool RLBListenerSet::RegisterAll(bool blocking) {
  bool all = true;
  for (const classy_counted_ptr<RLBListener>& listener : m_listeners) {
    // A non-blocking false may just mean that a connect has started, so only blocking calls count
    // it. One failure does not stop the others, and an empty set gives true.
    if (!listener->registerWithServer(blocking) && blocking) all = false;
  }
  return all;
}

void RLBListenerSet::ContactString(std::string& text) {
  for (const classy_counted_ptr<RLBListener>& listener : m_listeners) {
    // Skips listeners that never registered. One that lost its connection still contributes its
    // last contact.
    if (listener->ownContact().empty()) continue;
    if (!text.empty()) text += ' ';
    text += listener->ownContact();
  }
}

}  // namespace quarlo
