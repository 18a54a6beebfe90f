#include "rlb/client/rlb_waiting_clients.h"

#include "rlb/client/rlb_client.h"

namespace quarlo {

RLBWaitingClients& rlb_waiting_clients() {
  // Built before main; at exit its destructor releases every reference.
  static RLBWaitingClients table;
  return table;
}

}  // namespace quarlo
