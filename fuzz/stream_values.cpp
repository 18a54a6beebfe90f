// Every decode form of the stream codec over arbitrary bytes, plain and
// encrypting with a fixed Blowfish key.
//
// Input: one flags byte (bit 0: encrypting), then the message. Each form
// reads the message from its start until it fails or the message is used
// up; a mixed pass lets the bytes themselves pick the next form. A value
// read in full and written again gives back the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/MyString.h"
#include "tests/support/memory_stream.h"

namespace {

using quarlo::Stream;
using quarlo_test::Bytes;
using quarlo_test::MemoryStream;

const unsigned char kValuesKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                      0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

// Reads one value, writes it again plainly and checks the bytes agree.
template <typename T>
int read_and_rewrite(Stream& s, bool check) {
  MemoryStream& in = static_cast<MemoryStream&>(s);
  const size_t start = in.read_offset();
  T value{};
  const int result = s.code(value);
  if (result && check) {
    const Bytes used(in.reading()->begin() + static_cast<std::ptrdiff_t>(start),
                     in.reading()->begin() + static_cast<std::ptrdiff_t>(in.read_offset()));
    MemoryStream out;
    out.encode();
    trap_unless(out.code(value) != 0);
    trap_unless(out.pending() == used);
  }
  return result;
}

using Form = std::function<int(Stream&, bool check)>;

enum class Demo : uint32_t { a = 1 };

const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      [](Stream& s, bool check) { return read_and_rewrite<char>(s, check); },
      [](Stream& s, bool check) { return read_and_rewrite<unsigned char>(s, check); },
      [](Stream& s, bool) {
        short v;
        return s.code(v);
      },
      [](Stream& s, bool) {
        unsigned short v;
        return s.code(v);
      },
      [](Stream& s, bool check) { return read_and_rewrite<int>(s, check); },
      [](Stream& s, bool check) { return read_and_rewrite<unsigned int>(s, check); },
      [](Stream& s, bool check) { return read_and_rewrite<int64_t>(s, check); },
      [](Stream& s, bool check) { return read_and_rewrite<uint64_t>(s, check); },
      [](Stream& s, bool) {
        float v;
        return s.code(v);
      },
      [](Stream& s, bool) {
        double v;
        return s.code(v);
      },
      [](Stream& s, bool) {
        char* v = nullptr;
        const int r = s.code(v);
        trap_unless(r ? v != nullptr : v == nullptr);
        free(v);
        return r;
      },
      [](Stream& s, bool) {
        char* v = nullptr;
        const int r = s.code_nullstr(v);
        free(v);
        return r;
      },
      [](Stream& s, bool) {
        std::string v;
        return s.code(v);
      },
      [](Stream& s, bool) {
        quarlo::MyString v;
        return s.code(v);
      },
      [](Stream& s, bool) {
        char buffer[7];
        const int r = s.get(buffer, sizeof buffer);
        trap_unless(memchr(buffer, 0, sizeof buffer) != nullptr);
        return r;
      },
      [](Stream& s, bool) {
        char one[1];
        return s.get(one, 1);
      },
      [](Stream& s, bool) {
        const char* p = nullptr;
        int length = -1;
        const int r = s.get_string_ptr(p, length);
        if (r && p) trap_unless(length >= 1 && strlen(p) < static_cast<size_t>(length) + 1);
        return r;
      },
      [](Stream& s, bool) {
        int a, b;
        return s.code_int_pair(a, b);
      },
      [](Stream& s, bool) {
        int e;
        return s.code_errno(e);
      },
      [](Stream& s, bool) {
        int f;
        return s.code_open_flags(f);
      },
      [](Stream& s, bool) {
        unsigned mode;
        return s.code_file_mode(mode);
      },
      [](Stream& s, bool) {
        unsigned char block[5];
        return s.code_block_ok(block, 5);
      },
      [](Stream& s, bool) {
        Demo d{};
        return s.code(d);
      },
      [](Stream& s, bool) {
        char* v = nullptr;
        const int r = s.get_secret(v);
        free(v);
        return r;
      },
      [](Stream& s, bool) {
        const char* p = nullptr;
        int length = 0;
        return s.get_secret(p, length);
      },
  };
  return all;
}

// One stream with the key installed, reused for every read: building the
// Blowfish schedule for each would cost more than the reads.
MemoryStream& reader(const Bytes& message, bool encrypting) {
  static MemoryStream* const s = [] {
    auto* stream = new MemoryStream;
    stream->install_key(
        quarlo::CryptKey(kValuesKey, sizeof kValuesKey, quarlo::CRYPT_PROTOCOL_BLOWFISH, 0));
    return stream;
  }();
  s->set_encrypting(encrypting);
  s->restart_reading(message);
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Logging without outputs: messages are dropped, not queued for a set-up
  // that never comes.
  static const bool logging_ready = (quarlo::dprintf_mark_configured(), true);
  (void)logging_ready;
  if (size < 1 || size > 4096) return 0;
  const bool encrypting = data[0] & 1;
  const Bytes message(data + 1, data + size);

  for (const Form& form : forms()) {
    MemoryStream& s = reader(message, encrypting);
    for (int i = 0; i < 512 && !s.message_consumed(); ++i) {
      if (!form(s, !encrypting)) break;
    }
    s.end_of_message();
  }

  // The bytes pick the forms: each read is preceded by a selector byte.
  MemoryStream& s = reader(message, encrypting);
  for (int i = 0; i < 512 && !s.message_consumed(); ++i) {
    unsigned char selector;
    if (s.get_bytes(&selector, 1) != 1) break;
    if (!forms()[selector % forms().size()](s, !encrypting)) break;
  }
  return 0;
}
