// RLBRequestMsg: a client's request to a broker (RLB_REQUEST), whose reply
// is read back into the same record on the same connection.
#pragma once

#include "quarlo_daemon_client/messages/dc_message.h"

namespace quarlo {

class RLBRequestMsg : public JovalinMsg {
 public:
  explicit RLBRequestMsg(const jovalin::Jovalin& request);
  ~RLBRequestMsg() override;
  // Waits for the reply on the connection the request went out on.
  MsgClosure onSent(DCMessenger* messenger, Sock* sock) override;
};

}  // namespace quarlo
