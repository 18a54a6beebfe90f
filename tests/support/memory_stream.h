// A Stream over byte vectors, with message boundaries, for codec tests and
// fuzz targets.
//
// Encoding appends to an outgoing message; end_of_message() files it as
// sent and, like a loopback connection, as the next message to read.
// Decoding reads the current incoming message (deliver() adds one made by
// hand). With a Blowfish or triple-DES key installed and encryption on, the
// bytes go through the cipher as they do on a TCP socket: encrypted as they
// are emitted, decrypted as they are read, the stream rewound at every
// message end in both directions. An AES-GCM key makes must_encrypt() true
// (its packets are the framing's business, not this stream's).
//
// Header-only so that fuzz targets can use it without the test framework.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_io/stream/stream.h"

namespace quarlo_test {

using Bytes = std::vector<unsigned char>;

class MemoryStream : public quarlo::Stream {
 public:
  MemoryStream() = default;
  ~MemoryStream() override = default;

  // ---- test controls ----------------------------------------------------------
  // Adds a message to read after those already waiting.
  void deliver(const Bytes& message) { incoming_.push_back(message); }
  // The messages finished in the encode direction, oldest first.
  const std::vector<Bytes>& sent() const { return sent_; }
  // The message being read (null: none), and how far it was read.
  const Bytes* reading() const { return incoming_.empty() ? nullptr : &incoming_.front(); }
  size_t read_offset() const { return read_offset_; }
  // The bytes of the message being encoded.
  const Bytes& pending() const { return outgoing_; }
  // Forgets everything waiting to be read.
  void drop_incoming() {
    incoming_.clear();
    read_offset_ = 0;
  }
  // Makes message the only one to read, from a fresh cipher stream.
  void restart_reading(const Bytes& message) {
    drop_incoming();
    deliver(message);
    rewind_ciphers();
    decode();
  }
  // The capacity of the buffer that holds encrypted strings (0: never made).
  int decrypt_buffer_capacity() const { return decrypt_buf_len; }
  // Sets the direction word to any value (2 unknown, others illegal).
  void force_coding(int coding) { _coding = coding; }
  // After this many more bytes, emit_bytes takes nothing (a full peer).
  void limit_emits(int64_t bytes) { emit_budget_ = bytes; }
  // The text default_peer_text() gives (null: none).
  void set_default_peer_text(const char* text) { default_peer_ = text; }
  // Installs a session key (Blowfish, triple DES or AES-GCM); encryption is
  // switched on separately with set_encrypting().
  void install_key(const quarlo::CryptKey& key) {
    encrypting = false;
    key_protocol_ = key.protocol();
    send_state_ = std::make_unique<quarlo::CryptoState>(key.protocol(), key);
    receive_state_ = std::make_unique<quarlo::CryptoState>(key.protocol(), key);
    if (key.protocol() == quarlo::CRYPT_PROTOCOL_BLOWFISH) {
      cipher_ = std::make_unique<quarlo::Quarlo_Crypt_Blowfish>();
    } else if (key.protocol() == quarlo::CRYPT_PROTOCOL_3DES) {
      cipher_ = std::make_unique<quarlo::Quarlo_Crypt_3des>();
    } else if (key.protocol() == quarlo::CRYPT_PROTOCOL_AESGCM) {
      cipher_ = std::make_unique<quarlo::Quarlo_Crypt_AESGCM>();
    }
  }

  // ---- the connection's operations ------------------------------------------
  int emit_bytes(const void* data, int n) override {
    if (n < 0 || (!data && n > 0)) return -1;
    int taken = n;
    if (emit_budget_ >= 0) {
      taken = static_cast<int>(std::min<int64_t>(n, emit_budget_));
      emit_budget_ -= taken;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (streaming_cipher() && taken > 0) {
      unsigned char* out = nullptr;
      int out_length = 0;
      if (!cipher_->encrypt(send_state_.get(), bytes, taken, out, out_length)) return -1;
      outgoing_.insert(outgoing_.end(), out, out + out_length);
      free(out);
    } else {
      outgoing_.insert(outgoing_.end(), bytes, bytes + taken);
    }
    return taken;
  }

  int get_bytes(void* destination, int n) override {
    if (incoming_.empty() || n < 0) return 0;
    const Bytes& message = incoming_.front();
    const int count = static_cast<int>(std::min<size_t>(n, message.size() - read_offset_));
    if (count == 0) return 0;
    const unsigned char* from = message.data() + read_offset_;
    if (streaming_cipher()) {
      unsigned char* out = nullptr;
      int out_length = 0;
      if (!cipher_->decrypt(receive_state_.get(), from, count, out, out_length)) return 0;
      memcpy(destination, out, static_cast<size_t>(out_length));
      free(out);
    } else {
      memcpy(destination, from, static_cast<size_t>(count));
    }
    read_offset_ += static_cast<size_t>(count);
    return count;
  }

  int borrow_string(char*& s, int delimiter) override {
    if (incoming_.empty()) return 0;
    const Bytes& message = incoming_.front();
    const auto start = message.begin() + static_cast<std::ptrdiff_t>(read_offset_);
    const auto end = std::find(start, message.end(), static_cast<unsigned char>(delimiter));
    if (end == message.end()) return 0;
    s = reinterpret_cast<char*>(const_cast<unsigned char*>(&*start));
    const int length = static_cast<int>(end - start) + 1;
    read_offset_ += static_cast<size_t>(length);
    return length;
  }

  int peek_byte(char& c) override {
    if (incoming_.empty() || read_offset_ >= incoming_.front().size()) return 0;
    c = static_cast<char>(incoming_.front()[read_offset_]);
    return 1;
  }

  int end_of_message() override {
    const bool empty_allowed = allow_empty_once != 0;
    allow_empty_once = 0;
    rewind_ciphers();
    if (_coding == 1) {
      if (outgoing_.empty() && !empty_allowed) return 0;
      sent_.push_back(outgoing_);
      incoming_.push_back(outgoing_);
      outgoing_.clear();
      return 1;
    }
    if (incoming_.empty()) return empty_allowed ? 1 : 0;
    incoming_.pop_front();
    read_offset_ = 0;
    return 1;
  }

  bool message_consumed() override {
    return !incoming_.empty() && read_offset_ == incoming_.front().size();
  }

  int set_io_timeout(int seconds) override {
    const int old = timeout_;
    timeout_ = seconds;
    return old;
  }
  int bytes_pending() override { return -1; }
  const char* my_ip_str() override { return "127.0.0.1"; }
  const char* peer_ip_text() override { return "127.0.0.1"; }
  bool peer_is_local() override { return true; }
  const char* default_peer_text() override { return default_peer_; }
  stream_type type() const override { return reli_sock; }
  Stream* duplicate() override { return nullptr; }
  bool has_crypto_key() const override { return cipher_ != nullptr; }
  bool must_encrypt() const override { return key_protocol_ == quarlo::CRYPT_PROTOCOL_AESGCM; }
  char* serialize() override { return strdup(""); }
  const char* restore_serialized(const char* text) override { return text; }
  int64_t bytes_left_in_message() override {
    if (incoming_.empty()) return -1;
    return static_cast<int64_t>(incoming_.front().size() - read_offset_);
  }

 private:
  bool streaming_cipher() const {
    return encrypting && cipher_ &&
           (key_protocol_ == quarlo::CRYPT_PROTOCOL_BLOWFISH ||
            key_protocol_ == quarlo::CRYPT_PROTOCOL_3DES);
  }
  void rewind_ciphers() {
    if (send_state_) send_state_->rewind_stream_state();
    if (receive_state_) receive_state_->rewind_stream_state();
  }

  std::deque<Bytes> incoming_;
  size_t read_offset_ = 0;
  Bytes outgoing_;
  std::vector<Bytes> sent_;
  int64_t emit_budget_ = -1;
  int timeout_ = 0;
  const char* default_peer_ = nullptr;
  int key_protocol_ = quarlo::CRYPT_PROTOCOL_NONE;
  std::unique_ptr<quarlo::Quarlo_Crypt_Base> cipher_;
  std::unique_ptr<quarlo::CryptoState> send_state_;
  std::unique_ptr<quarlo::CryptoState> receive_state_;
};

}  // namespace quarlo_test
