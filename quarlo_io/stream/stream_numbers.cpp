// Numbers on the stream: bytes, the 8-byte int and unsigned forms, the
// 64-bit form and doubles as mantissa and exponent.
#include <cfloat>
#include <climits>
#include <cmath>

#include "quarlo_io/stream/stream.h"
#include "quarlo_io/stream/stream_direction.h"
#include "quarlo_io/stream/wire_numbers.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace stream_internal {

// Separates the declared "unknown" direction, 2, from any other illegal value. It never returns,
// which is why the code() overloads need no return after their default case.
void bad_direction(int coding, const char* what) {
  if (coding == 2) EXCEPT("ERROR: Stream::%s has unknown direction!", what);
  EXCEPT("ERROR: Stream::%s's _coding is illegal!", what);
}

}  // namespace stream_internal

using stream_internal::bad_direction;

namespace {

// The largest 32-bit signed value, so a fraction below 1 in magnitude always scales to something
// that fits an int32_t.
constexpr double kMantissaScale = 2147483647.0;
// How the two infinities travel: the largest mantissa with an exponent no
// finite double has; it reads back as an infinity through ldexp.
constexpr int32_t kInfiniteMantissa = 2147483647;
constexpr int32_t kInfiniteExponent = 1024;

// Fills from the last byte backwards, taking the low byte each time: 0x01020304 in 4 bytes becomes
// 01 02 03 04. Bits above the given width are dropped.
void store_big_endian(unsigned char* out, uint64_t value, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) {
    out[k] = static_cast<unsigned char>(value & 0xFF);
    value >>= 8;
  }
}

// The inverse of store_big_endian: each step shifts the earlier bytes up by 8 bits, so the first
// byte ends as the most significant.
uint64_t load_big_endian(const unsigned char* in, int bytes) {
  uint64_t value = 0;
  for (int k = 0; k < bytes; ++k) value = (value << 8) | in[k];
  return value;
}

}  // namespace

// ---- writing ------------------------------------------------------------------

int Stream::put(char c) { return emit_bytes(&c, 1) == 1; }

int Stream::put(unsigned char c) { return emit_bytes(&c, 1) == 1; }

// The pad repeats the sign, which makes the 8 bytes a 64-bit two's complement number: -2 goes out
// as seven bytes FF and one FE. A failure part way leaves the bytes already accepted in the
// message.
int Stream::put(int i) {
  // Each pad byte goes to the connection by itself, then the value.
  const unsigned char pad = i < 0 ? 0xFF : 0x00;
  for (int k = 0; k < 4; ++k) {
    if (emit_bytes(&pad, 1) != 1) return 0;
  }
  unsigned char value[4];
  store_big_endian(value, static_cast<uint32_t>(i), 4);
  return emit_bytes(value, 4) == 4;
}

// The pad stays zero even when the top bit is set: 3000000000 goes out as 00 00 00 00 B2 D0 5E 00.
// The int reader would refuse that, as it sees a negative value without an FF pad.
int Stream::put(unsigned int i) {
  const unsigned char pad = 0x00;
  for (int k = 0; k < 4; ++k) {
    if (emit_bytes(&pad, 1) != 1) return 0;
  }
  unsigned char value[4];
  store_big_endian(value, i, 4);
  return emit_bytes(value, 4) == 4;
}

// The cast keeps the two's complement bits, so -1 becomes eight FF bytes, the same as its int
// form.
int Stream::put(int64_t l) { return put(static_cast<uint64_t>(l)); }

int Stream::put(uint64_t l) {
  unsigned char value[8];
  store_big_endian(value, l, 8);
  return emit_bytes(value, 8) == 8;
}

int Stream::put(double d) {
  // Refused before anything is written, so a NaN leaves the message as it was.
  if (std::isnan(d)) return 0;
  int32_t mantissa;
  int exponent;
  if (std::isinf(d)) {
    mantissa = d > 0 ? kInfiniteMantissa : -kInfiniteMantissa;
    exponent = kInfiniteExponent;
  } else {
    const double fraction = std::frexp(d, &exponent);  // |fraction| in [0.5, 1)
    // The cast cuts toward zero, so a double keeps about 31 bits of its fraction. For 1.0, frexp
    // gives 0.5 and exponent 1, and 1073741823.5 becomes 1073741823; the reader gets about
    // 0.9999999995 back.
    mantissa = static_cast<int32_t>(fraction * kMantissaScale);
  }
  return put(static_cast<int>(mantissa)) && put(exponent);
}

// ---- reading ------------------------------------------------------------------

int Stream::get(char& c) {
  if (get_bytes(&c, 1) != 1) {
    dprintf(D_NETWORK, "Stream::get(char) failed\n");
    return 0;
  }
  return 1;
}

int Stream::get(unsigned char& c) {
  if (get_bytes(&c, 1) != 1) {
    dprintf(D_NETWORK, "Stream::get(uchar) failed\n");
    return 0;
  }
  return 1;
}

// Only fetches the two halves; the pad is judged by the callers, because the right pad depends on
// the type and, for int, on the sign of the value. type_word serves the log lines alone.
int Stream::get_pad_and_value(unsigned char pad[4], unsigned char value[4], const char* type_word) {
  if (get_bytes(pad, 4) != 4) {
    dprintf(D_NETWORK, "Stream::get(%s) failed to read padding\n", type_word);
    return 0;
  }
  if (get_bytes(value, 4) != 4) {
    dprintf(D_NETWORK, "Stream::get(%s) failed to read int\n", type_word);
    return 0;
  }
  return 1;
}

int Stream::get(int& i) {
  unsigned char pad[4];
  unsigned char value[4];
  if (!get_pad_and_value(pad, value, "int")) return 0;
  // Stored before the pad is checked, since the sign of the value decides which pad is expected. A
  // caller that gets 0 may therefore find i changed; it is untouched only when the bytes could not
  // be read.
  i = static_cast<int32_t>(static_cast<uint32_t>(load_big_endian(value, 4)));
  const unsigned char expected = i < 0 ? 0xFF : 0x00;
  for (unsigned char byte : pad) {
    if (byte != expected) {
      dprintf(D_NETWORK, "Stream::get(int) incorrect pad received: %x\n",
              static_cast<unsigned>(static_cast<int>(static_cast<signed char>(byte))));
      return 0;
    }
  }
  return 1;
}

int Stream::get(unsigned int& i) {
  unsigned char pad[4];
  unsigned char value[4];
  if (!get_pad_and_value(pad, value, "uint")) return 0;
  i = static_cast<uint32_t>(load_big_endian(value, 4));
  for (unsigned char byte : pad) {
    if (byte != 0x00) {
      dprintf(D_NETWORK, "Stream::get(uint) incorrect pad received: %x\n",
              static_cast<unsigned>(static_cast<int>(static_cast<signed char>(byte))));
      return 0;
    }
  }
  return 1;
}

// Reads into a local first, so l keeps its old value when the read fails.
int Stream::get(int64_t& l) {
  uint64_t value;
  if (!get(value)) return 0;
  l = static_cast<int64_t>(value);
  return 1;
}

int Stream::get(uint64_t& l) {
  unsigned char value[8];
  if (get_bytes(value, 8) != 8) return 0;
  l = load_big_endian(value, 8);
  return 1;
}

int Stream::get(double& d) {
  int mantissa;
  int exponent;
  if (!get(mantissa) || !get(exponent)) return 0;
  // Reached only after both parts have been read, so a failure leaves d alone. The infinite form
  // gives 2147483647 / 2147483647 = 1.0, and ldexp(1.0, 1024) overflows to infinity.
  d = std::ldexp(mantissa / kMantissaScale, exponent);
  return 1;
}

// ---- both directions ---------------------------------------------------------

int Stream::code(char& c) {
  switch (_coding) {
    case 1: return put(c);
    case 0: return get(c);
    default: bad_direction(_coding, "code(char &c)");
  }
}

int Stream::code(unsigned char& c) {
  switch (_coding) {
    case 1: return put(c);
    case 0: return get(c);
    default: bad_direction(_coding, "code(unsigned char &c)");
  }
}

// Travels in the int form, 8 bytes. Reading has no range check: 70000 on the wire is stored as
// 4464 and still reported as success.
int Stream::code(short& s) {
  switch (_coding) {
    case 1: return put(static_cast<int>(s));
    case 0: {
      // The low 16 bits; a badly padded value is kept, as the int reader does.
      int value = s;
      int result = get(value);
      s = static_cast<short>(static_cast<uint16_t>(value));
      return result;
    }
    default: bad_direction(_coding, "code(short &s)");
  }
}

int Stream::code(unsigned short& s) {
  switch (_coding) {
    case 1: return put(static_cast<unsigned int>(s));
    case 0: {
      // Starts from the current s, so that when no value could be read the assignment below puts
      // the same number back.
      unsigned int value = s;
      int result = get(value);
      s = static_cast<unsigned short>(value);
      return result;
    }
    default: bad_direction(_coding, "code(unsigned short &s)");
  }
}

int Stream::code(int& i) {
  switch (_coding) {
    case 1: return put(i);
    case 0: return get(i);
    default: bad_direction(_coding, "code(int &i)");
  }
}

int Stream::code(unsigned int& i) {
  switch (_coding) {
    case 1: return put(i);
    case 0: return get(i);
    default: bad_direction(_coding, "code(unsigned int &i)");
  }
}

// Serves the enum template in the header, which converts to and from the unsigned value and stores
// the enum only after a successful read.
int Stream::code_enum_value(unsigned int& value) {
  switch (_coding) {
    case 1: return put(value);
    case 0: return get(value);
    default: bad_direction(_coding, "code(unsigned int &i)");
  }
}

int Stream::code(int64_t& l) {
  switch (_coding) {
    case 1: return put(l);
    case 0: return get(l);
    default: bad_direction(_coding, "code(int64_t &l)");
  }
}

int Stream::code(uint64_t& l) {
  switch (_coding) {
    case 1: return put(l);
    case 0: return get(l);
    default: bad_direction(_coding, "code(uint64_t &l)");
  }
}

int Stream::code(float& f) {
  switch (_coding) {
    case 1: return put(static_cast<double>(f));
    case 0: {
      double d;
      // A failed read leaves f unchanged. The range tests that follow come before the cast because
      // converting a double outside the float's range is undefined in C++.
      if (!get(d)) return 0;
      // Out of the float's range rounds to the infinity of its sign.
      if (d > FLT_MAX)
        f = HUGE_VALF;
      else if (d < -FLT_MAX)
        f = -HUGE_VALF;
      else
        f = static_cast<float>(d);
      return 1;
    }
    default: bad_direction(_coding, "code(float &f)");
  }
}

int Stream::code(double& d) {
  switch (_coding) {
    case 1: return put(d);
    case 0: return get(d);
    default: bad_direction(_coding, "code(double &d)");
  }
}

// When the first transfer fails the second is not tried, so second stays as it was.
int Stream::code_int_pair(int& first, int& second) { return code(first) && code(second); }

int Stream::code_errno(int& e) {
  switch (_coding) {
    case 1: {
      // The wire code goes through a local, so sending does not alter the caller's e; code(wire)
      // then takes the int overload in the same direction.
      int wire = errno_to_wire(e);
      return code(wire);
    }
    case 0: {
      int wire;
      if (!code(wire)) return 0;
      e = errno_from_wire(wire);
      return 1;
    }
    default: return code(e);  // ends the process naming the int overload
  }
}

int Stream::code_open_flags(int& flags) {
  switch (_coding) {
    case 1: {
      int wire = open_flags_to_wire(flags);
      return code(wire);
    }
    case 0: {
      int wire;
      // The flags are translated and stored only once the wire value has arrived whole.
      if (!code(wire)) return 0;
      flags = open_flags_from_wire(wire);
      return 1;
    }
    default: return code(flags);
  }
}

int Stream::code_file_mode(unsigned int& mode) {
  // The mode never travels: the writer sends 0 and the reader stores 0.
  unsigned short zero = 0;
  // Still moves the full 8 bytes, which keeps both ends in step. A nonzero value from the peer is
  // read and dropped.
  int result = code(zero);
  if (result && _coding == 0) mode = 0;
  return result;
}

// Returns a byte count, not a plain success flag: a short transfer is nonzero too, and so is a
// negative failure from emit_bytes. Callers needing the whole block use code_block_ok.
int Stream::code(void* p, int l) {
  switch (_coding) {
    case 1: return emit_bytes(p, l);
    case 0: return get_bytes(p, l);
    default: bad_direction(_coding, "code(void *p, int l)");
  }
}

// A negative length is refused before any byte moves, so a negative error count can never match l.
int Stream::code_block_ok(void* p, int l) {
  // A short or failed transfer is not success.
  return l >= 0 && code(p, l) == l ? 1 : 0;
}

}  // namespace quarlo
