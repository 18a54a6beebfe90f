// The serialized text of a TCP socket: its exact shape, what travels in it
// (version, keys with their counters, digests, MAC key), restoring with and
// without a handle, malformed texts, and a real hand-over to a child.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"

// Checks the text in which a ReliSock is written by serialize and read back by restore_serialized:
// fields ended by '*', the descriptor number first. Several tests take the text from one end of a
// loopback pair, restore it into a fresh socket and exchange messages with the other end, which
// shows that the connection, keys and packet counters carry on. A socket that already has a
// descriptor keeps it, while one without takes the number in the text, so the tests either dup the
// descriptor or let go of it before two objects own it. Malformed texts end the process and
// therefore run as death tests.
extern char** environ;

namespace {

using quarlo_test::Bytes;
using quarlo_test::key_of;
using quarlo_test::pattern;
using quarlo_test::regex_quoted;
using quarlo_test::ReliPair;
using quarlo_test::TestReliSock;

constexpr const char* kHandedSocketVariable = "QUARLO_TEST_HANDED_SOCKET";

// serialize hands back a buffer that the caller must free, so it is copied into a string first. A
// null result fails the test but still yields an empty string, and free accepts null.
std::string text_of(quarlo::ReliSock& sock) {
  char* text = sock.serialize();
  EXPECT_NE(nullptr, text);
  std::string copy = text ? text : "";
  free(text);
  return copy;
}

TEST(ReliSockSerializedText, PlainConnectedSocketHasTheExactShape) {
  ReliPair pair;
  pair.a.set_timeout_raw(20);
  // In order: descriptor, state, time-out, authentication flag, user length, version length, then
  // user and version, which are both empty here and so leave three stars in a row. Behind the
  // address, the seven zeros are the key length, five digest numbers and the MAC key length.
  const std::string expected = std::to_string(pair.a.get_file_desc()) +
                               "*3*20*0*0*0***0*<127.0.0.1:" + std::to_string(pair.a.peer_port()) +
                               ">*0*0*0*0*0*0*0*";
  EXPECT_EQ(expected, text_of(pair.a));
}

TEST(ReliSockSerializedText, UserAndVersionTravelWithBlanksAsUnderscores) {
  struct Case {
    const char* version;
    const char* written;
    const char* restored;
  };
  // Writing turns blanks into underscores and restoring turns underscores into blanks, so an
  // underscore of the version's own does not survive: build_7 is written unchanged but comes back
  // as "build 7".
  for (const Case& c :
       {Case{"$QuarloVersion: 9.1.2 Mar 3 2025 $", "$QuarloVersion:_9.1.2_Mar_3_2025_$",
             "$QuarloVersion: 9.1.2 Mar 3 2025 $"},
        Case{"$QuarloVersion: 9.1.2 build_7 $", "$QuarloVersion:_9.1.2_build_7_$",
             "$QuarloVersion: 9.1.2 build 7 $"}}) {
    SCOPED_TRACE(c.version);
    ReliPair pair;
    pair.a.assign_full_user("alice@example.org");
    pair.a.set_authentication_tried(true);
    const quarlo::VersionStamp stamp(c.version);
    pair.a.store_peer_version(&stamp);
    const std::string text = text_of(pair.a);
    const std::string version_field = std::string("*") + c.written + "*";
    EXPECT_NE(std::string::npos, text.find("*1*17*" + std::to_string(strlen(c.written)) +
                                           "*alice@example.org" + version_field))
        << text;

    TestReliSock copy;
    EXPECT_EQ(nullptr, copy.restore_serialized(text.c_str()));
    EXPECT_STREQ("alice@example.org", copy.full_user());
    EXPECT_STREQ("alice", copy.user_part());
    EXPECT_TRUE(copy.was_authentication_tried());
    ASSERT_NE(nullptr, copy.stored_peer_version());
    EXPECT_EQ(c.restored, copy.stored_peer_version()->toVersionString());
    EXPECT_EQ(pair.a.peer_port(), copy.peer_port());
    // This copy had no descriptor of its own and took pair.a's number from the text. It must let
    // go here, or two objects would own one descriptor.
    copy.invalidate_handle();
  }
}

TEST(ReliSockSerializedText, AesSocketCarriesKeyCountersAndDigests) {
  ReliPair pair;
  // The first message goes in the clear, before either end has a key; the 6000 bytes further down
  // are encrypted, so the counters have moved by the time the text is taken.
  ASSERT_TRUE(quarlo_test::send_message(pair.a, pattern(50, 1)));
  ASSERT_EQ(pattern(50, 1), quarlo_test::receive_message(pair.b, 50));
  const quarlo::CryptKey key = key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
  ASSERT_TRUE(quarlo_test::send_message(pair.a, pattern(6000, 2)));
  ASSERT_EQ(pattern(6000, 2), quarlo_test::receive_message(pair.b, 6000));

  quarlo_test::LogCapture log;
  const std::string text = text_of(pair.a);
  // The key length counts hex digits, 64 for 32 bytes, and the 80 digits ahead of the key are its
  // stream state. The digest length counts bytes instead: 64 there stands before 128 digits. The
  // only capture group is the key.
  const std::regex shape(
      "^[0-9]+\\*3\\*10\\*0\\*0\\*0\\*\\*\\*0\\*<127\\.0\\.0\\.1:[0-9]+>\\*"
      "64\\*3\\*1\\*[0-9A-F]{80}\\*([0-9A-F]{64})\\*"
      "1\\*1\\*1\\*0\\*64\\*[0-9A-F]{128}\\*0\\*$");
  // The match results hold iterators into text, so text has to stay alive and unchanged for as
  // long as parts is read.
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(text, parts, shape)) << text;

  // A copy on its own handle takes everything over and goes on with the
  // packet counters: the peer opens its next packet.
  TestReliSock copy;
  // Both objects now sit on one connection with the same counters, so from here on only the copy
  // sends and receives; pair.a would go on from counters that are already used up.
  quarlo_test::adopt(copy, dup(pair.a.get_file_desc()));
  const int own_handle = copy.get_file_desc();
  copy.restore_serialized(text.c_str());
  EXPECT_EQ(own_handle, copy.get_file_desc());
  EXPECT_TRUE(copy.is_encrypting());
  EXPECT_EQ(pair.a.get_crypto_key()->stream_state().encrypt_count,
            copy.get_crypto_key()->stream_state().encrypt_count);
  EXPECT_EQ(pair.a.final_digests(), copy.final_digests());
  // The session key travels in the text but never reaches the log.
  const std::string key_hex = parts[1].str();
  // The text writes keys in upper-case hex with two digits for each byte, so the leading zero
  // matters: 0x0A has to become "0A". The buffer's third char is for the terminator.
  std::string expected_hex;
  for (int i = 0; i < key.key_length(); ++i) {
    char pair_text[3];
    snprintf(pair_text, sizeof pair_text, "%02X", key.key_data()[i]);
    expected_hex += pair_text;
  }
  EXPECT_EQ(expected_hex, key_hex);
  EXPECT_EQ(0, log.count_containing(key_hex));
  ASSERT_TRUE(quarlo_test::send_message(copy, pattern(300, 3)));
  EXPECT_EQ(pattern(300, 3), quarlo_test::receive_message(pair.b, 300));
  // And reads what the peer sends next.
  ASSERT_TRUE(quarlo_test::send_message(pair.b, pattern(20, 4)));
  EXPECT_EQ(pattern(20, 4), quarlo_test::receive_message(copy, 20));
}

TEST(ReliSockSerializedText, DuplicateKeepsItsOwnHandleAndTheMacKey) {
  ReliPair pair;
  const quarlo::CryptKey mac_key = key_of(quarlo::CRYPT_PROTOCOL_NONE, 16);
  ASSERT_TRUE(pair.a.configure_mac(true, &mac_key, nullptr));
  ASSERT_TRUE(pair.b.configure_mac(true, &mac_key, nullptr));
  quarlo_test::LogCapture log;
  const std::string text = text_of(pair.a);
  EXPECT_NE(std::string::npos, text.find("*32*"));
  std::unique_ptr<quarlo::Stream> duplicate(pair.a.duplicate());
  // The MAC key travels, but is never logged.
  const std::string key_hex = text.substr(text.find("*32*") + 4, 32);
  EXPECT_EQ(0, log.count_containing(key_hex));
  // duplicate returns the base class, and static_cast does not check the type; it holds because
  // the duplicate of a ReliSock is a ReliSock.
  auto* copy = static_cast<quarlo::ReliSock*>(duplicate.get());
  EXPECT_NE(pair.a.get_file_desc(), copy->get_file_desc());
  EXPECT_EQ(1, copy->mac_mode_in_use());
  ASSERT_TRUE(quarlo_test::send_message(*copy, pattern(5000, 5)));
  EXPECT_EQ(pattern(5000, 5), quarlo_test::receive_message(pair.b, 5000));
}

TEST(ReliSockSerializedText, VirginSocketTakesTheHandleOfTheText) {
  ReliPair pair;
  const int handle = dup(pair.a.get_file_desc());
  std::string text = text_of(pair.a);
  // Swaps only the first field: with a handle of 15, "12*3*10*..." becomes "15*3*10*...". The copy
  // then owns the dup and pair.a keeps its own descriptor.
  text = std::to_string(handle) + text.substr(text.find('*'));
  TestReliSock copy;
  copy.restore_serialized(text.c_str());
  EXPECT_EQ(handle, copy.get_file_desc());
  // Nothing here called mark_connected on the copy, so the connected state can only have come from
  // the text.
  EXPECT_EQ(quarlo::Sock::sock_connected, copy.state());
  ASSERT_TRUE(quarlo_test::send_message(copy, {5, 6}));
  EXPECT_EQ(Bytes({5, 6}), quarlo_test::receive_message(pair.b, 2));
}

TEST(ReliSockSerializedText, TrailingUserItemIsBoundedAndReplacesTheUser) {
  ReliPair pair;
  const std::string text = text_of(pair.a);
  struct Case {
    std::string item;
    std::string user;
  };
  const std::string long_user(400, 'u');
  // The item goes right behind the text's last star. A count of 9 still gives the 8 characters of
  // bob@site, 400 characters are cut to 255, and an item that begins with a blank leaves the user
  // at its default.
  for (const Case& c :
       {Case{"9*bob@site", "bob@site"}, Case{"400*" + long_user, long_user.substr(0, 255)},
        Case{"3* ab", "unauthenticated@unmapped"}}) {
    TestReliSock copy;
    copy.assign(quarlo::ADDRESS_PROTOCOL_IPV4, dup(pair.a.get_file_desc()));
    copy.restore_serialized((text + c.item).c_str());
    EXPECT_EQ(c.user, copy.full_user());
  }
}

TEST(ReliSockSerializedText, CloseSerializedFdClosesTheNamedDescriptor) {
  ReliPair pair;
  const int handle = dup(pair.a.get_file_desc());
  std::string text = text_of(pair.a);
  text = std::to_string(handle) + text.substr(text.find('*'));
  quarlo::Sock::close_serialized_fd(text.c_str());
  // F_GETFD fails with EBADF only when the number is not an open descriptor, and errno must be
  // read before another call can change it.
  EXPECT_EQ(-1, fcntl(handle, F_GETFD));
  EXPECT_EQ(EBADF, errno);
}

struct MalformedText {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the list.
  const char* name;
  const char* text;
  const char* message;
};

class MalformedTexts : public testing::TestWithParam<MalformedText> {};

TEST_P(MalformedTexts, EndTheProcessWithTheirMessage) {
  const MalformedText& c = GetParam();
  // The block runs in a child process, so the exit with status 4 does not end the test run. The
  // socket is created inside the block for the same reason.
  EXPECT_EXIT(
      {
        TestReliSock sock;
        sock.restore_serialized(c.text);
      },
      testing::ExitedWithCode(4), regex_quoted(c.message));
}

// An offset is the number of characters already read: in "7*3*20*0*3*0*bob" the six numbers and
// their stars take 13, so the user begins at 13. The 9999 texts have a well-formed front part and
// break in the key, the digests or the MAC key; "0*1*1*", for example, gives only two of the five
// digest numbers.
INSTANTIATE_TEST_SUITE_P(
    Texts, MalformedTexts,
    testing::Values(
        MalformedText{"no_handle", "x*3*",
                      "Failed to parse serialized socket information at offset 0: 'x*3*'"},
        MalformedText{"short_numbers", "7*3*20*",
                      "Failed to parse serialized socket information at offset 7: '7*3*20*'"},
        MalformedText{"no_user_end", "7*3*20*0*3*0*bob",
                      "Failed to parse serialized socket FullyQualifiedUser at offset 13: "
                      "'7*3*20*0*3*0*bob'"},
        MalformedText{"no_version_end", "7*3*20*0*0*4**ver",
                      "Failed to parse serialized peer version string at offset 14: "
                      "'7*3*20*0*0*4**ver'"},
        MalformedText{"key_without_protocol", "9999*0*0*0*0*0***0*<127.0.0.1:1>*64*x",
                      "Assertion ERROR on (ptmp && citems == 1)"},
        MalformedText{"aes_counters_short", "9999*0*0*0*0*0***0*<127.0.0.1:1>*64*3*1*ABCD*",
                      "Assertion ERROR on (ptmp && citems == 1)"},
        MalformedText{"key_cut_short", "9999*0*0*0*0*0***0*<127.0.0.1:1>*8*1*1*AB*0*0*0*0*0*0*",
                      "Assertion ERROR on (*ptmp == '*')"},
        MalformedText{"digests_missing", "9999*0*0*0*0*0***0*<127.0.0.1:1>*0*1*1*",
                      "Assertion ERROR on (num_read == 5)"},
        MalformedText{"digest_bytes_missing", "9999*0*0*0*0*0***0*<127.0.0.1:1>*0*1*1*1*1*64*AB*0*",
                      "Assertion ERROR on (buf && citems == 1)"},
        MalformedText{"mac_key_cut_short", "9999*0*0*0*0*0***0*<127.0.0.1:1>*0*0*0*0*0*0*32*AB*",
                      "Assertion ERROR on (*ptmp == '*')"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReliSockSerializedText, CloseSerializedFdWithoutANumberIsFatal) {
  EXPECT_EXIT(quarlo::Sock::close_serialized_fd("x*3*"), testing::ExitedWithCode(4),
              regex_quoted("Assertion ERROR on (ok)"));
}

// ---- a real hand-over to a child process --------------------------------------------

// The child's side: run only by the parent test below, through exec.
TEST(ReliSockHandOver, ChildSendsOnTheHandedSocket) {
  // Without the variable the test is in an ordinary run and has no socket to take over, so it
  // skips.
  const char* text = getenv(kHandedSocketVariable);
  if (!text) GTEST_SKIP() << "runs only as the child of HandedSocketCarriesOnInTheChild";
  TestReliSock sock;
  sock.restore_serialized(text);
  ASSERT_TRUE(quarlo_test::send_message(sock, pattern(7000, 31)));
}

TEST(ReliSockHandOver, HandedSocketCarriesOnInTheChild) {
  ReliPair pair;
  const quarlo::CryptKey key = key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
  ASSERT_TRUE(quarlo_test::send_message(pair.a, pattern(100, 30)));
  ASSERT_EQ(pattern(100, 30), quarlo_test::receive_message(pair.b, 100));

  // The descriptor has to survive exec under the same number, because the child knows it only by
  // the number in the text. The text is taken after the exchange above, so it holds the current
  // counters.
  ASSERT_EQ(1, pair.a.set_inheritable(1));
  const std::string text = text_of(pair.a);
  const std::string variable = std::string(kHandedSocketVariable) + "=" + text;
  // This is the child's whole environment. The entries point into variable, which must outlive the
  // spawn call.
  char* child_env[] = {const_cast<char*>(variable.c_str()), nullptr};
  char filter[] = "--gtest_filter=ReliSockHandOver.ChildSendsOnTheHandedSocket";
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(0, posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, child_env));
  // The child's start may take longer than the socket's time-out on a busy
  // machine; its message fits in the socket's buffers, so it is read once
  // the child is done.
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  // A skipped test also exits with 0, so it is the read below that proves the child really sent.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(pattern(7000, 31), quarlo_test::receive_message(pair.b, 7000));

  // The parent lets go of its copy of the handle.
  const int handle = pair.a.get_file_desc();
  quarlo::Sock::close_serialized_fd(text.c_str());
  EXPECT_EQ(-1, fcntl(handle, F_GETFD));
  // The descriptor was closed behind pair.a's back. The stale number has to go before
  // close_socket, since it could by then belong to another file.
  pair.a.invalidate_handle();
  pair.a.close_socket();
}

}  // namespace
