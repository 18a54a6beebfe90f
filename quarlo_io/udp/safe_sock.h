// SafeSock: the UDP socket. Each message of the typed stream travels as one
// or more datagrams in the formats of safe_msg.h.
//
// Writing appends to an outgoing message that end_of_message sends to the
// peer. Reading waits for datagrams, puts long messages together in seven
// hash buckets by message id, and serves values from the message that is
// complete. There is no connection: connect fixes the peer address and the
// fragment size (UDP_LOOPBACK_FRAGMENT_SIZE for a loopback peer, else
// UDP_NETWORK_FRAGMENT_SIZE). Every received datagram makes its sender the
// peer, so a daemon's command socket answers whoever spoke last.
//
// The MAC key id and the encryption key id of the socket's session travel
// in the security header of every message; set_mac_key checks the MAC of
// the message waiting. An incomplete long message is dropped when a fragment
// of another message in its bucket arrives more than long_msg_timeout
// seconds after its own last one.
//
// Process-wide: the outgoing message id, made from the secure random source
// by the first socket, whose number part grows with every message sent; and
// the receive statistics. Both belong to the thread that runs the sockets.
#pragma once

#include <cstdint>
#include <memory>

#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/udp/safe_msg.h"

namespace quarlo {

class DigestMac;

class SafeSock : public Sock {
 public:
  static constexpr int kBuckets = 7;
  // Bounds on the messages under reassembly, per socket: past either, the
  // oldest are dropped. Honest senders have a few messages in flight at a
  // time, each far below the byte bound.
  static constexpr int kMaxPartialMessages = 2048;
  static constexpr int64_t kMaxPartialBytes = 64LL * 1024 * 1024;

  SafeSock();
  // A second object on the same socket: a duplicate of the handle, with the
  // rest taken over through the serialized text.
  SafeSock(const SafeSock& orig);
  SafeSock& operator=(const SafeSock&) = delete;
  ~SafeSock() override;

  // ---- operations of Stream ------------------------------------------------
  // n, or -1 (the cipher failed, or a packet could not be made).
  int emit_bytes(const void* data, int n) override;
  // n; 0 when no message came in time; -1 when the message holds fewer
  // than n bytes or they cannot be decrypted.
  int get_bytes(void* destination, int n) override;
  int borrow_string(char*& s, int delimiter) override;
  int peek_byte(char& c) override;
  int end_of_message() override;
  bool message_consumed() override;
  const char* my_ip_str() override;
  stream_type type() const override { return safe_sock; }
  Stream* duplicate() override;
  char* serialize() override;
  // Always null: the text ends with the UDP part.
  const char* restore_serialized(const char* text) override;
  int64_t bytes_left_in_message() override;

  // ---- operations of Sock ----------------------------------------------------
  // handle_incomming_packet.
  int pull_packet() override;
  // pull_packet without waiting: the same results, or -1 when no datagram
  // is waiting (or the receive failed).
  int pull_waiting_packet();
  // Fixes the peer (binding the socket when needed): 1, or 0 on failure.
  int connect(const char* host, int port, bool non_blocking, ErrorStack* errors) override;
  bool msgReady() override { return msg_ready; }
  // The key ids of the current message, waiting for one first; null when
  // none comes or it has none.
  const char* incoming_mac_key_id() override;
  const char* incoming_encryption_key_id();
  int connect_via_broker(const char* broker_contact, const char* host, int port, bool non_blocking,
                         ErrorStack* errors) override;
  void cancel_broker_connect() override {}
  int connect_shared_port_local(const char* shared_port_id, const char* host,
                                bool non_blocking) override;
  void set_target_shared_port_id(const char* id) override;
  bool send_shared_port_id() override { return true; }
  bool apply_mac_key(int mode, CryptKey* key, const char* key_id) override;
  bool apply_crypto_key_id(const char* key_id) override;

  // ---- UDP ---------------------------------------------------------------------
  // Receives one datagram: 1 when a message became ready, else 0.
  int handle_incomming_packet();
  // Installs (or with null removes) the MAC key and checks the waiting
  // message with it; sets the outgoing MAC key id. False when the check
  // failed or out_msg already holds bytes.
  bool set_mac_key(const CryptKey* key, const char* key_id);
  // The host offers no queue depth.
  int udp_queue_depth() const { return 0; }
  void get_udp_stats(int& begun, int& whole, int& dropped, int& average_sent, int& average_whole,
                     int& average_dropped) const;
  static void reset_udp_stats();
  // The process-wide id of the next message sent.
  static UdpMessageId outgoing_message_id();
  int special_state() const { return special_state_value; }
  int fragment_mtu() const { return out_msg.mtu(); }

 private:
  // Waits for a message until one is ready: 1 ready, 0 none came in time,
  // -1 the receive failed.
  int wait_for_message();
  // 1 ready, 0 not, -1 the receive itself failed, kWouldBlock when flags
  // hold MSG_DONTWAIT and no datagram is waiting.
  static constexpr int kWouldBlock = -2;
  int receive_datagram(int flags = 0);
  int bucket_of(const UdpMessageId& id) const;
  void unlink(_longMsg* message);
  void drop_timed_out(_longMsg* message, time_t now);
  // Drops every incomplete message whose first fragment is too old.
  void drop_expired(time_t now);
  // Drops the oldest incomplete messages until the rest are within the
  // bounds; keep is never dropped unless it alone is over them.
  void keep_partial_messages_bounded(const _longMsg* keep);
  // Closes the message being read (the decode side of end_of_message).
  bool close_incoming_message();
  bool ready_message_consumed() const;

  // The process-wide id and statistics.
  static UdpMessageId& message_id_slot();
  static void count_begun();
  static void count_whole(int64_t size);
  static void count_dropped(int64_t size);

  int special_state_value = 0;
  _quarloOutMsg out_msg;
  _longMsg* in_msgs[kBuckets] = {};
  std::unique_ptr<UdpPacket> short_msg;
  bool msg_ready = false;
  _longMsg* long_msg = nullptr;
  std::unique_ptr<DigestMac> mac_checker;
  int long_msg_timeout = 10;
  // Drops for the bounds since the last line that reported them.
  time_t last_drop_line = 0;
  int dropped_since_line = 0;
  int network_fragment_size = -1;
  int loopback_fragment_size = -1;
};

}  // namespace quarlo
