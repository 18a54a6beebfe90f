/*
 * Queues finished packets and sends them in gathers of up to 64. gather lists the unread part of
 * the oldest packets, quarlo_writev sends them, and written turns the count sent into cursor moves
 * and removes the packets that are done, so a partly sent packet stays first. unsent_ follows the
 * same bytes, and emptied buffers go through recycle back to fresh.
 */
#include "quarlo_io/sockets/packet_queue.h"

#include <algorithm>

#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

void PacketQueue::push(std::unique_ptr<Buf> packet) {
  packet->set_next(nullptr);
  // Counted before the move, which leaves packet null.
  unsent_ += packet->num_untouched();
  packets_.push_back(std::move(packet));
}

std::unique_ptr<Buf> PacketQueue::fresh(void* owner) {
  if (spares_.empty()) {
    if (packet_capacity_ == kSparePacketCapacity) {
      if (std::unique_ptr<Buf> kept = take_spare_packet(owner)) return kept;
    }
    return std::make_unique<Buf>(packet_capacity_, owner);
  }
  std::unique_ptr<Buf> buf = std::move(spares_.back());
  spares_.pop_back();
  return buf;
}

void PacketQueue::recycle(std::unique_ptr<Buf> packet) {
  // A packet that grew far past the usual size gives its storage back.
  if (static_cast<int>(spares_.size()) >= kMostSpares ||
      packet->capacity() > 2 * packet_capacity_) {
    // Returning destroys the packet, as the parameter owns it. With a packet capacity of 4096, an
    // area of 8192 can still be kept and one of 8193 cannot.
    return;
  }
  packet->reset();
  spares_.push_back(std::move(packet));
}

int PacketQueue::gather(iovec* parts) {
  int count = 0;
  for (const auto& packet : packets_) {
    if (count == kMostParts) break;
    parts[count].iov_base = const_cast<char*>(packet->area()) + packet->cursor();
    parts[count].iov_len = static_cast<size_t>(packet->num_untouched());
    ++count;
  }
  return count;
}

void PacketQueue::written(int64_t n) {
  unsent_ -= n;
  // With packets of 100 and 50 bytes queued and 120 sent, the first is recycled and the second
  // stays with its cursor at 20.
  while (n > 0 && !packets_.empty()) {
    Buf& oldest = *packets_.front();
    const int step = static_cast<int>(std::min<int64_t>(n, oldest.num_untouched()));
    oldest.consume(step);
    n -= step;
    if (!oldest.consumed()) break;
    std::unique_ptr<Buf> done = std::move(packets_.front());
    packets_.pop_front();
    recycle(std::move(done));
  }
}

int PacketQueue::write_all(const char* peer_text, int fd, int timeout) {
  iovec parts[kMostParts];
  while (!packets_.empty()) {
    const int count = gather(parts);
    const int need = static_cast<int>(parts[0].iov_len);
    const int sent = quarlo_writev(peer_text, fd, parts, count, need, timeout, false);
    if (sent < 0) {
      static RepeatedLine queue_write_failed{1000, kPeerLineBurst};
      dprintf_repeated(queue_write_failed, D_ALWAYS, "Buf::write(): quarlo_write() failed\n");
      drop();
      return -1;
    }
    written(sent);
  }
  return 1;
}

int PacketQueue::write_some(const char* peer_text, int fd) {
  if (packets_.empty()) return 1;
  iovec parts[kMostParts];
  const int count = gather(parts);
  const int sent = quarlo_writev(peer_text, fd, parts, count, 1, 0, true);
  if (sent < 0) {
    static RepeatedLine queue_write_failed{1000, kPeerLineBurst};
    dprintf_repeated(queue_write_failed, D_ALWAYS, "Buf::write(): quarlo_write() failed\n");
    drop();
    return -1;
  }
  written(sent);
  // With more than 64 packets queued the answer is 0 even when the whole gather went, so the
  // caller has to come back.
  return packets_.empty() ? 1 : 0;
}

void PacketQueue::drop() {
  packets_.clear();
  unsent_ = 0;
}

}  // namespace quarlo
