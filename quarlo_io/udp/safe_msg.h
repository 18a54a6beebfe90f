// UDP messages: datagrams, outgoing messages cut into fragments, and long
// messages put back together.
//
// A message that fits in one datagram travels bare. A longer one is cut into
// fragments, each with a 25-byte header (all numbers big-endian):
//   0   8  "MaGic6.0"
//   8   1  1 in the last fragment, else 0
//   9   2  sequence number, from 0
//   11  2  length of the data after the header
//   13  4  message id: address part
//   17  2  message id: process part
//   19  4  message id: time part
//   23  2  message id: number part
// A datagram without the magic is a whole (short) message.
//
// When a key id is set, the data of the first datagram (fragment 0 or the
// short message) begins with a security header:
//   "CRAP", flags (2; 1 MAC key id and MAC follow, 2 encryption key id
//   follows), MAC key id length m (2, signed), encryption key id length e
//   (2, signed), the MAC key id, the 16-byte MAC, the encryption key id.
// The MAC covers the whole payload of the message, all fragments together.
//
// Everything read here comes from an untrusted peer: every length is checked
// against the bytes that arrived before anything is copied, and a datagram
// that does not add up is dropped whole.
#pragma once

#include <cstdint>
#include <ctime>

namespace quarlo {

class DigestMac;
class quarlo_sockaddr;

// The id shared by the fragments of one message.
struct UdpMessageId {
  uint32_t address_part = 0;
  int process_part = 0;  // 16 bits on the wire
  uint32_t time_part = 0;
  int number_part = 0;  // 16 bits on the wire
};

// Ids as they arrive: only the bits that travel take part.
bool same_message_id(const UdpMessageId& a, const UdpMessageId& b);

namespace udp_wire {
constexpr char kMagic[] = "MaGic6.0";
constexpr int kMagicSize = 8;
constexpr int kHeaderSize = 25;
// The area that holds one datagram; a larger datagram is never read.
constexpr int kDatagramArea = 60000;
constexpr char kSecurityTag[] = "CRAP";
constexpr int kSecurityFixedSize = 10;
constexpr int kMacSize = 16;
constexpr int kDefaultMtu = 1000;
constexpr int kSmallestMtu = 26;
constexpr int kLargestMtu = 59974;

inline void put16(unsigned char* at, uint32_t value) {
  at[0] = static_cast<unsigned char>(value >> 8);
  at[1] = static_cast<unsigned char>(value);
}
inline void put32(unsigned char* at, uint32_t value) {
  put16(at, value >> 16);
  put16(at + 2, value);
}
inline uint32_t get16(const unsigned char* at) { return (uint32_t{at[0]} << 8) | at[1]; }
inline uint32_t get32(const unsigned char* at) { return (get16(at) << 16) | get16(at + 2); }
}  // namespace udp_wire

// One datagram: the packet being filled for sending, or the one just
// received (which is also the short message being read).
class UdpPacket {
 public:
  UdpPacket();
  ~UdpPacket();
  UdpPacket(const UdpPacket&) = delete;
  UdpPacket& operator=(const UdpPacket&) = delete;

  // ---- sending ------------------------------------------------------------
  // Empties the data area but for the room the outgoing key ids need.
  void reset_for_send();
  bool is_empty() const;
  bool is_full() const;
  // Appends what fits of n bytes; the count taken. The first datagram of a
  // message always takes at least one payload byte, even when long key ids
  // leave no room within send_size.
  int put_max(const void* data, int n);
  // Clamped to [26, 59974]; 0 or less means 1000.
  void set_mtu(int size);
  // Only on an empty packet (fatal otherwise). Null or "" removes the id.
  // False, with nothing changed, for ids whose header would leave no room
  // for payload in the largest datagram.
  bool set_mac_key_id(const char* id);
  bool set_encryption_id(const char* id);
  // Writes the fragment header and, when an outgoing id is set, the
  // security header at the start of the data.
  void make_header(bool last, int sequence, const UdpMessageId& id, const unsigned char* mac);
  // The bytes a sendto takes: the whole datagram, or the data alone.
  const unsigned char* datagram() const { return datagram_; }
  const unsigned char* data_area() const { return datagram_ + udp_wire::kHeaderSize; }
  int length() const { return length_; }
  int security_header_size() const;
  // Moves the outgoing key ids to another packet (the next head of a
  // message).
  void hand_outgoing_ids_to(UdpPacket& other);

  // ---- receiving ----------------------------------------------------------
  // The area a datagram is received into: kDatagramArea bytes and one more
  // that tells a datagram too long for it.
  unsigned char* receive_area() { return datagram_; }
  // Forgets the received message and its key ids.
  void reset_for_receive();
  // 1 a short message, 0 a fragment (its fields in the out-parameters,
  // data pointing at its payload), -1 a datagram that does not add up.
  int parse_header(int datagram_size, bool& last, int& sequence, int& length, UdpMessageId& id,
                   const unsigned char*& data);
  int get_n(void* destination, int n);
  // The run up to and including the delimiter, in place; its length or -1.
  int getPtr(char*& ptr, char delimiter);
  int peek_byte(char& c) const;
  bool consumed() const { return index_ == length_; }
  int64_t bytes_left() const { return length_ - index_; }
  bool verify_mac(DigestMac* digest);
  void start_reading() { index_ = 0; }

  const char* incoming_mac_key_id() const { return incoming_mac_key_id_; }
  const char* incoming_encryption_id() const { return incoming_enc_key_id_; }
  const unsigned char* incoming_mac() const { return incoming_mac_; }

  UdpPacket* next = nullptr;

 private:
  // False when the header does not fit in the bytes left (the datagram is
  // then dropped).
  bool parse_security_header(bool may_carry_header);
  bool replace_outgoing_id(char*& field, int& length, const char* id, int extra);

  int length_ = 0;
  unsigned char* cur_ = nullptr;
  int index_ = 0;
  int send_size_ = udp_wire::kDefaultMtu;
  int desired_size_ = udp_wire::kDefaultMtu;
  int mac_key_id_len_ = 0;
  int enc_key_id_len_ = 0;
  char* incoming_mac_key_id_ = nullptr;
  char* outgoing_mac_key_id_ = nullptr;
  char* incoming_enc_key_id_ = nullptr;
  char* outgoing_enc_key_id_ = nullptr;
  bool verified_ = true;
  unsigned char* incoming_mac_ = nullptr;
  unsigned char datagram_[udp_wire::kDatagramArea + 1];
};

// An outgoing message: a chain of packets.
class _quarloOutMsg {
 public:
  _quarloOutMsg();
  ~_quarloOutMsg();
  _quarloOutMsg(const _quarloOutMsg&) = delete;
  _quarloOutMsg& operator=(const _quarloOutMsg&) = delete;

  void set_mtu(int size);
  int mtu() const { return mtu_; }
  // n, or -1 when a packet could not be made.
  int putn(const void* data, int n);
  // Only while the message is one empty packet.
  bool set_mac_key_id(const char* id);
  bool set_encryption_id(const char* id);
  // Sends the message to destination over the socket; the bytes handed to
  // sendto, 0 for an empty message, -1 when a send fell short (the message
  // is then cleared).
  int sendMsg(int socket, const quarlo_sockaddr& destination, const UdpMessageId& id,
              const unsigned char* mac);
  void clear();
  int average_size() const { return average_size_; }
  const UdpPacket* head() const { return head_; }

 private:
  // Deletes every packet but the last, which becomes the empty head and
  // keeps the message's key ids.
  void keep_last_packet();

  UdpPacket* head_;
  UdpPacket* last_;
  int packets_ = 1;
  int64_t messages_sent_ = 0;
  int average_size_ = 0;
  int mtu_ = udp_wire::kDefaultMtu;
};

// One page of a long message's fragment table: page k holds sequence numbers
// 41k to 41k + 40, entry i sequence 41k + i.
struct DirPage {
  static constexpr int kEntries = 41;
  struct Entry {
    int length = 0;
    unsigned char* data = nullptr;  // owned; null while not received
  };
  DirPage(DirPage* previous_page, int page_number) : previous(previous_page), number(page_number) {}
  ~DirPage();
  DirPage(const DirPage&) = delete;
  DirPage& operator=(const DirPage&) = delete;

  DirPage* previous;
  int number;
  Entry entries[kEntries];
  DirPage* next = nullptr;
};

// A long message under reassembly, and then being read. Complete means every
// sequence number from 0 to the one flagged last is stored.
class _longMsg {
 public:
  _longMsg(const UdpMessageId& id, bool last, int sequence, int length, const unsigned char* data,
           const char* mac_key_id, const unsigned char* mac, const char* enc_key_id,
           _longMsg* previous);
  ~_longMsg();
  _longMsg(const _longMsg&) = delete;
  _longMsg& operator=(const _longMsg&) = delete;

  // Replaces the key ids and MAC (fragment 0 arriving after another one).
  void set_keys(const char* mac_key_id, const unsigned char* mac, const char* enc_key_id);
  // True when the message became complete with this fragment.
  bool addPacket(bool last, int sequence, int length, const unsigned char* data);

  int get_n(void* destination, int n);
  int getPtr(char*& ptr, char delimiter);
  int peek_byte(char& c) const;
  bool consumed() const { return total_length_ != 0 && passed_ == total_length_; }
  int64_t bytes_left() const { return total_length_ - passed_; }
  bool verify_mac(DigestMac* digest);
  void dump() const;

  const UdpMessageId& message_id() const { return id_; }
  time_t last_arrival() const { return last_time_; }
  // When its first fragment came: a message expires counted from here, so
  // that resending fragments never keeps it alive.
  time_t first_arrival() const { return first_time_; }
  // Every fragment from 0 to the last one is stored.
  bool complete() const { return last_known_ && received_ == last_no_ + 1; }
  // The memory it holds: fragments, pages and itself.
  int64_t held_bytes() const {
    return total_length_ + pages_ * static_cast<int64_t>(sizeof(DirPage)) +
           static_cast<int64_t>(sizeof(_longMsg));
  }
  int64_t total_length() const { return total_length_; }
  int received_count() const { return received_; }
  const char* incoming_mac_key_id() const { return mac_key_id_; }
  const char* incoming_encryption_id() const { return enc_key_id_; }
  // Whether the fragment with this sequence number is stored.
  bool holds(int sequence) const;

  // The chain of one hash bucket of the socket.
  _longMsg* prev_msg_;
  _longMsg* next_msg_ = nullptr;

 private:
  // The page of a sequence number, walking from the current page. A missing
  // one is made, in its place in the chain, when create is set: pages exist
  // only where fragments arrived (a complete message has them all). Null
  // when there is none or one cannot be made.
  DirPage* page_for(int sequence, bool create);
  // Steps past n bytes of the current entry, freeing what was read.
  void advance(int n);
  void drop_fragments_above(int sequence);

  UdpMessageId id_;
  int64_t total_length_ = 0;
  int last_no_ = 0;
  bool last_known_ = false;
  int received_ = 0;
  time_t last_time_ = 0;
  time_t first_time_ = 0;
  int pages_ = 0;
  int64_t passed_ = 0;
  DirPage* head_page_ = nullptr;
  DirPage* current_page_ = nullptr;
  int current_entry_ = 0;
  int entry_offset_ = 0;
  char* temp_block_ = nullptr;
  int64_t temp_block_size_ = 0;
  char* mac_key_id_ = nullptr;
  char* enc_key_id_ = nullptr;
  unsigned char* mac_ = nullptr;
  bool verified_ = true;
};

}  // namespace quarlo
