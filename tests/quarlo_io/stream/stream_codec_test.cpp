// The stream's wire encoding, byte for byte, in both directions.
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_io/stream/wire_numbers.h"
#include "quarlo_utils/strings/MyString.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_stream.h"

namespace stream_codec_test {
namespace {

using quarlo::Stream;
using quarlo_test::Bytes;
using quarlo_test::MemoryStream;

// The wire form of an int: four bytes of sign padding, then the 32-bit value with its highest byte
// first. -2 becomes FF FF FF FF FF FF FF FE and 5 becomes 00 00 00 00 00 00 00 05.
Bytes int_form(int32_t v) {
  const unsigned char pad = v < 0 ? 0xFF : 0x00;
  // Shifting the unsigned copy brings in zeros, whatever the sign of v was.
  const auto u = static_cast<uint32_t>(v);
  return {pad,
          pad,
          pad,
          pad,
          static_cast<unsigned char>(u >> 24),
          static_cast<unsigned char>(u >> 16),
          static_cast<unsigned char>(u >> 8),
          static_cast<unsigned char>(u)};
}

// Lets a table row join parts of a message: int_form(4) + Bytes{...} is a length followed by the
// string's bytes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives the characters without a closing NUL; rows that need one add Bytes{0}.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Puts an AES-GCM key on the stream: encryption can go on, and the bytes
// stay the codec's own (the framing, not the stream, encrypts AES packets).
void encrypt_without_cipher(MemoryStream& s) {
  const unsigned char key[32] = {1};
  s.install_key(quarlo::CryptKey(key, 32, quarlo::CRYPT_PROTOCOL_AESGCM, 0));
  // ASSERT_TRUE leaves this helper but not the calling test, which runs on with the failure
  // already recorded.
  ASSERT_TRUE(s.set_encrypting(true));
}

// One value: what the writer sends, and what the reader makes of it.
struct WireCase {
  const char* name;
  bool encrypting;
  std::function<int(Stream&)> write;
  // The complete message, compared with what was sent; a missing or extra byte fails the case.
  Bytes wire;
  std::function<void(Stream&)> read_back;  // decodes and checks the value
};

const WireCase kWireCases[] = {
    {"int -1",
     false,
     [](Stream& s) {
       int v = -1;
       return s.code(v);
     },
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     [](Stream& s) {
       int v = 0;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, -1);
     }},
    {"int 1",
     false,
     [](Stream& s) {
       int v = 1;
       return s.code(v);
     },
     {0, 0, 0, 0, 0, 0, 0, 1},
     [](Stream& s) {
       int v = 0;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, 1);
     }},
    {"unsigned 0x80000000",
     false,
     [](Stream& s) {
       // The top bit is set, but an unsigned value is padded with zeros. As an int the same 32
       // bits would be negative and carry FF padding.
       unsigned v = 0x80000000u;
       return s.code(v);
     },
     {0, 0, 0, 0, 0x80, 0, 0, 0},
     [](Stream& s) {
       unsigned v = 0;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, 0x80000000u);
     }},
    {"short -2", false,
     [](Stream& s) {
       // A short is widened to an int before it travels, so it takes eight bytes as well.
       short v = -2;
       return s.code(v);
     },
     int_form(-2),
     [](Stream& s) {
       short v = 0;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, -2);
     }},
    {"unsigned short 0xFFFF",
     false,
     [](Stream& s) {
       unsigned short v = 0xFFFF;
       return s.code(v);
     },
     {0, 0, 0, 0, 0, 0, 0xFF, 0xFF},
     [](Stream& s) {
       unsigned short v = 0;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, 0xFFFF);
     }},
    {"char and unsigned char",
     false,
     [](Stream& s) {
       // Characters travel as one byte each, without padding.
       char c = 'q';
       unsigned char u = 0xF0;
       return s.code(c) && s.code(u);
     },
     {'q', 0xF0},
     [](Stream& s) {
       char c = 0;
       unsigned char u = 0;
       EXPECT_TRUE(s.code(c) && s.code(u));
       EXPECT_EQ(c, 'q');
       EXPECT_EQ(u, 0xF0);
     }},
    {"int64 -2",
     false,
     [](Stream& s) {
       // The value itself fills all eight bytes. For numbers that fit an int this looks the same
       // as the int form.
       int64_t v = -2;
       return s.code(v);
     },
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
     [](Stream& s) {
       int64_t v = 0;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, -2);
     }},
    {"long past 32 bits travels whole",
     false,
     [](Stream& s) {
       // The value needs 37 bits, so it would be damaged if a long were sent as a 32-bit number
       // with padding.
       long v = 0x123456789AL;
       return s.code(v);
     },
     {0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0x9A},
     [](Stream& s) {
       long v = 0;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, 0x123456789AL);
     }},
    {"uint64 max", false,
     [](Stream& s) {
       uint64_t v = UINT64_MAX;
       return s.code(v);
     },
     Bytes(8, 0xFF),
     [](Stream& s) {
       uint64_t v = 0;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, UINT64_MAX);
     }},
    {"double 1.0", false,
     [](Stream& s) {
       // A double travels as two ints, fraction and exponent. 1.0 is 0.5 * 2^1; the fraction is
       // scaled by 2147483647 and cut off, 1073741823.5 to 1073741823, and the exponent 1 follows.
       double d = 1.0;
       return s.code(d);
     },
     int_form(1073741823) + int_form(1),
     [](Stream& s) {
       double d = 0;
       EXPECT_TRUE(s.code(d));
       // The cut-off half is lost for good: 2 * 1073741823 / 2147483647 falls short of 1 by about
       // 4.7e-10, so the check allows 1e-9.
       EXPECT_NEAR(d, 1.0, 1e-9);
     }},
    {"double 0.0", false,
     [](Stream& s) {
       double d = 0.0;
       return s.code(d);
     },
     int_form(0) + int_form(0),
     [](Stream& s) {
       double d = 5;
       EXPECT_TRUE(s.code(d));
       EXPECT_EQ(d, 0.0);
     }},
    {"double -infinity", false,
     [](Stream& s) {
       // Infinity goes out as a full fraction of -1 with exponent 1024. A finite double has a
       // fraction below 1 in size, and -1 * 2^1024 lies beyond the largest double, so the reader
       // arrives at -infinity again.
       double d = -INFINITY;
       return s.code(d);
     },
     int_form(-2147483647) + int_form(1024),
     [](Stream& s) {
       double d = 0;
       EXPECT_TRUE(s.code(d));
       EXPECT_EQ(d, -INFINITY);
     }},
    {"float +infinity", false,
     [](Stream& s) {
       // The exponent is 1024, the limit of a double and not of a float: floats use the double's
       // form.
       float f = INFINITY;
       return s.code(f);
     },
     int_form(2147483647) + int_form(1024),
     [](Stream& s) {
       float f = 0;
       EXPECT_TRUE(s.code(f));
       EXPECT_EQ(f, INFINITY);
     }},
    {"float 0.75", false,
     [](Stream& s) {
       // 0.75 * 2147483647 is 1610612735.25, cut to 1610612735; the exponent is 0.
       float f = 0.75f;
       return s.code(f);
     },
     int_form(1610612735) + int_form(0),
     [](Stream& s) {
       float f = 0;
       EXPECT_TRUE(s.code(f));
       // Exact this time: the error of about 1.2e-10 is far smaller than the distance between
       // neighbouring floats at 0.75, so rounding to float restores the value.
       EXPECT_EQ(f, 0.75f);
     }},
    {"null pointer as a string is the empty string",
     false,
     [](Stream& s) { return s.emit(static_cast<const char*>(nullptr)); },
     {0},
     [](Stream& s) {
       char* v = nullptr;
       EXPECT_TRUE(s.get(v));
       EXPECT_STREQ(v, "");
       // get hands out a buffer of its own, which the caller releases with free.
       free(v);
     }},
    {"null string marker, nullable read",
     false,
     [](Stream& s) {
       char* v = nullptr;
       // Null is sent as the single byte 0xAD without a NUL, and so stays distinct from the empty
       // string, which is a single 0.
       return s.code_nullstr(v);
     },
     {0xAD},
     [](Stream& s) {
       char* v = nullptr;
       EXPECT_TRUE(s.code_nullstr(v));
       EXPECT_EQ(v, nullptr);
     }},
    {"null string marker, plain read gives a new empty string",
     false,
     [](Stream& s) { return s.emit_nullstr(nullptr); },
     {0xAD},
     [](Stream& s) {
       char* v = nullptr;
       EXPECT_TRUE(s.get(v));
       // The same marker read by get instead of get_nullstr: the caller receives an allocated
       // empty string and never has to deal with null after a success.
       ASSERT_NE(v, nullptr);
       EXPECT_STREQ(v, "");
       free(v);
     }},
    {"std::string",
     false,
     [](Stream& s) {
       std::string v = "hi";
       return s.code(v);
     },
     {'h', 'i', 0},
     [](Stream& s) {
       std::string v = "old";
       // The previous content must be replaced, not appended to.
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, "hi");
     }},
    {"MyString",
     false,
     [](Stream& s) {
       quarlo::MyString v("abc");
       return s.code(v);
     },
     {'a', 'b', 'c', 0},
     [](Stream& s) {
       quarlo::MyString v;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, "abc");
     }},
    {"encrypted abc", true,
     [](Stream& s) {
       // code serves both directions and so wants a modifiable pointer; the cast is for the
       // signature, as encoding only reads the text.
       char* v = const_cast<char*>("abc");
       return s.code(v);
     },
     int_form(4) + Bytes{0x61, 0x62, 0x63, 0},
     [](Stream& s) {
       const char* v = nullptr;
       int length = 0;
       EXPECT_TRUE(s.get_string_ptr(v, length));
       EXPECT_STREQ(v, "abc");
       // With encryption on, the string is preceded by its length, and that length includes the
       // NUL: 3 + 1 = 4.
       EXPECT_EQ(length, 4);
     }},
    {"encrypted null", true, [](Stream& s) { return s.emit_nullstr(nullptr); },
     int_form(1) + Bytes{0xAD},
     [](Stream& s) {
       // Under encryption the null marker also gets a length, here 1 for the marker byte alone.
       char* v = nullptr;
       EXPECT_TRUE(s.get_nullstr(v));
       EXPECT_EQ(v, nullptr);
     }},
    {"string led by 0xAD reads as null and leaves the rest",
     false,
     [](Stream& s) { return s.emit("\xADxyz"); },
     {0xAD, 'x', 'y', 'z', 0},
     [](Stream& s) {
       char* first = nullptr;
       char* rest = nullptr;
       // The nullable read takes the first byte for the null marker and consumes just that one.
       // What remains, "xyz" and its NUL, is a complete string for the next read.
       EXPECT_TRUE(s.get_nullstr(first));
       EXPECT_EQ(first, nullptr);
       EXPECT_TRUE(s.get(rest));
       EXPECT_STREQ(rest, "xyz");
       free(rest);
     }},
    {"embedded NUL cuts the string; the rest is the next value",
     false,
     [](Stream& s) {
       // The explicit length 5 keeps the inner NUL in the string. The writer sends the five
       // characters and a closing NUL, and the reader stops at the first NUL it meets, so one
       // write turns into two reads.
       std::string v("ab\0cd", 5);
       return s.code(v);
     },
     {'a', 'b', 0, 'c', 'd', 0},
     [](Stream& s) {
       std::string first, second;
       EXPECT_TRUE(s.code(first));
       EXPECT_TRUE(s.code(second));
       EXPECT_EQ(first, "ab");
       EXPECT_EQ(second, "cd");
     }},
    {"int pair", false,
     [](Stream& s) {
       int a = 7, b = -7;
       return s.code_int_pair(a, b);
     },
     int_form(7) + int_form(-7),
     [](Stream& s) {
       int a = 0, b = 0;
       EXPECT_TRUE(s.code_int_pair(a, b));
       EXPECT_EQ(a, 7);
       EXPECT_EQ(b, -7);
     }},
    {"file mode never travels", false,
     [](Stream& s) {
       // The writer puts 0 on the wire whatever the mode is, and the reader's own 0644 is
       // overwritten by that 0.
       unsigned mode = 0755;
       return s.code_file_mode(mode);
     },
     int_form(0),
     [](Stream& s) {
       unsigned mode = 0644;
       EXPECT_TRUE(s.code_file_mode(mode));
       EXPECT_EQ(mode, 0u);
     }},
    {"open flags", false,
     [](Stream& s) {
       // The wire has its own flag bits: 0x1000 for append, 0x100 for create and 0x1 for
       // write-only make 0x1101. O_NONBLOCK has no bit there and is dropped.
       int f = O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK;
       return s.code_open_flags(f);
     },
     int_form(0x1101),
     [](Stream& s) {
       int f = 0;
       EXPECT_TRUE(s.code_open_flags(f));
       EXPECT_EQ(f, O_WRONLY | O_CREAT | O_APPEND);  // no O_BINARY on this host
     }},
    {"errno that differs on this host", false,
     [](Stream& s) {
       // 36 on a Linux host but 38 on the wire, where 36 means EDEADLK. Sent unchanged, it would
       // arrive as another error.
       int e = ENAMETOOLONG;
       return s.code_errno(e);
     },
     int_form(38),
     [](Stream& s) {
       int e = 0;
       EXPECT_TRUE(s.code_errno(e));
       EXPECT_EQ(e, ENAMETOOLONG);
     }},
    {"raw block",
     false,
     [](Stream& s) {
       // A block has neither length nor terminator, so a zero inside it is ordinary data and the
       // reader must know the size.
       char b[3] = {1, 0, 2};
       return s.code_block_ok(b, 3);
     },
     {1, 0, 2},
     [](Stream& s) {
       char b[3] = {};
       EXPECT_EQ(s.code_block_ok(b, 3), 1);
       EXPECT_EQ(b[2], 2);
     }},
};

TEST(StreamWire, EveryValueEncodesByteForByteAndReadsBack) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.name);
    MemoryStream s;
    // The key has to be in place before the value is written, because encryption changes how
    // strings are framed.
    if (c.encrypting) encrypt_without_cipher(s);
    s.encode();
    EXPECT_TRUE(c.write(s));
    // Checked with ASSERT because the next line takes the last sent message, which need not exist
    // if this failed.
    ASSERT_TRUE(s.end_of_message());
    EXPECT_EQ(s.sent().back(), c.wire);
    s.decode();
    c.read_back(s);
    // Finds readers that give the right value but leave bytes behind, which the next value would
    // then be read from.
    EXPECT_TRUE(s.message_consumed());
  }
}

// Bytes a writer of this system does not send, as a peer might.
struct ReadCase {
  const char* name;
  Bytes wire;
  std::function<void(Stream&)> read;
};

const ReadCase kReadCases[] = {
    {"unsigned 0x80000000 read as int: value kept, pad refused",
     {0, 0, 0, 0, 0x80, 0, 0, 0},
     [](Stream& s) {
       // The 32 bits 80000000 are negative as an int, so the padding should be FF but is 0. The
       // value is stored all the same; the return value is what tells the caller not to use it.
       quarlo_test::LogCapture log;
       int v = 0;
       EXPECT_FALSE(s.code(v));
       EXPECT_EQ(v, INT_MIN);
       EXPECT_EQ(log.lines().back(), "Stream::get(int) incorrect pad received: 0");
     }},
    {"pad byte 0x80 prints sign-extended",
     {0x80, 0, 0, 0, 0, 0, 0, 5},
     [](Stream& s) {
       // The message prints the pad byte as a signed char: 0x80 is -128 and comes out as ffffff80.
       quarlo_test::LogCapture log;
       int v = 0;
       EXPECT_FALSE(s.code(v));
       EXPECT_EQ(v, 5);
       EXPECT_EQ(log.lines().back(), "Stream::get(int) incorrect pad received: ffffff80");
     }},
    {"unsigned with a 0xFF pad",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     [](Stream& s) {
       quarlo_test::LogCapture log;
       unsigned v = 0;
       EXPECT_FALSE(s.code(v));
       EXPECT_EQ(log.lines().back(), "Stream::get(uint) incorrect pad received: ffffffff");
     }},
    {"0x00010000 into a short keeps 0", int_form(0x10000),
     [](Stream& s) {
       // 0x10000 is a valid int, so the read succeeds, but its low 16 bits are 0 and a short holds
       // no more. A value too large for the type is not reported.
       short v = 9;
       EXPECT_TRUE(s.code(v));
       EXPECT_EQ(v, 0);
     }},
    {"short read of the padding",
     {0, 0},
     [](Stream& s) {
       quarlo_test::LogCapture log;
       // The four padding bytes come first and only two are there. The read ends before the value,
       // so v keeps its 3.
       int v = 3;
       EXPECT_FALSE(s.code(v));
       EXPECT_EQ(v, 3);
       EXPECT_EQ(log.lines().back(), "Stream::get(int) failed to read padding");
     }},
    {"short read of the value",
     {0, 0, 0, 0, 1},
     [](Stream& s) {
       quarlo_test::LogCapture log;
       // Here the padding is complete but only one of the four value bytes follows, which gives a
       // different message.
       int v = 3;
       EXPECT_FALSE(s.code(v));
       EXPECT_EQ(log.lines().back(), "Stream::get(int) failed to read int");
     }},
    {"empty message has no char",
     {},
     [](Stream& s) {
       quarlo_test::LogCapture log;
       char c;
       EXPECT_FALSE(s.code(c));
       EXPECT_EQ(log.lines().back(), "Stream::get(char) failed");
     }},
    {"get(char*, 4) of abcd", text("abcd") + Bytes{0},
     [](Stream& s) {
       char buffer[4];
       // "abcd" needs five bytes with its NUL. The buffer gets the first three characters and a
       // NUL, and the 0 tells the caller that the text was cut.
       EXPECT_EQ(s.get(buffer, 4), 0);
       EXPECT_STREQ(buffer, "abc");
     }},
    {"get(char*, 8) of abc fills with NULs", text("abc") + Bytes{0},
     [](Stream& s) {
       char buffer[8];
       // Filled with 'x' first, so the NULs found behind "abc" must have been written by get.
       memset(buffer, 'x', sizeof buffer);
       EXPECT_EQ(s.get(buffer, 8), 1);
       EXPECT_EQ(std::string(buffer, 8), std::string("abc\0\0\0\0\0", 8));
     }},
    {"get(char*, l) of a null string copies the empty string",
     {0xAD},
     [](Stream& s) {
       char buffer[4] = {'x', 'x', 'x', 'x'};
       EXPECT_EQ(s.get(buffer, 4), 1);
       EXPECT_STREQ(buffer, "");
     }},
    {"string without its NUL fails", text("abc"),
     [](Stream& s) {
       char* v = nullptr;
       // Without a NUL there is no end to the string. The pointer stays null, so there is nothing
       // to free, while a std::string is emptied and does not keep its old text.
       EXPECT_FALSE(s.get(v));
       EXPECT_EQ(v, nullptr);
       std::string str = "old";
       EXPECT_FALSE(s.get(str));
       EXPECT_EQ(str, "");
     }},
    {"unlisted wire errno passes unchanged", int_form(35),
     [](Stream& s) {
       int e = 0;
       // 35 is not among the listed wire codes, so it is handed over as it came.
       EXPECT_TRUE(s.code_errno(e));
       EXPECT_EQ(e, 35);
     }},
};

TEST(StreamWire, ReadsOfBytesAPeerMaySend) {
  for (const ReadCase& c : kReadCases) {
    SCOPED_TRACE(c.name);
    MemoryStream s;
    // The bytes are put in directly, with no writer involved. Unlike the round trips above,
    // nothing checks that the message was used up, since several cases stop in the middle.
    s.deliver(c.wire);
    s.decode();
    c.read(s);
  }
}

TEST(StreamWire, NaNCannotBeSent) {
  MemoryStream s;
  s.encode();
  double d = NAN;
  // NaN has no fraction and exponent that would bring it back, so the writer refuses it.
  EXPECT_FALSE(s.code(d));
  float f = NAN;
  EXPECT_FALSE(s.code(f));
}

TEST(StreamWire, ErrnoTableBothWays) {
  // host value -> wire code for the listed names, and the host values that
  // would read back as another error.
  const std::pair<int, int> table[] = {
      {EPERM, 1},      {ENOENT, 2},  {ESRCH, 3},    {EINTR, 4},         {EIO, 5},     {ENXIO, 6},
      {E2BIG, 7},      {ENOEXEC, 8}, {EBADF, 9},    {ECHILD, 10},       {EAGAIN, 11}, {ENOMEM, 12},
      {EACCES, 13},    {EFAULT, 14}, {EBUSY, 16},   {EEXIST, 17},       {EXDEV, 18},  {ENODEV, 19},
      {ENOTDIR, 20},   {EISDIR, 21}, {EINVAL, 22},  {ENFILE, 23},       {EMFILE, 24}, {ENOTTY, 25},
      {EFBIG, 27},     {ENOSPC, 28}, {ESPIPE, 29},  {EROFS, 30},        {EMLINK, 31}, {EPIPE, 32},
      {EDOM, 33},      {ERANGE, 34}, {EDEADLK, 36}, {ENAMETOOLONG, 38}, {ENOLCK, 39}, {ENOSYS, 40},
      {ENOTEMPTY, 41}, {EILSEQ, 42}};
  // Up to ERANGE the two numberings agree on a Linux host; from EDEADLK on, 35 here and 36 on the
  // wire, they part. Each pair is checked in both directions, so no two names can share a code.
  for (const auto& [host, wire] : table) {
    SCOPED_TRACE(host);
    EXPECT_EQ(quarlo::errno_to_wire(host), wire);
    EXPECT_EQ(quarlo::errno_from_wire(wire), host);
  }
  EXPECT_EQ(quarlo::errno_to_wire(ELOOP), 5);   // 40 on this host is ENOSYS on the wire
  EXPECT_EQ(quarlo::errno_to_wire(ENOMSG), 5);  // 42 is EILSEQ on the wire
  // Not listed either, but its number 26 is no listed wire code, so it can travel unchanged
  // without being taken for another error.
  EXPECT_EQ(quarlo::errno_to_wire(ETXTBSY), ETXTBSY);
  EXPECT_EQ(quarlo::errno_to_wire(ECONNRESET), ECONNRESET);
  EXPECT_EQ(quarlo::errno_from_wire(104), 104);
}

TEST(StreamWire, OpenFlagsTable) {
  const std::pair<int, int> table[] = {
      {O_RDONLY, 0},      {O_WRONLY, 0x1},
      {O_RDWR, 0x2},      {O_CREAT, 0x100},
      {O_TRUNC, 0x200},   {O_EXCL, 0x400},
      {O_APPEND, 0x1000}, {O_RDWR | O_CREAT | O_TRUNC | O_EXCL, 0x702}};
  // Host and wire bits differ, O_CREAT being 0x40 on common Linux hosts and 0x100 on the wire. The
  // last row shows that flags combine bit by bit: 0x2 + 0x100 + 0x200 + 0x400 = 0x702.
  for (const auto& [host, wire] : table) {
    SCOPED_TRACE(wire);
    EXPECT_EQ(quarlo::open_flags_to_wire(host), wire);
    EXPECT_EQ(quarlo::open_flags_from_wire(wire), host);
  }
  // Neither flag has a wire bit, so what is left is 0, plain read-only.
  EXPECT_EQ(quarlo::open_flags_to_wire(O_NONBLOCK | O_CLOEXEC), 0);
  EXPECT_EQ(quarlo::open_flags_from_wire(0x8000), O_RDONLY);  // the reference's O_BINARY
}

// An encrypted string's length is the peer's word: a length below 1 or
// beyond what the message holds is refused before anything is allocated.
TEST(StreamWire, EncryptedLengthsThePeerCannotBackAreRefusedUnallocated) {
  // 0 and -5 are too small, since even an empty string counts its NUL. INT_MAX and 100 exceed the
  // 4 bytes that follow the length.
  const int32_t lengths[] = {0, -5, INT_MAX, 100};
  for (int32_t length : lengths) {
    SCOPED_TRACE(length);
    MemoryStream s;
    encrypt_without_cipher(s);
    s.deliver(int_form(length) + text("abc") + Bytes{0});
    s.decode();
    char* v = nullptr;
    EXPECT_FALSE(s.get(v));
    EXPECT_EQ(v, nullptr);
    // A capacity of 0 shows that the refusal came before the buffer was made, so a false length
    // costs no memory.
    EXPECT_EQ(s.decrypt_buffer_capacity(), 0);
  }
}

TEST(StreamWire, EncryptedStringWithoutItsNulIsStillTerminated) {
  MemoryStream s;
  encrypt_without_cipher(s);
  // The length covers the three letters alone. The reader must add a terminator itself, which
  // takes one byte more than the announced length.
  s.deliver(int_form(3) + text("abc"));
  s.decode();
  char* v = nullptr;
  ASSERT_TRUE(s.get(v));
  EXPECT_STREQ(v, "abc");
  free(v);
}

TEST(StreamWire, EncryptedBufferIsReusedAndGrownOnlyForLongerStrings) {
  MemoryStream s;
  encrypt_without_cipher(s);
  s.encode();
  // With their NULs the strings take 14, 6 and 22 bytes: the second fits the buffer made for the
  // first, the third does not.
  ASSERT_TRUE(s.emit("a long string") && s.emit("short") && s.emit("a longer string still"));
  ASSERT_TRUE(s.end_of_message());
  s.decode();
  std::string v;
  ASSERT_TRUE(s.get(v));
  const int first = s.decrypt_buffer_capacity();
  ASSERT_TRUE(s.get(v));
  EXPECT_EQ(v, "short");
  EXPECT_EQ(s.decrypt_buffer_capacity(), first);
  ASSERT_TRUE(s.get(v));
  EXPECT_EQ(v, "a longer string still");
  EXPECT_GT(s.decrypt_buffer_capacity(), first);
}

TEST(StreamWire, ShortOrFailedBlocksAreNotSuccess) {
  MemoryStream reader;
  reader.deliver({1, 2});
  reader.decode();
  char block[4];
  // The plain code reports how many bytes it got, 2 of 4, which is non-zero and easily taken for
  // success. code_block_ok turns anything but the full size into 0.
  EXPECT_EQ(reader.code(block, 4), 2);  // the count, as slot 2 gives it
  EXPECT_EQ(reader.code_block_ok(block, 4), 0);

  MemoryStream writer;
  // Allows three bytes to go out, one fewer than the block needs.
  writer.limit_emits(3);
  writer.encode();
  EXPECT_EQ(writer.code_block_ok(block, 4), 0);
  int v = 1;
  EXPECT_FALSE(writer.code(v));  // no room left for an int
}

TEST(StreamWire, EnumerationsTravelUnsigned) {
  enum class Colour : uint32_t { red = 1, blue = 0xFFFFFFF0u };
  MemoryStream s;
  s.encode();
  // blue has its top bit set, so the zero padding below shows that the enumeration is sent as
  // unsigned. With an int's sign rule the padding would be FF.
  Colour c = Colour::blue;
  ASSERT_TRUE(s.code(c));
  ASSERT_TRUE(s.end_of_message());
  EXPECT_EQ(s.sent().back(), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0}));
  s.decode();
  Colour back = Colour::red;
  ASSERT_TRUE(s.code(back));
  EXPECT_EQ(back, Colour::blue);
}

}  // namespace
}  // namespace stream_codec_test
