// _quarloOutMsg: an outgoing UDP message, cut into packets as it is written
// and sent as fragments (or one bare datagram) when it ends.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "quarlo_io/udp/safe_msg.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

using namespace udp_wire;

// Sequence numbers are 16 bits on the wire.
constexpr int kMostFragments = 65536;

UdpPacket* new_packet() { return new (std::nothrow) UdpPacket(); }

void log_send(int socket, int bytes, const quarlo_sockaddr& destination) {
  if (!dprintf_category_enabled(D_NETWORK)) return;
  quarlo_sockaddr local;
  sockaddr_getsockname(socket, local);
  dprintf(D_NETWORK, "SEND [%d] %s ", bytes, local.sinful_text().c_str());
  dprintf(D_NETWORK | D_NOHEADER, "%s\n", destination.sinful_text().c_str());
}

// Sends size bytes; false when the send fell short.
bool send_all(int socket, const unsigned char* bytes, int size,
              const quarlo_sockaddr& destination) {
  const int sent =
      sockaddr_sendto(socket, reinterpret_cast<const char*>(bytes), size, 0, destination);
  if (sent != size) return false;
  log_send(socket, sent, destination);
  return true;
}

}  // namespace

_quarloOutMsg::_quarloOutMsg() : head_(new_packet()), last_(head_) {
  if (!head_) {
    dprintf(D_ALWAYS, "new Packet failed. out of memory\n");
    EXCEPT("new Packet failed. out of memory");
  }
  head_->reset_for_send();
}

_quarloOutMsg::~_quarloOutMsg() {
  while (head_) {
    UdpPacket* next = head_->next;
    delete head_;
    head_ = next;
  }
}

void _quarloOutMsg::set_mtu(int size) {
  if (size != kDefaultMtu) {
    dprintf(D_NETWORK, "_quarloOutMsg MTU changed from default to %d\n", size);
  }
  mtu_ = size;
  last_->set_mtu(size);
}

int _quarloOutMsg::putn(const void* data, int n) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  int taken = 0;
  while (taken < n) {
    // A new packet only for bytes that are still to come: a message never
    // ends in an empty fragment.
    if (last_->is_full()) {
      if (packets_ == kMostFragments) {
        dprintf(D_ALWAYS, "Error: OutMsg::putn: message exceeds %d fragments\n", kMostFragments);
        return -1;
      }
      UdpPacket* packet = new_packet();
      if (!packet) {
        dprintf(D_ALWAYS, "Error: OutMsg::putn: out of memory\n");
        return -1;
      }
      packet->set_mtu(mtu_);
      packet->reset_for_send();
      last_->next = packet;
      last_ = packet;
      ++packets_;
    }
    taken += last_->put_max(bytes + taken, n - taken);
  }
  return n;
}

bool _quarloOutMsg::set_mac_key_id(const char* id) {
  if (head_ != last_ || !head_->is_empty()) return false;
  return head_->set_mac_key_id(id);
}

bool _quarloOutMsg::set_encryption_id(const char* id) {
  if (head_ != last_ || !head_->is_empty()) return false;
  return head_->set_encryption_id(id);
}

int _quarloOutMsg::sendMsg(int socket, const quarlo_sockaddr& destination, const UdpMessageId& id,
                           const unsigned char* mac) {
  if (head_->is_empty()) return 0;

  int64_t total = 0;
  int64_t data_bytes = 0;
  if (head_ != last_) {
    int sequence = 0;
    for (UdpPacket* packet = head_; packet != last_; packet = packet->next, ++sequence) {
      packet->make_header(false, sequence, id, sequence == 0 ? mac : nullptr);
      if (!send_all(socket, packet->datagram(), kHeaderSize + packet->length(), destination)) {
        dprintf(D_ALWAYS, "sendMsg:sendto failed - errno: %d\n", errno);
        clear();
        return -1;
      }
      total += kHeaderSize + packet->length();
      data_bytes += packet->length();
    }
    last_->make_header(true, sequence, id, nullptr);
    if (!send_all(socket, last_->datagram(), kHeaderSize + last_->length(), destination)) {
      dprintf(D_ALWAYS, "SafeMsg: sending last packet failed. errno: %d\n", errno);
      clear();
      return -1;
    }
    total += kHeaderSize + last_->length();
    data_bytes += last_->length();
  } else {
    // A short message: the header is made for the security header it
    // writes into the data, but only the data goes out.
    head_->make_header(true, 0, id, mac);
    if (!send_all(socket, head_->data_area(), head_->length(), destination)) {
      dprintf(D_ALWAYS, "SafeMsg: sending small msg failed. errno: %d\n", errno);
      clear();
      return -1;
    }
    total = head_->length();
    data_bytes = head_->length();
  }

  clear();
  ++messages_sent_;
  average_size_ = static_cast<int>((data_bytes + (messages_sent_ - 1) * int64_t{average_size_}) /
                                   messages_sent_);
  return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

void _quarloOutMsg::keep_last_packet() {
  if (head_ == last_) return;
  // The key ids belong to the message stream, not to one datagram.
  head_->hand_outgoing_ids_to(*last_);
  while (head_ != last_) {
    UdpPacket* next = head_->next;
    delete head_;
    head_ = next;
  }
  last_->next = nullptr;
  packets_ = 1;
}

void _quarloOutMsg::clear() {
  keep_last_packet();
  head_->reset_for_send();
}

}  // namespace quarlo
