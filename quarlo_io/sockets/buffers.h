// Packet buffers of the TCP layer.
//
// A Buf holds one packet: filled for sending, or received and being read.
// Its cursor is the read position when bytes are taken out and the send
// position when the packet goes to the wire; 0 <= cursor <= length <=
// capacity. The area is allocated on first use with exactly capacity bytes.
// A received packet may instead point into a shared block that many
// packets arrived in together (adopt); the block lives while any of them
// does.
// A BufChain strings received packets together so that a message that came
// in several packets reads as one byte sequence; it owns its buffers.
#pragma once

#include <cstdint>
#include <functional>

#include "quarlo_io/sockets/read_ahead_blocks.h"

namespace quarlo {

class DigestMac;

class Buf {
 public:
  explicit Buf(int capacity, void* owner = nullptr);
  ~Buf();
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  void alloc_area();
  // Copies up to n bytes from the cursor and advances it; the count.
  int get_max(void* dst, int n);
  // 1 with the byte at the cursor (not consumed), 0 when nothing is left.
  int peek_byte(char& out);
  // Offset of ch from the cursor among the unread bytes, or -1.
  int find(char ch);
  // The cursor to pos clamped to [0, capacity - 1], raising length to it;
  // the previous cursor.
  int seek(int pos);
  // Appends as much of n bytes as fits; the count.
  int put_max(const void* src, int n);
  // Appends all n bytes, growing the area when needed; n.
  int put_force(const void* src, int n);
  // Enlarges the area keeping its bytes; a smaller size does nothing.
  void grow(int new_capacity);
  void swap(Buf& other);
  // Makes n bytes at `at` inside block the valid bytes, without a copy; the
  // capacity becomes n. Only for a buffer whose area was never allocated;
  // false otherwise.
  bool adopt(const SharedBlock& block, char* at, int n);
  // Empties the buffer for another packet of capacity bytes, as a new Buf
  // of that capacity would be: its area goes (an owned one is freed, a
  // shared block let go), so a kept buffer holds no packet's memory.
  void renew(int capacity);
  // Keeps the first n valid bytes (a body opened in place shrinks).
  void truncate(int n);
  // The area for a caller that transforms the valid bytes in place.
  char* writable_area();
  // The free space after the valid bytes, for a caller that fills it
  // directly (a receive, a cipher), and the count it then added.
  char* tail();
  void extend(int n) { length_ = n < capacity_ - length_ ? length_ + n : capacity_; }
  // Puts the header over the first header_length bytes (a filled packet
  // about to be queued for the wire).
  void set_header(const void* header, int header_length);
  // Moves the cursor n unread bytes on (no further than length).
  void consume(int n) { cursor_ = n < length_ - cursor_ ? cursor_ + n : length_; }

  // Reads exactly size bytes into the free space through quarlo_read; the
  // count, or -1 (also when the space is too small), or -2 (peer closed).
  int read(const char* peer_text, int fd, int size, int timeout, bool non_blocking);
  // The same, blocking under an absolute monotonic deadline (quarlo_read_until).
  int read_until(const char* peer_text, int fd, int size, int64_t due);
  // Writes from the cursor (size < 0 or beyond the unread bytes: all of
  // them); the count written, which may be short when non-blocking, or -1.
  int write(const char* peer_text, int fd, int size, int timeout, bool non_blocking);
  // Puts the header over the first header_length bytes and sends the whole
  // packet. The buffer empties when all of it went; a non-blocking send that
  // left bytes keeps its place so that write(-1) continues.
  int flush(const char* peer_text, int fd, const void* header, int header_length, int timeout,
            bool non_blocking);
  // The MAC of bytes 21..length (after the packet header) into dst16.
  bool compute_mac(unsigned char* dst16, DigestMac* digest);
  // Whether the MAC of the whole valid area equals expected16.
  bool verify_mac(const unsigned char* expected16, DigestMac* digest);

  int num_used() const { return length_; }
  int num_untouched() const { return length_ - cursor_; }
  int num_free() const { return capacity_ - length_; }
  int capacity() const { return capacity_; }
  int cursor() const { return cursor_; }
  bool consumed() const { return cursor_ == length_; }
  void reset() { length_ = cursor_ = 0; }
  const char* area() const { return data_; }
  // Whether the buffer has an area of its own (not one inside a shared block).
  bool owns_area() const { return data_ && !block_; }
  Buf* next() const { return next_; }
  void set_next(Buf* next) { next_ = next; }
  void* owner() const { return owner_; }
  void set_owner(void* owner) { owner_ = owner; }

  // "IO: Buffer management:" and the counts of buffers made and freed.
  static void log_counts();
  static unsigned long created_count();
  static unsigned long deleted_count();

 private:
  // Reads size bytes into the free space through receive (given where).
  int read_with(int size, const std::function<int(char*)>& receive);
  char* data_ = nullptr;
  // Set when data_ lies inside a shared block (not owned alone).
  SharedBlock block_;
  int length_ = 0;
  int capacity_;
  int cursor_ = 0;
  Buf* next_ = nullptr;
  void* owner_;
};

class BufChain {
 public:
  BufChain() = default;
  ~BufChain() { reset(); }
  BufChain(const BufChain&) = delete;
  BufChain& operator=(const BufChain&) = delete;

  // Links buf (now owned) at the tail; 1.
  int append(Buf* buf);
  // Empties the chain, handing its buffers to the caller: the first, linked
  // to the rest through next().
  Buf* release();
  // Copies up to n bytes from the read position onward; the count.
  int get(void* dst, int n);
  int peek_byte(char& out);
  // The length of the run up to and including the next delimiter, with
  // out_ptr at its first byte: inside the current buffer when the run lies
  // there, else in a temporary valid until the next chain operation. -1
  // when no delimiter follows (nothing is consumed then).
  int get_until(char*& out_ptr, char delimiter);
  void reset();

  bool empty() const { return head_ == nullptr; }
  Buf* head() const { return head_; }
  Buf* current() const { return current_; }

 private:
  void free_temporary();

  Buf* head_ = nullptr;
  Buf* tail_ = nullptr;
  Buf* current_ = nullptr;
  char* temporary_ = nullptr;
};

}  // namespace quarlo
