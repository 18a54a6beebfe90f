// Finished TCP packets on their way to the wire.
//
// Packets wait here, oldest first, and go out together in one gather call:
// a message of many packets costs a few system calls, not one or more per
// packet. The first packet may be partly written; its cursor marks where the
// wire stopped, so a non-blocking socket goes on from there later. Emptied
// buffers of a packet's size are kept for the next packets until
// release_spares, so that a long message reuses a handful of buffers;
// release_spares hands them to the process's store (spare_packets.h), from
// which the next long message takes its buffers first.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "quarlo_io/sockets/buffers.h"
#include "quarlo_io/sockets/spare_packets.h"
#include "quarlo_platform/sockets/socket_calls.h"

namespace quarlo {

class PacketQueue {
 public:
  explicit PacketQueue(int packet_capacity) : packet_capacity_(packet_capacity) {}

  bool empty() const { return packets_.empty(); }
  int packet_count() const { return static_cast<int>(packets_.size()); }
  // Bytes queued and not yet written.
  int64_t unsent_bytes() const { return unsent_; }

  // Takes a finished packet (header and body, cursor at 0).
  void push(std::unique_ptr<Buf> packet);
  // An empty buffer of at least the packet capacity: a spare, else a new one.
  std::unique_ptr<Buf> fresh(void* owner);

  // Writes every queued packet, blocking; each gather call must finish at
  // least the oldest packet within timeout seconds (0: no limit), as a
  // write of that packet alone would. 1 when all went, -1 on failure (the
  // queue is dropped then).
  int write_all(const char* peer_text, int fd, int timeout);
  // One non-blocking attempt: 1 all went, 0 some remain, -1 failure (dropped).
  int write_some(const char* peer_text, int fd);

  void drop();
  void release_spares() { keep_spare_packets(spares_); }

 private:
  // iovecs for the oldest packets, up to kMostParts; their count.
  int gather(iovec* parts);
  // Moves the write position n bytes on, recycling packets that went whole.
  void written(int64_t n);
  void recycle(std::unique_ptr<Buf> packet);

  static constexpr int kMostParts = 64;
  static constexpr int kMostSpares = 64;
  std::deque<std::unique_ptr<Buf>> packets_;
  std::vector<std::unique_ptr<Buf>> spares_;
  int64_t unsent_ = 0;
  int packet_capacity_;
};

}  // namespace quarlo
