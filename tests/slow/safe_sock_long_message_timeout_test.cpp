// The UDP socket's quiet period for long messages, waited for real: when a
// new message begins, every incomplete message whose first fragment came
// more than 10 seconds before goes, in its bucket or any other.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/udp/safe_sock.h"
#include "tests/quarlo_io/udp/safe_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::SafeSock;
using quarlo::UdpMessageId;
using quarlo_test::Bytes;
using quarlo_test::fragment;

TEST(SafeSockLongMessageTimeout, QuietIncompleteMessagesGoWhenANewMessageBegins) {
  SafeSock::reset_udp_stats();
  quarlo_test::LogCapture log;
  quarlo_test::RawUdp raw;
  SafeSock sock;
  sock.set_timeout_raw(5);
  ASSERT_EQ(1, sock.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true));
  sock.decode();

  // Both ids sum to 3 modulo 7; the third lies in another bucket.
  const UdpMessageId quiet{3, 1, 0, 0};
  const UdpMessageId late{10, 2, 0, 0};
  const UdpMessageId elsewhere{4, 3, 0, 0};
  raw.send_to(sock.local_port(), fragment(quiet, 0, false, Bytes(40, 'q')));
  raw.send_to(sock.local_port(), fragment(elsewhere, 0, false, Bytes(10, 'e')));
  EXPECT_EQ(0, sock.handle_incomming_packet());
  EXPECT_EQ(0, sock.handle_incomming_packet());

  std::this_thread::sleep_for(std::chrono::seconds(11));
  raw.send_to(sock.local_port(), fragment(late, 0, false, Bytes(5, 'l')));
  EXPECT_EQ(0, sock.handle_incomming_packet());
  EXPECT_EQ(2, log.count_containing("found timed out msg"));
  EXPECT_EQ(2, log.count_containing("Deleting timeouted message:"));

  // The last fragments of both quiet messages now begin messages of their
  // own; the late one completes.
  raw.send_to(sock.local_port(), fragment(quiet, 1, true, Bytes(5, 'Q')));
  EXPECT_EQ(0, sock.handle_incomming_packet());
  raw.send_to(sock.local_port(), fragment(late, 1, true, Bytes(5, 'L')));
  EXPECT_EQ(1, sock.handle_incomming_packet());
  EXPECT_EQ(0, sock.end_of_message()) << "closed unread";
  raw.send_to(sock.local_port(), fragment(elsewhere, 1, true, Bytes(5, 'E')));
  EXPECT_EQ(0, sock.handle_incomming_packet());

  int begun, whole, dropped, sent, average_whole, average_dropped;
  sock.get_udp_stats(begun, whole, dropped, sent, average_whole, average_dropped);
  EXPECT_EQ(5, begun);
  EXPECT_EQ(1, whole);
  EXPECT_EQ(2, dropped);
  EXPECT_EQ((40 + 10) / 2, average_dropped);
  EXPECT_EQ(10, average_whole);
  SafeSock::reset_udp_stats();
}

}  // namespace
