/*
 * Holds packet bytes in one growable area per buffer and reads a list of such buffers as one
 * stream. Filling moves length_, taking or sending moves cursor_, and the area is made by the
 * first operation that needs it. An area is either owned or lies in a shared block; block_ tells
 * which, and every release of data_ depends on it. BufChain reads at current_, which moves forward
 * as buffers run out, while the emptied ones stay linked until reset or release.
 */
#include "quarlo_io/sockets/buffers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

namespace {
unsigned long buffers_created = 0;
unsigned long buffers_deleted = 0;
// The TCP packet header that a MAC leaves out.
constexpr int kPacketHeaderLength = 21;
}  // namespace

Buf::Buf(int capacity, void* owner) : capacity_(capacity), owner_(owner) { ++buffers_created; }

Buf::~Buf() {
  if (!block_) delete[] data_;
  ++buffers_deleted;
}

void Buf::log_counts() {
  dprintf(D_ALWAYS, "IO: Buffer management:\n");
  dprintf(D_ALWAYS, "IO:     created: %lu\n", buffers_created);
  dprintf(D_ALWAYS, "IO:     deleted: %lu\n\n", buffers_deleted);
}

unsigned long Buf::created_count() { return buffers_created; }
unsigned long Buf::deleted_count() { return buffers_deleted; }

void Buf::alloc_area() {
  if (!data_) data_ = new char[capacity_];
}

int Buf::get_max(void* dst, int n) {
  alloc_area();
  const int count = std::min(length_ - cursor_, n);
  if (count <= 0) return 0;
  memcpy(dst, data_ + cursor_, count);
  cursor_ += count;
  return count;
}

int Buf::peek_byte(char& out) {
  alloc_area();
  if (length_ == 0 || cursor_ == length_) return 0;
  out = data_[cursor_];
  return 1;
}

int Buf::find(char ch) {
  alloc_area();
  const void* found = memchr(data_ + cursor_, ch, static_cast<size_t>(length_ - cursor_));
  return found ? static_cast<int>(static_cast<const char*>(found) - (data_ + cursor_)) : -1;
}

// Going past the valid bytes raises length_ over bytes that were never written: on a new buffer of
// capacity 100, seek(21) makes both cursor and length 21, and the next put lands at offset 21.
// seek(100) stops at 99.
int Buf::seek(int pos) {
  alloc_area();
  const int previous = cursor_;
  cursor_ = pos < 0 ? 0 : (pos >= capacity_ ? capacity_ - 1 : pos);
  if (length_ < cursor_) length_ = cursor_;
  return previous;
}

int Buf::put_max(const void* src, int n) {
  alloc_area();
  const int count = std::min(capacity_ - length_, n);
  if (count <= 0) return 0;
  memcpy(data_ + length_, src, count);
  length_ += count;
  return count;
}

// Grows to just the size needed: with 90 of 100 bytes used, 20 more make the capacity 110. A newly
// adopted buffer has no free space, so its first append moves it to an area of its own.
int Buf::put_force(const void* src, int n) {
  alloc_area();
  if (length_ + n > capacity_) grow(length_ + n);
  memcpy(data_ + length_, src, n);
  length_ += n;
  return n;
}

void Buf::grow(int new_capacity) {
  if (new_capacity < capacity_) return;
  if (!data_) {
    // Nothing to keep yet: the area is made once, at its final size.
    capacity_ = new_capacity;
    return;
  }
  char* area = new char[new_capacity];
  memcpy(area, data_, length_);
  // block_ must be tested before it is reset: afterwards the old pointer would look owned, and
  // delete[] would get an address inside the block. The copy comes before both, since letting go
  // of the block may free it.
  if (!block_) delete[] data_;
  block_.reset();
  data_ = area;
  capacity_ = new_capacity;
}

char* Buf::tail() {
  alloc_area();
  return data_ + length_;
}

void Buf::set_header(const void* header, int header_length) {
  alloc_area();
  if (!header || header_length <= 0 || header_length > capacity_) return;
  memcpy(data_, header, header_length);
  if (length_ < header_length) length_ = header_length;
}

bool Buf::adopt(const SharedBlock& block, char* at, int n) {
  if (data_ || !block || !at || n < 0) return false;
  block_ = block;
  data_ = at;
  capacity_ = length_ = n;
  cursor_ = 0;
  return true;
}

void Buf::renew(int capacity) {
  if (!block_) delete[] data_;
  block_.reset();
  data_ = nullptr;
  capacity_ = capacity;
  length_ = cursor_ = 0;
  next_ = nullptr;
}

void Buf::truncate(int n) {
  if (n < 0) n = 0;
  if (n < length_) length_ = n;
  if (cursor_ > length_) cursor_ = length_;
}

char* Buf::writable_area() {
  alloc_area();
  return data_;
}

void Buf::swap(Buf& other) {
  std::swap(data_, other.data_);
  std::swap(block_, other.block_);
  std::swap(length_, other.length_);
  std::swap(capacity_, other.capacity_);
  std::swap(cursor_, other.cursor_);
  std::swap(next_, other.next_);
  std::swap(owner_, other.owner_);
}

int Buf::read(const char* peer_text, int fd, int size, int timeout, bool non_blocking) {
  return read_with(size, [&](char* into) {
    return quarlo_read(peer_text, fd, into, size, timeout, 0, non_blocking);
  });
}

int Buf::read_until(const char* peer_text, int fd, int size, int64_t due) {
  return read_with(
      size, [&](char* into) { return quarlo_read_until(peer_text, fd, into, size, due, 0); });
}

// A failed receive leaves length_ alone, so bytes that came before the failure do not count as
// valid. The negative count goes back unchanged, which keeps -2 (peer closed) apart from -1. The
// size must be positive, as quarlo_read asserts.
int Buf::read_with(int size, const std::function<int(char*)>& receive) {
  alloc_area();
  if (size < 0 || capacity_ - length_ < size) {
    dprintf(D_ALWAYS, "IO: Buffer too small\n");
    return -1;
  }
  const int count = receive(data_ + length_);
  if (count < 0) {
    // A peer can hang up mid-packet as often as it connects.
    static RepeatedLine read_failed;
    dprintf_repeated(read_failed, D_ALWAYS, "Buf::read(): quarlo_read() failed\n");
    return count;
  }
  length_ += count;
  return count;
}

// Needs at least one unread byte, since quarlo_write asserts a positive size. The cursor moves
// only by what was sent, so the next call goes on from there.
int Buf::write(const char* peer_text, int fd, int size, int timeout, bool non_blocking) {
  alloc_area();
  if (size < 0 || size > length_ - cursor_) size = length_ - cursor_;
  const int count = quarlo_write(peer_text, fd, data_ + cursor_, size, timeout, 0, non_blocking);
  if (count < 0) {
    static RepeatedLine write_failed{1000, kPeerLineBurst};
    dprintf_repeated(write_failed, D_ALWAYS, "Buf::write(): quarlo_write() failed\n");
    return -1;
  }
  cursor_ += count;
  return count;
}

int Buf::flush(const char* peer_text, int fd, const void* header, int header_length, int timeout,
               bool non_blocking) {
  alloc_area();
  if (capacity_ < header_length) return -1;
  if (header && header_length > 0) {
    memcpy(data_, header, header_length);
    if (length_ < header_length) length_ = header_length;
  }
  cursor_ = 0;
  const int result = write(peer_text, fd, -1, timeout, non_blocking);
  // After a blocking send the buffer empties even on failure. A non-blocking one that sent 400 of
  // 1000 bytes keeps its cursor at 400, and write(-1) then tries the other 600.
  if (!non_blocking || cursor_ == length_) reset();
  return result;
}

bool Buf::compute_mac(unsigned char* dst16, DigestMac* digest) {
  alloc_area();
  if (length_ > kPacketHeaderLength) {
    digest->add(data_ + kPacketHeaderLength, static_cast<size_t>(length_ - kPacketHeaderLength));
  }
  digest->result_into(dst16);
  return true;
}

// Covers the area from its start, whatever the cursor, and skips no header. For a 121-byte packet
// compute_mac takes the last 100 bytes, so the buffer checked here must hold just those 100.
bool Buf::verify_mac(const unsigned char* expected16, DigestMac* digest) {
  alloc_area();
  digest->add(data_, static_cast<size_t>(length_));
  return digest->verify(expected16);
}

// ---- BufChain ----------------------------------------------------------------

void BufChain::free_temporary() {
  delete[] temporary_;
  temporary_ = nullptr;
}

int BufChain::append(Buf* buf) {
  free_temporary();
  buf->set_next(nullptr);
  if (!head_) {
    head_ = tail_ = current_ = buf;
  } else {
    tail_->set_next(buf);
    tail_ = buf;
  }
  return 1;
}

// Leaves temporary_ alone, unlike peek_byte and get_until, because get_until calls this to fill
// it.
int BufChain::get(void* dst, int n) {
  char* out = static_cast<char*>(dst);
  int copied = 0;
  while (current_ && copied < n) {
    copied += current_->get_max(out + copied, n - copied);
    if (copied < n) {
      // Staying on the last buffer, rather than moving to null, lets reading go on into a buffer
      // appended later.
      if (!current_->next()) break;
      current_ = current_->next();
    }
  }
  return copied;
}

int BufChain::peek_byte(char& out) {
  free_temporary();
  if (!current_) return 0;
  // Past every exhausted buffer, empty ones included.
  while (current_->consumed() && current_->next()) current_ = current_->next();
  return current_->peek_byte(out);
}

int BufChain::get_until(char*& out_ptr, char delimiter) {
  free_temporary();
  if (!current_) return -1;

  const int offset = current_->find(delimiter);
  if (offset >= 0) {
    out_ptr = const_cast<char*>(current_->area()) + current_->cursor();
    // Not seek(): it stops short of a delimiter in the area's last byte.
    current_->consume(offset + 1);
    return offset + 1;
  }

  // The run is measured before anything is copied, so a missing delimiter or a failed allocation
  // consumes nothing. With "ab" left here and "c;" in the next buffer, a search for ';' gives 2 +
  // 2 = 4 bytes, and get then moves the read position past them.
  int run = current_->num_untouched();
  for (Buf* buf = current_->next(); buf; buf = buf->next()) {
    const int found = buf->find(delimiter);
    if (found < 0) {
      run += buf->num_untouched();
      continue;
    }
    run += found + 1;
    temporary_ = new (std::nothrow) char[run];
    if (!temporary_) return -1;
    get(temporary_, run);
    out_ptr = temporary_;
    return run;
  }
  return -1;
}

Buf* BufChain::release() {
  free_temporary();
  Buf* first = head_;
  head_ = tail_ = current_ = nullptr;
  return first;
}

void BufChain::reset() {
  free_temporary();
  for (Buf* buf = head_; buf;) {
    // Read before the delete, which takes the link with it.
    Buf* next = buf->next();
    delete buf;
    buf = next;
  }
  head_ = tail_ = current_ = nullptr;
}

}  // namespace quarlo
