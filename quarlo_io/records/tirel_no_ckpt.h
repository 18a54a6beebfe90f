// Clock-offset exchange: how far a daemon's clock is from ours, measured
// with one request and one answer in the manner of NTP.
//
// The client stamps the request as it leaves, the daemon stamps its arrival
// and the answer's departure, and the client stamps the answer's arrival.
// Request and answer are one message each: the four times as 64-bit
// integers of the stream, in the order of the fields below. The daemon
// answers command DC_TIME_OFFSET with time_offset_receive_tirel_stub.
#pragma once

#include <cstdint>

namespace quarlo {

class Stream;

// Times in seconds since the epoch; 0 means not stamped.
struct TimeOffsetPacket {
  int64_t local_departure = 0;   // the client sent the request
  int64_t remote_arrival = 0;    // the daemon received it
  int64_t remote_departure = 0;  // the daemon sent the answer
  int64_t local_arrival = 0;     // the client received the answer

  // A request leaving now.
  static TimeOffsetPacket leaving_now();
};

// The client's exchange: sends request, reads answer and stamps its arrival.
bool time_offset_send_tirel(Stream& stream, const TimeOffsetPacket& request,
                            TimeOffsetPacket& answer);
// The daemon's handler: 1 answered (or a request without departure time
// ignored), 0 when the exchange failed.
int time_offset_receive_tirel_stub(int command, Stream* stream);
// The daemon's clock minus ours, in seconds. On a failed check offset is 0.
bool time_offset_query(Stream& stream, int& offset);
// The interval that holds the true offset, given the time the round trip
// took outside the daemon. On a failed check both ends are 0.
bool time_offset_query_range(Stream& stream, int& min_offset, int& max_offset);
// Whether answer is a complete answer to request.
bool time_offset_check(const TimeOffsetPacket& request, const TimeOffsetPacket& answer);

}  // namespace quarlo
