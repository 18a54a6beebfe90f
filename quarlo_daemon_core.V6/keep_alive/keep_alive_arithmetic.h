// The numbers of the keep-alive between a child daemon and its parent, apart
// from the timers and messages that use them.
#pragma once

namespace quarlo {

// The hang time a child announces: the configured one plus the jitter,
// summed in 64 bits and held to the largest int32, so a timeout near the
// limit does not wrap.
int keep_alive_announced_hang_time(int configured, int jitter);

// The period of the keep-alive timer: a third of the announced hang time
// less 30 seconds, at least 1.
int keep_alive_send_period(int max_hang_time);

// Time-out and deadline of one keep-alive message: a third of the send
// period, at least 60 seconds.
int keep_alive_message_timeout(int send_period);

}  // namespace quarlo
