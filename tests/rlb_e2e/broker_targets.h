// Target daemons behind brokers: the test daemon with RLB_ADDRESS, and what
// its published address says of its broker contacts.
#pragma once

#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "tests/rlb_e2e/broker_peers.h"

namespace quarlo_test {

// A target registering with the brokers listed, reconnecting after a
// second, accepting commands as the test's client makes them.
inline TestDaemonOptions target_options(const std::string& brokers,
                                        std::vector<std::string> more = {}) {
  TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings(
      {"RLB_ADDRESS=" + brokers, "RLB_RECONNECT_TIME=1", "ALLOW_CLIENT=*", "ALLOW_DAEMON=*",
       "TESTD_NOP_ECHOES=false", "TESTD_DEBUG=D_NETWORK:2 D_FULLDEBUG D_COMMAND"});
  options.settings.insert(options.settings.end(), more.begin(), more.end());
  return options;
}

// The address the target publishes now, asked at its own port.
inline std::string published_address(HandshakeClient& peers, const TestDaemon& target) {
  std::string published;
  broker_state(peers, target).ComputeAttrString("PublicAddress", published);
  return published;
}

// The broker contacts of that address.
inline std::string rlb_contacts(HandshakeClient& peers, const TestDaemon& target) {
  const std::string published = published_address(peers, target);
  const quarlo::Sinful address(published.c_str());
  const char* contacts = address.getRLBContact();
  return contacts ? contacts : "";
}

// The contact a broker hands out for an id: its bare address, '#', the id.
inline ::testing::Matcher<std::string> contact_of(const TestDaemon& broker, int id) {
  return ::testing::MatchesRegex("127\\.0\\.0\\.1:" + std::to_string(broker.port()) +
                                 "(\\?[^ #]*)?#" + std::to_string(id));
}

// How many lines of a log hold the fragment.
inline size_t count_lines_containing(const std::string& log, const std::string& fragment) {
  size_t count = 0;
  for (size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1)) {
    ++count;
  }
  return count;
}

// The last count lines, one per line, for a failure's message.
inline std::string joined_tail(const std::vector<std::string>& lines, size_t count) {
  std::string text;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    text += lines[i] + "\n";
  }
  return text;
}

}  // namespace quarlo_test
