// The stream's own state: direction checks, secrets, the encryption switch,
// the deadline and the peer's name.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/support/log_capture.h"
#include "tests/support/memory_stream.h"

namespace stream_state_test {
namespace {

using quarlo_test::Bytes;
using quarlo_test::MemoryStream;

// Runs the stream's own state through an in-memory stream, with no network under it. Each test
// makes its own MemoryStream; what it sends after encode() comes back to the same object after
// decode(), so one object plays both ends of a secret's journey. Sections cover a bad direction or
// target, which ends the process with code 4, then the encryption switch, the deadline and the
// peer's name. The deadline tests also change the wall clock and the timeout factor, which outlive
// a stream and so are reset after each test. The key built here serves the secret tests that need
// one.
quarlo::CryptKey blowfish_key() {
  const unsigned char bytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  return quarlo::CryptKey(bytes, 16, quarlo::CRYPT_PROTOCOL_BLOWFISH, 0);
}

// ---- direction --------------------------------------------------------------

struct DirectionCase {
  int coding;
  const char* state;  // the message's ending
};

// Neither value is a direction the stream accepts, and each has its own ending. Spliced after an
// overload's signature, 2 gives "Stream::code(int &i) has unknown direction!" and 7 gives
// "Stream::code(int &i)'s _coding is illegal!".
const DirectionCase kBadDirections[] = {{2, " has unknown direction!"},
                                        {7, "'s _coding is illegal!"}};

TEST(StreamDirectionDeathTest, EveryOverloadNamesItselfWhenTheDirectionIsBad) {
  for (const DirectionCase& c : kBadDirections) {
    SCOPED_TRACE(c.coding);
    // The closing quote and "at line" pin the end of the message, so extra text after the ending
    // would not match.
    const std::string tail = std::string(c.state) + "\" at line";
    // The block runs in a child process, so the stream is made inside it and the exit with code 4
    // leaves the test itself running. The signature is part of a regular expression, hence the
    // escaped brackets and stars.
    EXPECT_EXIT(
        {
          MemoryStream s;
          s.force_coding(c.coding);
          int i = 0;
          s.code(i);
        },
        ::testing::ExitedWithCode(4), "ERROR \"ERROR: Stream::code\\(int &i\\)" + tail);
    EXPECT_EXIT(
        {
          MemoryStream s;
          s.force_coding(c.coding);
          char* p = nullptr;
          s.code(p);
        },
        ::testing::ExitedWithCode(4), "ERROR \"ERROR: Stream::code\\(char \\*&s\\)" + tail);
    EXPECT_EXIT(
        {
          MemoryStream s;
          s.force_coding(c.coding);
          char block[2];
          s.code(block, 2);
        },
        ::testing::ExitedWithCode(4), "ERROR \"ERROR: Stream::code\\(void \\*p, int l\\)" + tail);
    EXPECT_EXIT(
        {
          MemoryStream s;
          s.force_coding(c.coding);
          char* p = nullptr;
          s.code_nullstr(p);
        },
        ::testing::ExitedWithCode(4), "ERROR \"ERROR: Stream::code_nullstr\\(char \\*&s\\)" + tail);
  }
}

// A char pointer that is read into must be null on entry, and a caller's buffer needs an address
// and room for at least one byte. A message is delivered first in each block, so it is the target
// that stops the read and not a lack of data.
TEST(StreamDirectionDeathTest, ReadsIntoOccupiedOrMissingTargetsAreProgrammingErrors) {
  EXPECT_EXIT(
      {
        MemoryStream s;
        s.deliver({'a', 0});
        s.decode();
        char* p = strdup("taken");
        s.get(p);
      },
      ::testing::ExitedWithCode(4), "Assertion ERROR on \\(s == 0\\)");
  EXPECT_EXIT(
      {
        MemoryStream s;
        s.deliver({0xAD});
        s.decode();
        char* p = strdup("taken");
        s.code_nullstr(p);
      },
      ::testing::ExitedWithCode(4), "Assertion ERROR on \\(s == 0\\)");
  // One assertion covers both halves of the buffer rule: here the length of 4 is fine and the
  // pointer is null, while the next block has a real buffer and length 0.
  EXPECT_EXIT(
      {
        MemoryStream s;
        s.deliver({'a', 0});
        s.decode();
        s.get(static_cast<char*>(nullptr), 4);
      },
      ::testing::ExitedWithCode(4), "Assertion ERROR on \\(s != 0 && l > 0\\)");
  EXPECT_EXIT(
      {
        MemoryStream s;
        s.deliver({'a', 0});
        s.decode();
        char buffer[1];
        s.get(buffer, 0);
      },
      ::testing::ExitedWithCode(4), "Assertion ERROR on \\(s != 0 && l > 0\\)");
}

// ---- encryption switch and secrets -------------------------------------------

TEST(StreamSecrets, EncryptionNeedsAKeyAndAesCannotBeSwitchedOff) {
  MemoryStream s;
  {
    quarlo_test::LogCapture log;
    EXPECT_FALSE(s.set_encrypting(true));
    EXPECT_EQ(log.lines().back(), "NOT enabling crypto - there was no key exchanged.");
  }
  const unsigned char aes[32] = {};
  s.install_key(quarlo::CryptKey(aes, 32, quarlo::CRYPT_PROTOCOL_AESGCM, 0));
  EXPECT_TRUE(s.set_encrypting(true));
  EXPECT_FALSE(s.set_encrypting(false));
  // The false answer alone could also mean "now off", so the state is asked for separately.
  EXPECT_TRUE(s.is_encrypting());
}

struct SecretCase {
  const char* name;
  int peer_sub_version;  // of 7.1.x; -1: no version stored
  bool key;
  bool encrypting_before;
  // This is about the secret's bytes on the wire, and the next field about the switch afterwards.
  // They differ where encryption is turned on for the secret alone.
  bool travels_encrypted;
  bool encrypting_after;
};

// The border lies between 7.1.2 and 7.1.3. A peer without a stored version counts as able to
// decrypt, so there the key alone decides.
const SecretCase kSecretCases[] = {
    {"peer 7.1.2 gets it plain", 2, true, false, false, false},
    {"peer 7.1.3 gets it encrypted", 3, true, false, true, false},
    {"no stored version and a key: encrypted", -1, true, false, true, false},
    {"no key: plain", -1, false, false, false, false},
    {"already encrypting stays on", -1, true, true, true, true},
};

TEST(StreamSecrets, ASecretGoesEncryptedOnlyWhereThePeerCanTakeIt) {
  for (const SecretCase& c : kSecretCases) {
    SCOPED_TRACE(c.name);
    MemoryStream s;
    if (c.peer_sub_version >= 0) {
      quarlo::VersionStamp version(7, 1, c.peer_sub_version, "");
      s.store_peer_version(&version);
    }
    // The key has to come before the switch, because set_encrypting(true) is refused without one.
    if (c.key) s.install_key(blowfish_key());
    if (c.encrypting_before) {
      ASSERT_TRUE(s.set_encrypting(true));
    }
    // Capturing starts after the setup, so the lines checked below come from the secret's own
    // round trip.
    quarlo_test::LogCapture log;
    s.encode();
    ASSERT_TRUE(s.emit_secret("pw"));
    // Checked before the message ends: emit_secret itself puts the switch back, without waiting
    // for end_of_message().
    EXPECT_EQ(s.is_encrypting(), c.encrypting_after);
    ASSERT_TRUE(s.end_of_message());
    const Bytes plain = {'p', 'w', 0};
    if (c.travels_encrypted) {
      // The three bytes are 'p', 'w' and the terminator, and the length form puts eight in front,
      // so 11 in all; this cipher adds none.
      EXPECT_EQ(s.sent().back().size(), 8u + 3u);  // length form, through the cipher
      EXPECT_EQ(
          std::search(s.sent().back().begin(), s.sent().back().end(), plain.begin(), plain.end()),
          s.sent().back().end());
    } else {
      EXPECT_EQ(s.sent().back(), plain);
    }
    s.decode();
    // Starts null and is released with free() below: this overload hands the text over to the
    // caller.
    char* secret = nullptr;
    ASSERT_TRUE(s.get_secret(secret));
    EXPECT_STREQ(secret, "pw");
    free(secret);
    EXPECT_EQ(s.is_encrypting(), c.encrypting_after);
    const auto lines = log.lines();
    // Both lines are expected in each row, even those where the secret travels plain, so they mark
    // the steps taken and do not show that a cipher was used.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "start encrypting secret"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "done encrypting secret"), lines.end());
  }
}

TEST(StreamSecrets, BorrowedSecretGivesItsLength) {
  MemoryStream s;
  s.install_key(blowfish_key());
  s.encode();
  ASSERT_TRUE(s.emit_secret("secret"));
  ASSERT_TRUE(s.end_of_message());
  s.decode();
  // This overload lends the text instead of giving it away, so nothing is freed here.
  const char* text = nullptr;
  int length = 0;
  ASSERT_TRUE(s.get_secret(text, length));
  EXPECT_STREQ(text, "secret");
  // Six letters and the terminator: the length counts the closing zero.
  EXPECT_EQ(length, 7);
  EXPECT_FALSE(s.is_encrypting());
}

// ---- deadline ---------------------------------------------------------------------

class StreamDeadline : public ::testing::Test {
 protected:
  void SetUp() override { quarlo_platform::fix_wall_clock(1000000); }
  // Clock and factor belong to the process, not to a stream; left changed, they would move the
  // deadlines of later tests.
  void TearDown() override {
    quarlo_platform::reset_wall_clock();
    quarlo::Stream::set_timeout_factor(0);
  }
};

TEST_F(StreamDeadline, DueInZeroIsNowMinusOneClearsAndTheMultiplierScales) {
  MemoryStream s;
  s.set_due_in(0);
  EXPECT_EQ(s.due_time(), 1000000);
  // The deadline's own second still counts as in time: at 1000000 it has not passed, at 1000001 it
  // has.
  EXPECT_FALSE(s.due_time_passed());
  quarlo_platform::shift_wall_clock(1);
  EXPECT_TRUE(s.due_time_passed());

  s.set_due_in(-1);
  // Zero stands for "no deadline", which is why it has not passed although the clock is far beyond
  // it.
  EXPECT_EQ(s.due_time(), 0);
  EXPECT_FALSE(s.due_time_passed());

  // The setter answers the factor it replaces, here the 0 that TearDown also restores.
  EXPECT_EQ(quarlo::Stream::set_timeout_factor(3), 0);
  EXPECT_EQ(quarlo::Stream::timeout_factor(), 3);
  s.set_due_in(10);
  // The clock was moved on by one above, and the span of 10 is multiplied by 3: 1000001 + 30 =
  // 1000031.
  EXPECT_EQ(s.due_time(), 1000001 + 30);
  s.set_due_time(0);
  EXPECT_EQ(s.due_time(), 0);
}

TEST_F(StreamDeadline, HugeSpansDoNotOverflow) {
  quarlo::Stream::set_timeout_factor(INT32_MAX);
  MemoryStream s;
  s.set_due_in(INT32_MAX);
  // The product is just under 2^62, so it fits in 64 bits but not in 32. The cast widens the first
  // operand before the multiplication, or the expected value would itself overflow.
  EXPECT_EQ(s.due_time(), 1000000 + int64_t{INT32_MAX} * INT32_MAX);
}

// ---- peer naming and convenience -------------------------------------------------

TEST(StreamPeer, TextFallsBackToTheConnectionThenToUnknown) {
  MemoryStream s;
  EXPECT_STREQ(s.peer_text(), "(unknown peer)");
  s.set_default_peer_text("<127.0.0.1:9618>");
  EXPECT_STREQ(s.peer_text(), "<127.0.0.1:9618>");
  s.set_peer_text("collector");
  EXPECT_STREQ(s.peer_text(), "collector");
  // Null takes back the given name only; the connection's text was kept underneath and shows
  // again.
  s.set_peer_text(nullptr);
  EXPECT_STREQ(s.peer_text(), "<127.0.0.1:9618>");

  EXPECT_EQ(s.stored_peer_version(), nullptr);
  quarlo::VersionStamp version(7, 1, 2, "x");
  s.store_peer_version(&version);
  ASSERT_NE(s.stored_peer_version(), nullptr);
  EXPECT_EQ(s.stored_peer_version()->getSubMinorVer(), 2);
  s.store_peer_version(nullptr);
  EXPECT_EQ(s.stored_peer_version(), nullptr);
}

TEST(StreamPeer, IntMessagesAndEmptyMessagesOnce) {
  MemoryStream s;
  ASSERT_TRUE(s.encode_int_message(42, true));
  int v = 0;
  ASSERT_TRUE(s.decode_int_message(v, true));
  EXPECT_EQ(v, 42);

  s.encode();
  EXPECT_FALSE(s.end_of_message());
  // The permission is used up by one empty message: the end before it fails, the next succeeds and
  // the one after fails again.
  s.permit_empty_message_once();
  EXPECT_TRUE(s.end_of_message());
  EXPECT_FALSE(s.end_of_message());
}

}  // namespace
}  // namespace stream_state_test
