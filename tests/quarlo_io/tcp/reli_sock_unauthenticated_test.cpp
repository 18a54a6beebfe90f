// The bounds on a connection whose peer the daemon has not yet authorized:
// one message, and the messages of all such connections together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace reli_sock_unauthenticated_test {
namespace {

using quarlo::ReliSock;
using quarlo_test::Bytes;
using quarlo_test::ReliAndRaw;

// The bounds for one test, the defaults again afterwards.
class UnauthenticatedBounds {
 public:
  UnauthenticatedBounds(const char* message, const char* total) {
    quarlo::clear_config_knobs();
    quarlo::insert_config_knob("TCP_MAX_UNAUTHENTICATED_MESSAGE_SIZE", message);
    quarlo::insert_config_knob("TCP_MAX_UNAUTHENTICATED_BYTES", total);
    ReliSock::configure_unauthenticated_bounds();
  }
  ~UnauthenticatedBounds() {
    quarlo::clear_config_knobs();
    ReliSock::configure_unauthenticated_bounds();
  }
};

Bytes packet_of(int end_flag, size_t body) {
  Bytes bytes = quarlo_test::header(end_flag, static_cast<uint32_t>(body));
  const Bytes filler = quarlo_test::pattern(body);
  bytes.insert(bytes.end(), filler.begin(), filler.end());
  return bytes;
}

// Whether a whole message of n bytes is read.
bool reads_message(ReliSock& sock, size_t n) {
  sock.decode();
  std::vector<unsigned char> into(n);
  return sock.get_bytes(into.data(), static_cast<int>(n)) == static_cast<int>(n) &&
         sock.end_of_message() == 1;
}

TEST(ReliSockUnauthenticated, OneMessageIsBoundUntilThePeerIsAuthorized) {
  const UnauthenticatedBounds bounds("8192", "1048576");
  const struct {
    const char* name;
    bool held;
    bool lifted;  // authorized after being held
    size_t body;
    bool read;
  } rows[] = {
      {"held, within the bound", true, false, 8192, true},
      {"held, past the bound", true, false, 8193, false},
      {"never held", false, false, 300000, true},
      {"authorized", true, true, 300000, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    quarlo_test::LogCapture log;
    ReliAndRaw ends;
    if (row.held) ends.sock.hold_to_unauthenticated_bounds();
    if (row.lifted) ends.sock.lift_unauthenticated_bounds();
    ends.send_raw(packet_of(1, row.body));
    EXPECT_EQ(row.read, reads_message(ends.sock, row.body));
    EXPECT_EQ(row.read, ends.sock.get_file_desc() >= 0) << "a refused peer is hung up on";
    EXPECT_EQ(!row.read, log.has_line_containing(
                             "exceeds the limit of 8192 bytes before its peer is authorized "
                             "(TCP_MAX_UNAUTHENTICATED_MESSAGE_SIZE)"));
    EXPECT_EQ(0, ReliSock::unauthenticated_bytes_held());
  }
}

// Many connections each within the bound for one message cannot add up past
// the total, but a handshake's small records always pass.
TEST(ReliSockUnauthenticated, AllConnectionsTogetherAreBound) {
  const UnauthenticatedBounds bounds("65536", "18000");
  quarlo_test::LogCapture log;
  ReliAndRaw holding, large, small;
  for (ReliAndRaw* ends : {&holding, &large, &small}) ends->sock.hold_to_unauthenticated_bounds();

  // 16000 bytes of a message that goes on.
  holding.send_raw(packet_of(0, 16000));
  holding.sock.decode();
  EXPECT_FALSE(holding.sock.msgReady());
  EXPECT_EQ(16000, ReliSock::unauthenticated_bytes_held());

  large.send_raw(packet_of(1, 5000));
  EXPECT_FALSE(reads_message(large.sock, 5000));
  EXPECT_TRUE(log.has_line_containing(
      "would hold more than 18000 bytes (TCP_MAX_UNAUTHENTICATED_BYTES); closing the "
      "connection from <127.0.0.1:"));
  EXPECT_EQ(16000, ReliSock::unauthenticated_bytes_held()) << "the refused share is given back";

  small.send_raw(packet_of(1, 3000));
  EXPECT_TRUE(reads_message(small.sock, 3000));

  // The held message ends: its share is given back.
  holding.send_raw(packet_of(1, 100));
  EXPECT_TRUE(reads_message(holding.sock, 16100));
  EXPECT_EQ(0, ReliSock::unauthenticated_bytes_held());
}

}  // namespace
}  // namespace reli_sock_unauthenticated_test
