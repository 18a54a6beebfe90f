/*
 * Both ends of the clock-offset exchange run here. On the client, time_offset_query and
 * time_offset_query_range go through measure, which stamps a request, swaps it for an answer and
 * checks that answer before any arithmetic. On the daemon, time_offset_receive_tirel_stub reads
 * the same packet, fills in its two remote times and sends it back. Nothing is kept between calls,
 * and code_packet gives both directions the same field order.
 */
#include "quarlo_io/records/tirel_no_ckpt.h"

#include <algorithm>
#include <climits>

#include "quarlo_io/stream/stream.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

int64_t wall_seconds_now() { return quarlo_platform::wall_clock_seconds(); }

// The four fields, in the current direction; false at the first failure.
bool code_packet(Stream& stream, TimeOffsetPacket& packet) {
  return stream.code(packet.local_departure) && stream.code(packet.remote_arrival) &&
         stream.code(packet.remote_departure) && stream.code(packet.local_arrival);
}

// Runs the exchange and its check; on a failed check the caller reports
// offsets of 0.
enum class Measured { exchange_failed, check_failed, ok };

// The request is kept beside the answer because the check compares the two; answer is meaningful
// to the caller only on ok.
Measured measure(Stream& stream, TimeOffsetPacket& answer) {
  const TimeOffsetPacket request = TimeOffsetPacket::leaving_now();
  if (!time_offset_send_tirel(stream, request, answer)) return Measured::exchange_failed;
  if (!time_offset_check(request, answer)) return Measured::check_failed;
  return Measured::ok;
}

int clamp_seconds_to_int(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

}  // namespace

TimeOffsetPacket TimeOffsetPacket::leaving_now() {
  TimeOffsetPacket packet;
  packet.local_departure = wall_seconds_now();
  return packet;
}

bool time_offset_send_tirel(Stream& stream, const TimeOffsetPacket& request,
                            TimeOffsetPacket& answer) {
  stream.encode();
  // Coding goes through a non-const reference, since the same call also decodes, so the const
  // request is copied first.
  TimeOffsetPacket outgoing = request;
  if (!code_packet(stream, outgoing) || !stream.end_of_message()) {
    dprintf(D_FULLDEBUG,
            "time_offset_send_tirel() failed to send inital packet to remote daemon\n");
    return false;
  }
  stream.decode();
  if (!code_packet(stream, answer) || !stream.end_of_message()) {
    dprintf(D_FULLDEBUG,
            "time_offset_send_tirel() failed to receive response packet from remote daemon\n");
    return false;
  }
  // Stamped only once the whole answer is in, replacing whatever the daemon sent in this field.
  answer.local_arrival = wall_seconds_now();
  return true;
}

int time_offset_receive_tirel_stub(int, Stream* stream) {
  TimeOffsetPacket packet;
  stream->decode();
  if (!code_packet(*stream, packet)) {
    dprintf(D_FULLDEBUG,
            "time_offset_receive_tirel_stub() failed to receive intial packet from remote "
            "daemon\n");
    return 0;
  }
  stream->end_of_message();
  dprintf(D_FULLDEBUG, "time_offset_receive_tirel_stub() got the intial packet!\n");
  packet.remote_arrival = wall_seconds_now();
  // A departure of 0 means unstamped, so no offset could be worked out: no answer is sent, yet the
  // handler returns 1.
  if (packet.local_departure == 0) {
    dprintf(D_FULLDEBUG, "Received a time offset request but the local departure time was empty.");
    return 1;
  }
  // Taken just before the answer is coded, so time spent in the daemon falls between the two
  // remote stamps and stays out of the result.
  packet.remote_departure = wall_seconds_now();
  stream->encode();
  if (!code_packet(*stream, packet) || !stream->end_of_message()) {
    dprintf(D_FULLDEBUG,
            "time_offset_receive_tirel_stub() failed to send response packet to remote "
            "daemon\n");
    return 0;
  }
  dprintf(D_FULLDEBUG, "time_offset_receive_tirel_stub() sent back response packet!\n");
  return 1;
}

bool time_offset_check(const TimeOffsetPacket& request, const TimeOffsetPacket& answer) {
  const int fallback = 0;
  if (answer.remote_arrival == 0) {
    dprintf(D_FULLDEBUG,
            "The time offset response does not have the remote arrival time. Offset will "
            "default to %d\n",
            fallback);
    return false;
  }
  if (answer.remote_departure == 0) {
    dprintf(D_FULLDEBUG,
            "The time offset response does not have the remote departure time. Offset will "
            "default to %d\n",
            fallback);
    return false;
  }
  // The daemon returns this field as it got it, so a different value means the answer does not
  // belong to this request.
  if (answer.local_departure != request.local_departure) {
    dprintf(D_FULLDEBUG,
            "The time offset response has a different local departure timestamp. Offset will "
            "default to %d\n",
            fallback);
    return false;
  }
  return true;
}

// Averages the clock difference seen on each leg, which cancels equal travel times. With departure
// 100, remote arrival 106, remote departure 107 and local arrival 103, out is 6, back is 4 and
// offset is 5. A failed exchange leaves offset untouched.
bool time_offset_query(Stream& stream, int& offset) {
  TimeOffsetPacket answer;
  const Measured measured = measure(stream, answer);
  if (measured == Measured::exchange_failed) return false;
  if (measured == Measured::check_failed) {
    offset = 0;
    return false;
  }
  // The daemon's times come from the wire: the arithmetic is wide enough for
  // any of them.
  const __int128 out = static_cast<__int128>(answer.remote_arrival) - answer.local_departure;
  const __int128 back = static_cast<__int128>(answer.remote_departure) - answer.local_arrival;
  const __int128 sum_half = (out + back) / 2;
  // Saturates at the ends of int instead of wrapping when the half sum does not fit.
  offset = sum_half > INT_MAX ? INT_MAX : sum_half < INT_MIN ? INT_MIN : static_cast<int>(sum_half);
  return true;
}

bool time_offset_query_range(Stream& stream, int& min_offset, int& max_offset) {
  TimeOffsetPacket answer;
  const Measured measured = measure(stream, answer);
  if (measured == Measured::exchange_failed) return false;
  if (measured == Measured::check_failed) {
    min_offset = max_offset = 0;
    return false;
  }
  // The two differences as 32-bit values; their sum and difference in 64
  // bits, where they cannot overflow.
  const int64_t d1 =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(answer.remote_departure) -
                                                 static_cast<uint64_t>(answer.local_arrival)));
  const int64_t d2 =
      static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(answer.remote_arrival) -
                                                 static_cast<uint64_t>(answer.local_departure)));
  // With the times 100, 106, 107 and 103, d1 is 4 and d2 is 6, so offset is 5, half is 1 and the
  // interval is 4 to 6.
  const int64_t offset = (d1 + d2) / 2;
  const int64_t half = (d2 - d1) / 2;
  min_offset = clamp_seconds_to_int(offset - half);
  max_offset = clamp_seconds_to_int(offset + half);
  return true;
}

}  // namespace quarlo
