// The typed codec under every connection.
//
// A Stream turns values into a fixed, byte-order-independent encoding and
// back; the encoding is shared with other programs of the system and must
// not change. Callers pick a direction (encode or decode), run a series of
// code() calls and finish with end_of_message(). Every code() overload reads
// in the decode direction and writes in the encode direction; it answers
// nonzero on success and 0 on failure. Moving bytes belongs to the
// subclasses (Sock, ReliSock, SafeSock) through the pure operations below.
//
// Wire forms, all numbers big-endian:
//   byte      the byte
//   int       4 pad bytes (0xFF when negative, else 0x00), 4 value bytes
//   unsigned  4 pad bytes 0x00, 4 value bytes
//   64-bit    8 bytes, no pad
//   double    int form of mantissa * 2147483647 (mantissa in [0.5, 1)),
//             then int form of the exponent; +-infinity is mantissa
//             +-2147483647 with exponent 1024; a NaN cannot be sent
//   string    the bytes and a NUL; a null string is the one byte 0xAD.
//             While encrypting: int form of the length with the NUL, then
//             those bytes (a null string: length 1, byte 0xAD)
//   raw block the bytes only
//
// Widths: the reference system's `long` is 32 bits, which is int here. On
// this host `long` is the 64-bit integer, so code(long&) is code(int64_t&):
// the 64-bit form, whose bytes equal the int form for every value that fits
// in 32 bits.
//
// A direction other than decode or encode ends the process through the
// fatal-error routine naming the overload. A Stream is used by one thread at
// a time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <type_traits>

#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace quarlo {

class MyString;
class VersionStamp;

class Stream : public ClassyCountedPtr {
 public:
  enum stream_type { safe_sock = 2, reli_sock = 3 };

  Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // ---- operations of the connection, in slot order ----------------------
  // 0: frees the stream-owned buffers, the peer text and the peer version.
  ~Stream() override;
  // 1: appends n raw bytes to the outgoing message; the count taken, or
  // negative on failure.
  virtual int emit_bytes(const void* data, int n) = 0;
  // 2: takes up to n raw bytes of the incoming message; the count.
  virtual int get_bytes(void* destination, int n) = 0;
  // 3: points s at the next delimiter-terminated run of the incoming message
  // without copying and consumes it; its length with the delimiter, or a
  // value below 1. The pointer stays valid until the next read.
  virtual int borrow_string(char*& s, int delimiter) = 0;
  // 4: the next incoming byte without consuming it; nonzero on success.
  virtual int peek_byte(char& c) = 0;
  // 5: finishes the message in the current direction; nonzero on success.
  virtual int end_of_message() = 0;
  // 6: a received message is complete and all of it was read.
  virtual bool message_consumed() = 0;
  // 7: the next end_of_message succeeds even when the message is empty.
  virtual void permit_empty_message_once();
  // Takes back a permit that no end_of_message used yet.
  void withdraw_empty_message_permit() { allow_empty_once = 0; }
  // 8: sets the blocking time-out; the previous one.
  virtual int set_io_timeout(int seconds) = 0;
  // 9: bytes the host holds unread on the connection, or -1.
  virtual int bytes_pending() = 0;
  // 10: the deadline of the current exchange (0: none).
  virtual time_t due_time();
  // 11-14: texts naming the two ends.
  virtual const char* my_ip_str() = 0;
  virtual const char* peer_ip_text() = 0;
  virtual bool peer_is_local() = 0;
  virtual const char* default_peer_text() = 0;
  // 15: the kind of connection.
  virtual stream_type type() const = 0;
  // 16: a new connection object of the same class sharing this one's state.
  virtual Stream* duplicate() = 0;
  // 17: a session key is installed.
  virtual bool has_crypto_key() const = 0;
  // 18: encryption may not be switched off (the cipher is AES-GCM).
  virtual bool must_encrypt() const = 0;
  // 19, 20: the text that hands the connection to another process.
  virtual char* serialize() = 0;
  virtual const char* restore_serialized(const char* text) = 0;
  // 21: bytes the current incoming message can still deliver (the rest of a
  // whole buffered message), or -1 when there is none. An encrypted string
  // longer than this is refused before anything is allocated for it.
  virtual int64_t bytes_left_in_message() = 0;
  // Whether the current incoming message can still deliver n bytes: what a
  // string's declared length is checked against. A stream that buffers a
  // message in many pieces answers by walking no further than n bytes, so
  // that the checks of a message's strings cost what its bytes do.
  virtual bool message_holds(int64_t n) {
    const int64_t left = bytes_left_in_message();
    return left >= 0 && n <= left;
  }

  // ---- direction ----------------------------------------------------------
  void encode() { _coding = 1; }
  void decode() { _coding = 0; }
  bool is_encode() const { return _coding == 1; }
  bool is_decode() const { return _coding == 0; }

  // ---- typed values -----------------------------------------------------
  int code(char& c);
  int code(unsigned char& c);
  int code(short& s);
  int code(unsigned short& s);
  int code(int& i);
  int code(unsigned int& i);
  int code(int64_t& l);
  int code(uint64_t& l);
  int code(float& f);
  int code(double& d);
  int code(char*& s);
  int code(MyString& s);
  int code(std::string& s);
  // A raw block: the count of slot 1 or slot 2.
  int code(void* p, int l);
  // 32-bit enumerations travel in the unsigned form.
  template <typename E>
  requires(std::is_enum_v<E> && sizeof(E) == 4) int code(E& e) {
    unsigned int value = static_cast<unsigned int>(e);
    int result = code_enum_value(value);
    if (result && _coding == 0) e = static_cast<E>(value);
    return result;
  }

  // A string that may be null.
  int code_nullstr(char*& s);
  // Two ints; stops at the first failure.
  int code_int_pair(int& first, int& second);
  // A host errno value as its wire code, and back.
  int code_errno(int& e);
  // Host open(2) flags as wire bits, and back.
  int code_open_flags(int& flags);
  // Always 0 in the unsigned-short form; reading stores 0.
  int code_file_mode(unsigned int& mode);
  // 1 only when the raw block moved exactly l bytes.
  int code_block_ok(void* p, int l);

  // ---- writing ------------------------------------------------------------
  // A null pointer is sent as the empty string.
  int emit(const char* s);
  // length bytes of s (its NUL included); null is the empty string.
  int emit(const char* s, int length);
  int emit(const MyString& s);
  // A null pointer is sent as the null marker.
  int emit_nullstr(const char* s);

  // ---- reading ------------------------------------------------------------
  int get(char& c);
  int get(unsigned char& c);
  // The value is stored even when its pad bytes are wrong (the read fails).
  int get(int& i);
  int get(unsigned int& i);
  int get(int64_t& l);
  int get(uint64_t& l);
  int get(double& d);
  // s must be null; it receives a new malloc'd copy (null arrives as "").
  int get(char*& s);
  // The string cut to the buffer of size l; 0 when it did not fit.
  int get(char* s, int l);
  // Null and a failed read both assign "".
  int get(std::string& s);
  int get(MyString& s);
  // s must be null; a null string leaves it null.
  int get_nullstr(char*& s);
  // A pointer into stream-owned memory, valid until the next read; null for
  // a null string. The second form gives the length with the NUL (0: null).
  int get_string_ptr(const char*& s);
  int get_string_ptr(const char*& s, int& length);

  // ---- secrets --------------------------------------------------------------
  int emit_secret(const char* s);
  int get_secret(char*& s);
  int get_secret(const char*& s, int& length);
  // True when a secret needs no change of the encryption switch: the peer is
  // older than 7.1.3, encryption is on already, or there is no key.
  bool secret_switch_is_noop();

  // ---- encryption switch ----------------------------------------------------
  // On needs a key; off is refused while must_encrypt().
  bool set_encrypting(bool on);
  bool is_encrypting() const { return encrypting; }

  // ---- deadline ---------------------------------------------------------------
  void set_due_time(time_t when) { deadline = when; }
  // Negative clears it; else now + seconds (times the multiplier when > 0).
  void set_due_in(int seconds);
  bool due_time_passed();
  // The process-wide time-out multiplier (0: none); returns the old one.
  static int set_timeout_factor(int factor);
  static int timeout_factor();
  void set_ignore_timeout_multiplier(bool ignore) { ignore_timeout_multiplier = ignore; }
  bool get_ignore_timeout_multiplier() const { return ignore_timeout_multiplier; }

  // ---- peer naming ------------------------------------------------------------
  void set_peer_text(const char* text);
  // The stored text, else default_peer_text(), else "(unknown peer)".
  const char* peer_text();
  void store_peer_version(const VersionStamp* version);
  const VersionStamp* stored_peer_version() const { return peer_version; }

  // ---- convenience ------------------------------------------------------------
  int decode_int_message(int& i, bool finish);
  int encode_int_message(int i, bool finish);

 protected:
  // The codec's state, in the reference layout's order.
  bool encrypting = false;
  bool crypto_before_secret = false;
  // 0 decode, 1 encode, 2 unknown; anything else is illegal.
  int _coding = 1;
  // Subclasses clear it on end_of_message (and TCP on every packet pull).
  int allow_empty_once = 0;
  char* decrypt_buf = nullptr;  // the last string read while encrypting
  int decrypt_buf_len = 0;
  char* peer_text_str = nullptr;
  VersionStamp* peer_version = nullptr;
  time_t deadline = 0;
  bool ignore_timeout_multiplier = false;

 private:
  int code_enum_value(unsigned int& value);
  int put(char c);
  int put(unsigned char c);
  int put(int i);
  int put(unsigned int i);
  int put(int64_t l);
  int put(uint64_t l);
  int put(double d);
  int get_pad_and_value(unsigned char pad[4], unsigned char value[4], const char* type_word);
  void secret_start();
  void secret_end();
};

}  // namespace quarlo
