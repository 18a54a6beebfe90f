/*
 * Holds emptied packets in one mutex-guarded vector that serves the whole process. Taking pops the
 * packet added last and hands it to its new owner once the lock is released. Giving back resets
 * and stores the packets that fit, and sets the others aside.
 */
#include "quarlo_io/sockets/spare_packets.h"

#include <mutex>
#include <utility>

namespace quarlo {

namespace {

struct SparePackets {
  std::mutex lock;
  std::vector<std::unique_ptr<Buf>> packets;
};

// Never destroyed: sockets may give packets back during static destruction.
SparePackets& spare_packets() {
  static SparePackets* const store = new SparePackets;
  return *store;
}

}  // namespace

std::unique_ptr<Buf> take_spare_packet(void* owner) {
  std::unique_ptr<Buf> packet;
  {
    SparePackets& store = spare_packets();
    const std::lock_guard<std::mutex> guard(store.lock);
    // The caller must be ready for null and get a packet elsewhere.
    if (store.packets.empty()) return nullptr;
    packet = std::move(store.packets.back());
    store.packets.pop_back();
  }
  packet->set_owner(owner);
  return packet;
}

void keep_spare_packets(std::vector<std::unique_ptr<Buf>>& packets) {
  std::vector<std::unique_ptr<Buf>> surplus;
  {
    SparePackets& store = spare_packets();
    const std::lock_guard<std::mutex> guard(store.lock);
    for (auto& packet : packets) {
      const int capacity = packet->capacity();
      // Capacities from 4096 to 4128 bytes qualify; a packet of 4129 bytes, or a 257th packet,
      // goes to the surplus.
      if (capacity >= kSparePacketCapacity && capacity <= kSparePacketCapacity + kSealedExtra &&
          store.packets.size() < kMostSparePackets) {
        packet->reset();
        store.packets.push_back(std::move(packet));
      } else {
        surplus.push_back(std::move(packet));
      }
    }
  }
  packets.clear();
  // The surplus is freed outside the lock.
}

}  // namespace quarlo
