#include "rlb/client/rlb_request_msg.h"

#include "quarlo_daemon_client/commands/command_table.h"

namespace quarlo {

RLBRequestMsg::RLBRequestMsg(const jovalin::Jovalin& request) : JovalinMsg(RLB_REQUEST, request) {}

RLBRequestMsg::~RLBRequestMsg() = default;

DCMsg::MsgClosure RLBRequestMsg::onSent(DCMessenger* messenger, Sock* sock) {
  // The message may be released by the messenger while it waits.
  const classy_counted_ptr<DCMsg> self(this);
  messenger->awaitMessage(self, sock);
  return MSG_CONTINUES;
}

}  // namespace quarlo
