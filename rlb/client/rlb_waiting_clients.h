// rlb_waiting_clients: the clients of this process that wait for a
// reversed connection, by connect id. Touched only from the daemon core's
// loop; the table holds one counted reference to each client.
#pragma once

#include <map>
#include <string>

#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace quarlo {

class RLBClient;

using RLBWaitingClients = std::map<std::string, classy_counted_ptr<RLBClient>>;

// The process-wide table.
RLBWaitingClients& rlb_waiting_clients();

}  // namespace quarlo
