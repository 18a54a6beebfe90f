// UdpPacket: one datagram, its fragment header and its security header.
#include <cstdlib>
#include <cstring>

#include "quarlo_io/udp/safe_msg.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

using namespace udp_wire;

[[noreturn]] void safe_msg_assertion_failed(const char* condition) {
  EXCEPT("Assertion ERROR on (%s)", condition);
}

// The largest security header: one payload byte must still fit in the
// largest datagram.
constexpr int kLargestSecurityHeader = kLargestMtu - kHeaderSize - 1;
// Key id lengths travel as signed 16-bit numbers.
constexpr size_t kLongestKeyId = 32767;

// Fixed part, plus MAC key id and MAC, plus encryption key id: ids of 4 and 3 bytes give 10 + 4 +
// 16 + 3 = 33. Without ids there is no header, hence 0; -1 means more than 59948 bytes, which
// would leave no payload byte in the largest datagram.
int header_size_for(const char* mac_id, size_t mac_length, const char* enc_id, size_t enc_length) {
  if (!mac_id && !enc_id) return 0;
  size_t size = kSecurityFixedSize;
  if (mac_id) size += mac_length + kMacSize;
  if (enc_id) size += enc_length;
  return size > static_cast<size_t>(kLargestSecurityHeader) ? -1 : static_cast<int>(size);
}

char* copy_text(const unsigned char* bytes, int length) {
  char* text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
  if (!text) EXCEPT("Out of memory copying a UDP key id");
  memcpy(text, bytes, static_cast<size_t>(length));
  text[length] = '\0';
  return text;
}

}  // namespace

// The fields are ints here but 16 bits on the wire, so both sides are masked: process part 70000
// matches 4464, which is what a receiver reads back.
bool same_message_id(const UdpMessageId& a, const UdpMessageId& b) {
  return a.address_part == b.address_part &&
         (a.process_part & 0xFFFF) == (b.process_part & 0xFFFF) && a.time_part == b.time_part &&
         (a.number_part & 0xFFFF) == (b.number_part & 0xFFFF);
}

UdpPacket::UdpPacket() : cur_(datagram_ + kHeaderSize) {}

// The packet owns its key ids and received MAC, but not the packet behind next: whoever holds a
// chain must delete each one.
UdpPacket::~UdpPacket() {
  free(incoming_mac_key_id_);
  free(outgoing_mac_key_id_);
  free(incoming_enc_key_id_);
  free(outgoing_enc_key_id_);
  free(incoming_mac_);
}

// ---- sending ------------------------------------------------------------------------

int UdpPacket::security_header_size() const {
  return header_size_for(outgoing_mac_key_id_, static_cast<size_t>(mac_key_id_len_),
                         outgoing_enc_key_id_, static_cast<size_t>(enc_key_id_len_));
}

void UdpPacket::reset_for_send() {
  // Filling starts behind the room the security header will take. make_header() writes that room
  // later, since a MAC over the whole payload is known only at the end.
  index_ = length_ = security_header_size();
  free(incoming_mac_key_id_);
  free(incoming_enc_key_id_);
  incoming_mac_key_id_ = incoming_enc_key_id_ = nullptr;
  send_size_ = desired_size_;
  cur_ = datagram_ + kHeaderSize;
}

// Empty means no payload, not zero length: with a 33-byte security header an empty packet has
// length_ 33.
bool UdpPacket::is_empty() const { return length_ == security_header_size(); }

// At the default size of 1000 a packet is full once index_ reaches 975. An empty packet is not
// full even when its security header alone overruns the size.
bool UdpPacket::is_full() const { return !is_empty() && index_ + kHeaderSize >= send_size_; }

int UdpPacket::put_max(const void* data, int n) {
  int room = send_size_ - index_ - kHeaderSize;
  // With size 26 and a 33-byte security header, room is 26 - 33 - 25 = -32, and an empty packet
  // raises it to 1. The buffer still holds that byte, because accepted key ids keep the header
  // within 59948 bytes.
  if (room <= 0 && is_empty()) room = 1;
  const int taken = n < room ? n : (room > 0 ? room : 0);
  if (taken <= 0) return 0;
  memcpy(datagram_ + kHeaderSize + index_, data, static_cast<size_t>(taken));
  index_ += taken;
  length_ = index_;
  return taken;
}

void UdpPacket::set_mtu(int size) {
  if (size <= 0) size = kDefaultMtu;
  if (size < kSmallestMtu) size = kSmallestMtu;
  if (size > kLargestMtu) size = kLargestMtu;
  desired_size_ = size;
  // A packet with data keeps the size it was started with; the new one waits in desired_size_ for
  // reset_for_send().
  if (is_empty()) send_size_ = size;
}

// Swaps one key id and moves index_ and length_ by the difference in header room. extra is what
// the id needs besides its text: 16 for the MAC, 0 for encryption. With ids of 4 and 3 bytes, 33
// are reserved; taking out the MAC key id leaves 33 - 20 = 13, and a new one of 6 bytes gives 13 +
// 22 = 35.
bool UdpPacket::replace_outgoing_id(char*& field, int& length, const char* id, int extra) {
  if (!is_empty()) safe_msg_assertion_failed("empty()");
  if (id && !*id) id = nullptr;
  const size_t new_length = id ? strlen(id) : 0;
  const bool is_mac = &field == &outgoing_mac_key_id_;
  const int new_header =
      is_mac ? header_size_for(id, new_length, outgoing_enc_key_id_,
                               static_cast<size_t>(enc_key_id_len_))
             : header_size_for(outgoing_mac_key_id_, static_cast<size_t>(mac_key_id_len_), id,
                               new_length);
  // The check runs before the old id is freed, so a refusal leaves the packet as it was.
  if (new_length > kLongestKeyId || new_header < 0) {
    dprintf(D_ALWAYS, "UDP: refusing a key id of %zu bytes: it does not fit in a datagram\n",
            new_length);
    return false;
  }

  int index = index_;
  if (field) {
    index -= length + extra;
    // Nothing but the fixed part would remain: no header at all.
    if (index == kSecurityFixedSize) index = 0;
  }
  if (index < 0) safe_msg_assertion_failed("curIndex >= 0");
  free(field);
  field = id ? strdup(id) : nullptr;
  length = static_cast<int>(new_length);
  if (field) {
    // The first id also brings in the fixed part of the header.
    if (index == 0) index = kSecurityFixedSize;
    index += length + extra;
  }
  index_ = length_ = index;
  return true;
}

bool UdpPacket::set_mac_key_id(const char* id) {
  return replace_outgoing_id(outgoing_mac_key_id_, mac_key_id_len_, id, kMacSize);
}

bool UdpPacket::set_encryption_id(const char* id) {
  const bool done = replace_outgoing_id(outgoing_enc_key_id_, enc_key_id_len_, id, 0);
  if (done && dprintf_category_enabled(D_SECURITY)) {
    dprintf(D_SECURITY, "set_encryption_id: setting key length %d (%s)\n", enc_key_id_len_,
            outgoing_enc_key_id_ ? outgoing_enc_key_id_ : "");
  }
  return done;
}

// Call it once the payload is in place: length_ goes into the header and counts the security
// header as well as the payload. Values wider than their field lose their high bits in put16().
void UdpPacket::make_header(bool last, int sequence, const UdpMessageId& id,
                            const unsigned char* mac) {
  memcpy(datagram_, kMagic, kMagicSize);
  datagram_[8] = last ? 1 : 0;
  put16(datagram_ + 9, static_cast<uint32_t>(sequence));
  put16(datagram_ + 11, static_cast<uint32_t>(length_));
  put32(datagram_ + 13, id.address_part);
  put16(datagram_ + 17, static_cast<uint32_t>(id.process_part));
  put32(datagram_ + 19, id.time_part);
  put16(datagram_ + 23, static_cast<uint32_t>(id.number_part));
  if (!outgoing_mac_key_id_ && !outgoing_enc_key_id_) return;

  unsigned char* at = datagram_ + kHeaderSize;
  memcpy(at, kSecurityTag, 4);
  put16(at + 4, (outgoing_mac_key_id_ ? 1u : 0u) | (outgoing_enc_key_id_ ? 2u : 0u));
  put16(at + 6, static_cast<uint32_t>(mac_key_id_len_));
  put16(at + 8, static_cast<uint32_t>(enc_key_id_len_));
  at += kSecurityFixedSize;
  if (outgoing_mac_key_id_) {
    memcpy(at, outgoing_mac_key_id_, static_cast<size_t>(mac_key_id_len_));
    at += mac_key_id_len_;
    // The socket sets a MAC key id only with a key, so the MAC is there; the
    // room reserved for it never carries stale bytes either way.
    if (mac) {
      memcpy(at, mac, kMacSize);
    } else {
      memset(at, 0, kMacSize);
    }
    at += kMacSize;
  }
  if (outgoing_enc_key_id_) memcpy(at, outgoing_enc_key_id_, static_cast<size_t>(enc_key_id_len_));
}

// Ownership moves with the pointers. Handing to itself would free the ids it is about to keep,
// hence the early return. index_ and length_ change in neither packet, so reset_for_send() must
// follow before is_empty() or put_max() fits the new ids.
void UdpPacket::hand_outgoing_ids_to(UdpPacket& other) {
  if (&other == this) return;
  free(other.outgoing_mac_key_id_);
  free(other.outgoing_enc_key_id_);
  other.outgoing_mac_key_id_ = outgoing_mac_key_id_;
  other.outgoing_enc_key_id_ = outgoing_enc_key_id_;
  other.mac_key_id_len_ = mac_key_id_len_;
  other.enc_key_id_len_ = enc_key_id_len_;
  outgoing_mac_key_id_ = outgoing_enc_key_id_ = nullptr;
  mac_key_id_len_ = enc_key_id_len_ = 0;
}

// ---- receiving ------------------------------------------------------------------------

void UdpPacket::reset_for_receive() {
  free(incoming_mac_key_id_);
  free(incoming_enc_key_id_);
  free(incoming_mac_);
  incoming_mac_key_id_ = incoming_enc_key_id_ = nullptr;
  incoming_mac_ = nullptr;
  length_ = index_ = 0;
  cur_ = datagram_;
  verified_ = true;
}

// Sorts the datagram by its magic, then strips headers by moving cur_ and shrinking length_. Use
// the out-parameters only when the result is not -1, since a failure can come after some were
// written.
int UdpPacket::parse_header(int datagram_size, bool& last, int& sequence, int& length,
                            UdpMessageId& id, const unsigned char*& data) {
  reset_for_receive();
  // The receive area has one spare byte, so a size of 60001 marks a datagram that was too long.
  if (datagram_size < 0 || datagram_size > kDatagramArea) return -1;

  if (datagram_size >= kMagicSize && memcmp(datagram_, kMagic, kMagicSize) == 0) {
    // A fragment: its header must be whole and its length field must not
    // claim bytes that never arrived.
    if (datagram_size < kHeaderSize) return -1;
    last = datagram_[8] != 0;
    sequence = static_cast<int>(get16(datagram_ + 9));
    length_ = static_cast<int>(get16(datagram_ + 11));
    id.address_part = get32(datagram_ + 13);
    id.process_part = static_cast<int>(get16(datagram_ + 17));
    id.time_part = get32(datagram_ + 19);
    id.number_part = static_cast<int>(get16(datagram_ + 23));
    // A 125-byte datagram can claim at most 100 bytes. A smaller claim is accepted, and the bytes
    // after it are ignored.
    if (length_ > datagram_size - kHeaderSize) return -1;
    dprintf(D_NETWORK, "Fragmentation Header: last=%d,seq=%d,len=%d,data=[25]\n", last ? 1 : 0,
            sequence, length_);
    cur_ = datagram_ + kHeaderSize;
    // Only the first fragment carries a security header: payload that
    // happens to begin with the tag elsewhere is payload.
    if (!parse_security_header(sequence == 0)) return -1;
    length = length_;
    data = cur_;
    return 0;
  }

  length_ = datagram_size;
  cur_ = datagram_;
  if (!parse_security_header(true)) return -1;
  last = true;
  sequence = 0;
  length = length_;
  data = cur_;
  return 1;
}

bool UdpPacket::parse_security_header(bool may_carry_header) {
  if (!may_carry_header || length_ < 4 || memcmp(cur_, kSecurityTag, 4) != 0) return true;
  if (length_ < kSecurityFixedSize) return false;
  const uint32_t flags = get16(cur_ + 4);
  // The cast restores the sign: 0xFFFF becomes -1, adds nothing to needed, and its id is later
  // skipped with a log line.
  const int mac_id_length = static_cast<int16_t>(get16(cur_ + 6));
  const int enc_id_length = static_cast<int16_t>(get16(cur_ + 8));
  int needed = kSecurityFixedSize;
  if ((flags & 1) && mac_id_length > 0) needed += mac_id_length + kMacSize;
  if ((flags & 2) && enc_id_length > 0) needed += enc_id_length;
  // One check of the total covers the copies below: with ids of 4 and 3 bytes, 33 bytes must be
  // present, and 40 leave 7 of payload.
  if (needed > length_) return false;

  cur_ += kSecurityFixedSize;
  length_ -= kSecurityFixedSize;
  dprintf(D_NETWORK,
          "Sec Hdr: tag(4), flags(2), mdKeyIdLen(2), encKeyIdLen(2), mdKey(%d), MAC(16), "
          "encKey(%d)\n",
          mac_id_length, enc_id_length);
  if (flags & 1) {
    if (mac_id_length <= 0) {
      dprintf(D_NETWORK, "Incorrect MD header information\n");
    } else {
      incoming_mac_key_id_ = copy_text(cur_, mac_id_length);
      dprintf(D_NETWORK | D_VERBOSE, "UDP: HashKeyID is %s\n", incoming_mac_key_id_);
      incoming_mac_ = static_cast<unsigned char*>(malloc(kMacSize));
      if (!incoming_mac_) EXCEPT("Out of memory copying a UDP MAC");
      memcpy(incoming_mac_, cur_ + mac_id_length, kMacSize);
      cur_ += mac_id_length + kMacSize;
      length_ -= mac_id_length + kMacSize;
      // Without a MAC the flag keeps the true that reset_for_receive() gave it; with one,
      // verify_mac() has to do the work.
      verified_ = false;
    }
  }
  if (flags & 2) {
    if (enc_id_length <= 0) {
      dprintf(D_NETWORK, "Incorrect ENC Header information\n");
    } else {
      incoming_enc_key_id_ = copy_text(cur_, enc_id_length);
      dprintf(D_NETWORK | D_VERBOSE, "UDP: EncKeyID is %s\n", incoming_enc_key_id_);
      cur_ += enc_id_length;
      length_ -= enc_id_length;
    }
  }
  return true;
}

// All or nothing: a request beyond the remaining bytes fails and index_ stays put.
int UdpPacket::get_n(void* destination, int n) {
  if (!destination || n < 0 || n > length_ - index_) {
    dprintf(D_NETWORK, "dta is NULL or more data than queued is requested\n");
    return -1;
  }
  memcpy(destination, cur_ + index_, static_cast<size_t>(n));
  index_ += n;
  return n;
}

// The run is lent from the datagram buffer, so it lasts only until the buffer is filled again. In
// ab;cd with ; as delimiter the run is 3 bytes, and reading resumes at c.
int UdpPacket::getPtr(char*& ptr, char delimiter) {
  unsigned char* start = cur_ + index_;
  const void* hit =
      memchr(start, static_cast<unsigned char>(delimiter), static_cast<size_t>(length_ - index_));
  if (!hit) return -1;
  const int run = static_cast<int>(static_cast<const unsigned char*>(hit) - start) + 1;
  ptr = reinterpret_cast<char*>(start);
  index_ += run;
  return run;
}

int UdpPacket::peek_byte(char& c) const {
  if (index_ >= length_) return 0;
  c = static_cast<char>(cur_[index_]);
  return 1;
}

// Without a digest there is nothing to check and the message passes; with one, a message without a
// MAC fails. It must be called before any byte is read, while index_ is 0.
bool UdpPacket::verify_mac(DigestMac* digest) {
  if (!digest) return true;
  if (!incoming_mac_ || index_ != 0) return false;
  if (!verified_) {
    // cur_ and length_ already exclude the security header, so only payload is digested. A success
    // is kept in verified_ and not computed again.
    digest->add(cur_, static_cast<size_t>(length_));
    verified_ = digest->verify(incoming_mac_);
    if (verified_) {
      dprintf(D_SECURITY, "MD verified!\n");
    } else {
      dprintf(D_SECURITY, "MD verification failed for short message\n");
    }
  }
  return verified_;
}

}  // namespace quarlo
