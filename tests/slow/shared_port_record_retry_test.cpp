// The endpoint daemon whose shared-port server record appears only after
// it started: its retry a minute later takes the record, and the address
// file is rewritten once (label slow: the test waits for that minute).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "tests/e2e/shared_port_daemons.h"

namespace shared_port_record_retry_test {
namespace {

using quarlo_test::SharedPortE2eTest;

// The inode of a file; 0 while it is missing.
ino_t inode_of(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST_F(SharedPortE2eTest, TheRecordThatAppearsLaterIsTakenAtTheRetry) {
  auto server = start_server();
  ASSERT_TRUE(server->ok());
  // The endpoint reads a file the server has not written yet.
  const std::string later = root_.dir() / "later_ad";
  auto endpoint = start_endpoint("ep2", later);
  ASSERT_TRUE(endpoint->ok());
  // Until then its address is its local one: this host, port 0, its id.
  const quarlo::Sinful local(endpoint->address().c_str());
  EXPECT_STREQ("0", local.portText());
  EXPECT_STREQ("ep2", local.getSharedPortID());
  jovalin::Jovalin state = endpoint_state(*server, "ep2");
  EXPECT_FALSE(state.LookupExpr("SharedPortRemoteAddress"));
  const int64_t retry_in = quarlo_test::state_value(state, "SharedPortRetryIn");
  EXPECT_GE(retry_in, 50);
  EXPECT_LE(retry_in, 60);
  EXPECT_TRUE(
      endpoint->log_has("SharedPortEndpoint: did not successfully find SharedPortServer "
                        "address. Will retry in 60s."));
  std::string timers;
  state.ComputeAttrString("Timers", timers);
  EXPECT_NE(std::string::npos, timers.find("SharedPortEndpoint::RetryInitRemoteAddress"));

  // The server's record appears; the retry takes it and the address file is
  // rewritten, once, with the server's address and the id.
  ASSERT_EQ(0, link(record_path().c_str(), later.c_str()));
  const ino_t first = inode_of(endpoint->address_file());
  int rewrites = 0;
  ino_t seen = first;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(retry_in + 20);
  auto settle = end;
  while (std::chrono::steady_clock::now() < std::min(end, settle)) {
    const ino_t now = inode_of(endpoint->address_file());
    if (now != 0 && now != seen) {
      ++rewrites;
      seen = now;
      settle = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(1, rewrites);
  const std::string address = quarlo_test::read_file(endpoint->address_file());
  const quarlo::Sinful remote(address.substr(0, address.find('\n')).c_str());
  EXPECT_EQ(server->port(), remote.portValue());
  EXPECT_STREQ("ep2", remote.getSharedPortID());
  state = endpoint_state(*server, "ep2");
  EXPECT_TRUE(state.LookupExpr("SharedPortRemoteAddress"));
  const int64_t next = quarlo_test::state_value(state, "SharedPortRetryIn");
  EXPECT_GE(next, 290);
  EXPECT_LE(next, 360);
}

}  // namespace
}  // namespace shared_port_record_retry_test
