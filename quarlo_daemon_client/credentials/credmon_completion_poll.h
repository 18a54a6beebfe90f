// The wait of a credential store request for the credential monitor: the
// store handler keeps a copy of the request's connection and answers from a
// timer once the monitor's completion file exists, or with 10 when it has
// not appeared after CREDD_POLLING_TIMEOUT further checks one second apart.
#pragma once

#include <string>

#include "jovalin/expressions/jovalin.h"

namespace quarlo {

class ReliSock;

// One waiting request; the timer owns it from its registration on.
struct CredmonPollRecord {
  CredmonPollRecord();
  CredmonPollRecord(const CredmonPollRecord&) = delete;
  CredmonPollRecord& operator=(const CredmonPollRecord&) = delete;
  ~CredmonPollRecord();

  jovalin::Jovalin return_record;
  std::string completion_file;
  int retries_left = 0;
  ReliSock* connection = nullptr;  // owned
};

// The most requests that wait at once. Each holds its connection, and so a
// descriptor, for up to CREDD_POLLING_TIMEOUT seconds, outside the
// registered sockets the descriptor safety limit counts: a client that
// sends stores faster than the monitor answers must not take the
// descriptors the daemon accepts with.
constexpr int kMostCredmonWaits = 64;
// The records alive now.
int credmon_waits_in_progress();

// The name of the timer that checks for the completion file.
constexpr const char* kCredmonPollTimerName = "Poll for existence of .cc file";

// Registers the first check of record (0 seconds) with the daemon core and
// attaches the record to it; false (the record stays the caller's) without
// a daemon core or when the timer cannot be registered.
bool start_credmon_completion_poll(CredmonPollRecord* record);

// The timer handler: answers the waiting client when the file exists or the
// retries are used up, else checks again in one second. Without a daemon
// core, or without a record attached, it does nothing.
void poll_credmon_completion();

}  // namespace quarlo
