// Emptied send packets, kept for any socket of the process.
//
// A socket reuses its own emptied packets while a message goes out and
// hands them here when the message ends, so that an idle socket holds none.
// The next long message of any socket takes them back instead of asking
// the heap again: by then the heap has usually given the previous
// message's packets back to the system, and new ones cost fresh pages.
// At most kMostSparePackets are kept (1 MiB); any thread may take and give.
#pragma once

#include <memory>
#include <vector>

#include "quarlo_io/sockets/buffers.h"

namespace quarlo {

// The packet size kept: a full TCP packet, or one sealed with AES-GCM (its
// IV and tag make it up to kSealedExtra bytes longer).
constexpr int kSparePacketCapacity = 4096;
constexpr int kSealedExtra = 32;
constexpr size_t kMostSparePackets = 256;

// An empty kept packet of kSparePacketCapacity to kSparePacketCapacity +
// kSealedExtra bytes, now owner's; null when none is kept.
std::unique_ptr<Buf> take_spare_packet(void* owner);

// Takes every buffer of packets (which ends empty): the emptied ones of the
// kept sizes are kept while there is room, the rest freed.
void keep_spare_packets(std::vector<std::unique_ptr<Buf>>& packets);

}  // namespace quarlo
