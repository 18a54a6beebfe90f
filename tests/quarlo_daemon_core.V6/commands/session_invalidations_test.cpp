// The rules on telling a peer to forget a session: which return addresses
// a requester may name (only its own host, in every part of the address),
// and the bounds on what is under way and on sessions told again.
#include "quarlo_daemon_core.V6/commands/session_invalidations.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using quarlo::SessionInvalidations;
using Verdict = SessionInvalidations::Verdict;

quarlo::quarlo_sockaddr peer(const char* ip, unsigned short port = 50123) {
  quarlo::quarlo_sockaddr address;
  EXPECT_TRUE(address.from_ip_string(ip)) << ip;
  address.assign_port(port);
  return address;
}

struct TargetCase {
  const char* name;
  const char* requester;
  std::string return_address;
  // The address the message goes to; empty: refused.
  std::string target;
};

void PrintTo(const TargetCase& row, std::ostream* out) { *out << row.name; }

class ReturnTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(ReturnTarget, OnlyTheRequestersOwnHost) {
  const TargetCase& row = GetParam();
  std::string why;
  const std::string target =
      SessionInvalidations::returnTarget(row.return_address.c_str(), peer(row.requester), why);
  EXPECT_EQ(row.target, target);
  // A refusal says why; a target needs no reason.
  EXPECT_EQ(target.empty(), !why.empty()) << why;
}

const TargetCase kTargets[] = {
    {"own_host_other_port", "10.1.2.3", "<10.1.2.3:9618>", "<10.1.2.3:9618>"},
    {"another_host", "10.1.2.3", "<10.1.2.4:9618>", ""},
    {"the_issues_address", "127.0.0.1", "<123.0.0.1:9>", ""},
    {"ipv6_own_host", "::1", "<[::1]:9618>", "<[::1]:9618>"},
    {"ipv6_another_host", "::1", "<[::2]:9618>", ""},
    {"ipv4_peer_seen_through_ipv6", "::ffff:10.1.2.3", "<10.1.2.3:9618>", "<10.1.2.3:9618>"},
    {"ipv6_form_of_another_host", "::ffff:10.1.2.3", "<[::ffff:10.1.2.4]:9618>", ""},
    // What stays on the host is kept; what could lead elsewhere is dropped.
    {"shared_port_id_kept", "10.1.2.3", "<10.1.2.3:9618?sock=collector&alias=elsewhere.example>",
     "<10.1.2.3:9618?sock=collector>"},
    {"no_udp_mark_kept", "10.1.2.3", "<10.1.2.3:9618?noUDP>", "<10.1.2.3:9618?noUDP>"},
    {"alternatives_all_own", "10.1.2.3", "<10.1.2.3:9618?addrs=10.1.2.3-9618>", "<10.1.2.3:9618>"},
    {"alternative_on_another_host", "10.1.2.3", "<10.1.2.3:9618?addrs=10.9.9.9-9618+10.1.2.3-9618>",
     ""},
    {"broker", "10.1.2.3", "<10.1.2.3:9618?RLBID=10.1.2.3:9620%2317>", ""},
    {"private_address_elsewhere", "10.1.2.3",
     "<10.1.2.3:9618?PrivNet=lab&PrivAddr=%3c10.9.9.9:9618%3e>", ""},
    {"private_address_own", "10.1.2.3", "<10.1.2.3:9618?PrivNet=lab&PrivAddr=%3c10.1.2.3:9618%3e>",
     "<10.1.2.3:9618>"},
    // Not an address the daemon would contact without a look-up, or at all.
    {"host_name", "10.1.2.3", "<localhost:9618>", ""},
    {"bare_host_and_port", "10.1.2.3", "10.1.2.3:9618", ""},
    {"route_list", "10.1.2.3", "{[ p=\"primary\"; a=\"10.1.2.3\"; port=9618; n=\"Internet\" ]}",
     ""},
    {"port_zero", "10.1.2.3", "<10.1.2.3:0>", ""},
    {"port_out_of_range", "10.1.2.3", "<10.1.2.3:70000>", ""},
    {"no_port", "10.1.2.3", "<10.1.2.3>", ""},
    {"empty", "10.1.2.3", "", ""},
    {"control_characters", "10.1.2.3", std::string("<10.1.2.3:96\x01\n18>"), ""},
    {"absurd_length", "10.1.2.3", "<10.1.2.3:9618?sock=" + std::string(100000, 'x') + ">",
     "<10.1.2.3:9618?sock=" + std::string(100000, 'x') + ">"},
};

INSTANTIATE_TEST_SUITE_P(Addresses, ReturnTarget, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<TargetCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(SessionInvalidationBounds, PerHostAndInAllAndGivenBack) {
  SessionInvalidations bounds;
  const int limit = 3;
  EXPECT_EQ(Verdict::kSend, bounds.admit("10.0.0.1", "a", 0, limit));
  EXPECT_EQ(Verdict::kSend, bounds.admit("10.0.0.1", "b", 0, limit));
  EXPECT_EQ(Verdict::kPeerBusy, bounds.admit("10.0.0.1", "c", 0, limit));
  EXPECT_EQ(Verdict::kSend, bounds.admit("10.0.0.2", "a", 0, limit));
  EXPECT_EQ(Verdict::kAllBusy, bounds.admit("10.0.0.3", "a", 0, limit));
  EXPECT_EQ(3, bounds.inFlight());
  EXPECT_EQ(2, bounds.inFlightTo("10.0.0.1"));

  bounds.finished("10.0.0.1");
  EXPECT_EQ(Verdict::kSend, bounds.admit("10.0.0.3", "a", 0, limit));
  bounds.finished("10.0.0.2");
  EXPECT_EQ(Verdict::kSend, bounds.admit("10.0.0.1", "c", 0, limit));
  EXPECT_EQ(Verdict::kPeerBusy, bounds.admit("10.0.0.1", "d", 0, limit));
  for (const char* host : {"10.0.0.1", "10.0.0.1", "10.0.0.3"}) bounds.finished(host);
  EXPECT_EQ(0, bounds.inFlight());
  EXPECT_EQ(0, bounds.inFlightTo("10.0.0.1"));
  // A host that has nothing under way is not counted down below zero.
  bounds.finished("10.0.0.9");
  EXPECT_EQ(0, bounds.inFlight());

  const SessionInvalidations::Counts& counts = bounds.counts();
  EXPECT_EQ(5, counts.sent);
  EXPECT_EQ(3, counts.dropped);
  EXPECT_EQ(0, counts.repeated);
}

TEST(SessionInvalidationBounds, ASessionNamedAgainIsToldOncePerMinute) {
  SessionInvalidations bounds;
  const int64_t minute_ms = SessionInvalidations::kRepeatSeconds * 1000;
  ASSERT_EQ(Verdict::kSend, bounds.admit("10.0.0.1", "s", 1000, 16));
  bounds.finished("10.0.0.1");
  EXPECT_EQ(Verdict::kRepeated, bounds.admit("10.0.0.1", "s", 2000, 16));
  EXPECT_EQ(Verdict::kRepeated, bounds.admit("10.0.0.1", "s", 1000 + minute_ms - 1, 16));
  // Another host's session of the same name is its own.
  EXPECT_EQ(Verdict::kSend, bounds.admit("10.0.0.2", "s", 2000, 16));
  EXPECT_EQ(Verdict::kSend, bounds.admit("10.0.0.1", "s", 1000 + minute_ms, 16));
  EXPECT_EQ(2, bounds.counts().repeated);
}

TEST(SessionInvalidationBounds, RemembersABoundedNumberOfSessions) {
  // Sessions told to a host that never answers: each gives its place
  // back; the memory of them stays bounded, the oldest forgotten first.
  SessionInvalidations bounds;
  const int told = static_cast<int>(SessionInvalidations::kRememberedAtMost) + 10;
  for (int i = 0; i < told; ++i) {
    ASSERT_EQ(Verdict::kSend, bounds.admit("10.0.0.1", std::to_string(i), 0, 16)) << i;
    bounds.finished("10.0.0.1");
  }
  EXPECT_EQ(Verdict::kSend, bounds.admit("10.0.0.1", "0", 0, 16)) << "forgotten first";
  bounds.finished("10.0.0.1");
  EXPECT_EQ(Verdict::kRepeated, bounds.admit("10.0.0.1", std::to_string(told - 1), 0, 16));
}

}  // namespace
