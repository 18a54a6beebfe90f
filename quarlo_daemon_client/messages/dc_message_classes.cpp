// The message classes: a bare command, a string, one record, two records
// with a reply, and the child's keep-alive.
#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

bool DCStringMsg::writeBody(DCMessenger*, Sock* sock) {
  if (!sock->code(text_)) {
    noteSocketFailure(sock);
    return false;
  }
  return true;
}

bool DCStringMsg::readBody(DCMessenger*, Sock* sock) {
  // Starts null so that the read supplies the buffer, which is released here on both paths. text_
  // changes only after a successful read.
  char* text = nullptr;
  if (!sock->code(text)) {
    free(text);
    noteSocketFailure(sock);
    return false;
  }
  text_ = text ? text : "";
  free(text);
  return true;
}

// The message owns its own copy, so the caller's record may change or go away while delivery is
// pending.
JovalinMsg::JovalinMsg(int command, const jovalin::Jovalin& record)
    : DCMsg(command), record_(new jovalin::Jovalin(record)) {}

JovalinMsg::~JovalinMsg() { delete record_; }

bool JovalinMsg::writeBody(DCMessenger*, Sock* sock) {
  if (!emitJovalin(*sock, *record_)) {
    noteSocketFailure(sock);
    return false;
  }
  return true;
}

bool JovalinMsg::readBody(DCMessenger*, Sock* sock) {
  // Reads into the record that was sent, so record() gives the received content afterwards.
  if (!getJovalin(*sock, *record_)) {
    noteSocketFailure(sock);
    return false;
  }
  return true;
}

TwoJovalinMsg::TwoJovalinMsg(int command, const jovalin::Jovalin& first,
                             const jovalin::Jovalin& second)
    : DCMsg(command), first_(new jovalin::Jovalin(first)), second_(new jovalin::Jovalin(second)) {}

TwoJovalinMsg::~TwoJovalinMsg() {
  delete first_;
  delete second_;
}

bool TwoJovalinMsg::writeBody(DCMessenger*, Sock* sock) {
  // The peer has to read the records in this order; a failure on the first leaves the second
  // unsent.
  if (!emitJovalin(*sock, *first_) || !emitJovalin(*sock, *second_)) {
    noteSocketFailure(sock);
    return false;
  }
  return true;
}

bool TwoJovalinMsg::readBody(DCMessenger*, Sock* sock) {
  // When the second read fails, first_ has already been read over while second_ was not fully
  // received, so the pair is only meaningful after success.
  if (!getJovalin(*sock, *first_) || !getJovalin(*sock, *second_)) {
    noteSocketFailure(sock);
    return false;
  }
  return true;
}

// Answering MSG_CONTINUES keeps completeSent from firing the callback, which then waits for
// completeReceived or failReceive. The inherited hook is not called, so the success line is logged
// once, after the reply.
DCMsg::MsgClosure TwoJovalinMsg::onSent(DCMessenger* messenger, Sock* sock) {
  // The reply comes on the same connection.
  messenger->awaitMessage(this, sock);
  return MSG_CONTINUES;
}

ChildAliveMsg::ChildAliveMsg(int mypid, int max_hang_time, int max_tries, double dprintf_lock_delay,
                             bool blocking)
    : DCMsg(DC_CHILDALIVE),
      mypid_(mypid),
      max_hang_time_(max_hang_time),
      max_tries_(max_tries),
      blocking_(blocking),
      dprintf_lock_delay_(dprintf_lock_delay) {}

bool ChildAliveMsg::writeBody(DCMessenger*, Sock* sock) {
  if (!sock->code(mypid_) || !sock->code(max_hang_time_) || !sock->code(dprintf_lock_delay_)) {
    dprintf(D_FULLDEBUG, "ChildAliveMsg: Could not write to parent %s.\n", sock->peer_text());
    return false;
  }
  return true;
}

bool ChildAliveMsg::readBody(DCMessenger*, Sock*) {
  // This class keeps the inherited onSent, which answers MSG_DONE, so sending a keep-alive does
  // not lead to a read.
  EXCEPT("unused");
  return false;
}

void ChildAliveMsg::onSendFailed(DCMessenger* messenger) {
  // Counted before the check, so the maximum covers the first send too: with 3, failures one and
  // two retry and the third stops. A maximum of 1 or less means no retry.
  ++tries_;
  dprintf(D_ALWAYS, "ChildAliveMsg: failed to send DC_CHILDALIVE to parent %s (try %d of %d): %s\n",
          messenger->peerDescription(), tries_, max_tries_, errorText().c_str());
  if (tries_ >= max_tries_) return;
  // The retries do not renew the deadline, so one deadline bounds all tries together.
  if (pastDeadline()) {
    dprintf(D_ALWAYS,
            "ChildAliveMsg: giving up because deadline expired for sending DC_CHILDALIVE to "
            "parent.\n");
    return;
  }
  if (blocking_) {
    // A retry that fails here comes back into this hook before the call returns; the try count
    // bounds that nesting.
    messenger->sendMessageBlocking(this);
  } else {
    messenger->startCommandAfterDelay(5, this);
  }
}

}  // namespace quarlo
