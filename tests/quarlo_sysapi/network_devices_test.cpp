/*
 * Drives the listing of network devices with scripted interface sources, and in the last test with
 * the host's own. The raw call appends to the caller's list, while the cached call replaces it and
 * remembers the answer for the pair of family flags asked for. A query counter shows which answers
 * came from the cache and which needed a new listing. The fixture puts back the source, the cache
 * and the counter around each test, so exact counts can be expected.
 */
#include "quarlo_sysapi/network_devices.h"

#include "tests/quarlo_sysapi/sysapi_test_fixture.h"
#include "tests/support/log_capture.h"

namespace quarlo {
// GoogleTest finds this through the namespace of its argument, so it stands in quarlo; a failed
// list comparison then shows each record's name, address and state.
void PrintTo(const NetInterfaceRecord& r, std::ostream* os) {
  *os << r.name << " " << r.address << (r.up ? " up" : " down");
}
}  // namespace quarlo

namespace {

using namespace quarlo;
using quarlo_platform::HostInterface;
using quarlo_platform::InterfaceAddressFamily;
using NetworkDevices = quarlo_test::SysapiTest;

// The IPv6 interface is also the one that is down, so a listing that loses the state or mixes up
// the families does not match.
bool dual_stack_machine(std::vector<HostInterface>& interfaces, int&) {
  interfaces = {{"lo", InterfaceAddressFamily::IPv4, "127.0.0.1", true},
                {"eth0", InterfaceAddressFamily::IPv4, "10.1.2.3", true},
                {"eth1", InterfaceAddressFamily::IPv6, "fe80::1", false}};
  return true;
}
bool ipv4_only_machine(std::vector<HostInterface>& interfaces, int&) {
  interfaces = {{"lo", InterfaceAddressFamily::IPv4, "127.0.0.1", true}};
  return true;
}
// Leaves the vector alone and reports 24, the number the log line must repeat.
bool machine_that_fails(std::vector<HostInterface>&, int& error) {
  error = 24;
  return false;
}

// These repeat the interfaces of dual_stack_machine in record form, so the two must be changed
// together.
const NetInterfaceRecord kLo{"lo", "127.0.0.1", true};
const NetInterfaceRecord kEth0{"eth0", "10.1.2.3", true};
const NetInterfaceRecord kEth1{"eth1", "fe80::1", false};

TEST_F(NetworkDevices, RawListingFiltersByFamilyAndAppends) {
  quarlo_platform::replace_network_interface_source(dual_stack_machine);
  // With both families off, the call still succeeds and adds nothing.
  const struct {
    bool ipv4;
    bool ipv6;
    std::vector<NetInterfaceRecord> expected;
  } cases[] = {
      {true, true, {kLo, kEth0, kEth1}},
      {true, false, {kLo, kEth0}},
      {false, true, {kEth1}},
      {false, false, {}},
  };
  for (const auto& c : cases) {
    // The entry already in the list must survive in front of the new ones, which shows that the
    // raw call appends.
    std::vector<NetInterfaceRecord> list{{"kept", "1.1.1.1", false}};
    ASSERT_TRUE(sysapi_get_network_device_info_raw(list, c.ipv4, c.ipv6));
    std::vector<NetInterfaceRecord> expected{{"kept", "1.1.1.1", false}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(list, expected) << c.ipv4 << c.ipv6;
  }
}

TEST_F(NetworkDevices, CacheServesTheSamePairUntilForgotten) {
  quarlo_platform::replace_network_interface_source(dual_stack_machine);
  std::vector<NetInterfaceRecord> list;
  ASSERT_TRUE(sysapi_network_devices_cached(list, true, true));
  ASSERT_TRUE(sysapi_network_devices_cached(list, true, true));
  EXPECT_EQ(list, (std::vector<NetInterfaceRecord>{kLo, kEth0, kEth1}));
  EXPECT_EQ(quarlo_platform::network_interface_query_count(), 1u);

  // The cached list for both families already holds these IPv4 records, yet a different pair of
  // flags is not answered from it: a second query is made.
  ASSERT_TRUE(sysapi_network_devices_cached(list, true, false));
  EXPECT_EQ(list, (std::vector<NetInterfaceRecord>{kLo, kEth0}));
  EXPECT_EQ(quarlo_platform::network_interface_query_count(), 2u);

  // The pair asked for last would be served from the cache, so a third query can come just from
  // the forgetting.
  sysapi_forget_network_devices();
  ASSERT_TRUE(sysapi_network_devices_cached(list, true, false));
  EXPECT_EQ(quarlo_platform::network_interface_query_count(), 3u);
}

TEST_F(NetworkDevices, AnswerReplacesWhatTheCallersListHeld) {
  quarlo_platform::replace_network_interface_source(dual_stack_machine);
  std::vector<NetInterfaceRecord> list{{"stale", "9.9.9.9", true}};
  ASSERT_TRUE(sysapi_network_devices_cached(list, false, true));
  EXPECT_EQ(list, (std::vector<NetInterfaceRecord>{kEth1}));
  // Nor did the stale entry reach the cache.
  std::vector<NetInterfaceRecord> again{{"other", "8.8.8.8", true}};
  ASSERT_TRUE(sysapi_network_devices_cached(again, false, true));
  EXPECT_EQ(again, (std::vector<NetInterfaceRecord>{kEth1}));
}

// Finding no interface of the wanted family counts as success, and the entry the caller passed in
// is still removed.
TEST_F(NetworkDevices, IPv4OnlyMachineWithoutIPv4GivesAnEmptyList) {
  quarlo_platform::replace_network_interface_source(ipv4_only_machine);
  std::vector<NetInterfaceRecord> list{kEth0};
  EXPECT_TRUE(sysapi_network_devices_cached(list, false, true));
  EXPECT_TRUE(list.empty());
}

TEST_F(NetworkDevices, FailedListingIsLoggedAndKeepsTheCache) {
  quarlo_test::LogCapture log;
  log.clear();
  quarlo_platform::replace_network_interface_source(dual_stack_machine);
  std::vector<NetInterfaceRecord> list;
  ASSERT_TRUE(sysapi_network_devices_cached(list, true, true));

  quarlo_platform::replace_network_interface_source(machine_that_fails);
  std::vector<NetInterfaceRecord> other{kEth0};
  // The flags differ from the pair cached above, so the call has to reach the failing source; the
  // caller's list must then stay as it was.
  EXPECT_FALSE(sysapi_network_devices_cached(other, true, false));
  EXPECT_EQ(other, (std::vector<NetInterfaceRecord>{kEth0}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"SIO_GET_INTERFACE_LIST failed: 24"}));

  // The list made before is still served for its own pair.
  ASSERT_TRUE(sysapi_network_devices_cached(list, true, true));
  EXPECT_EQ(list, (std::vector<NetInterfaceRecord>{kLo, kEth0, kEth1}));
  // The first listing and the failed one make two queries; the last call adds none, although the
  // source still fails.
  EXPECT_EQ(quarlo_platform::network_interface_query_count(), 2u);
}

TEST_F(NetworkDevices, HostListsLoopbackUp) {
  std::vector<NetInterfaceRecord> list;
  ASSERT_TRUE(sysapi_network_devices_cached(list, true, true));
  bool found = false;
  for (const auto& record : list) {
    // Taking the value of up makes the test fail both when loopback is missing and when it is
    // listed as down.
    if (record.name == "lo" && record.address == "127.0.0.1") found = record.up;
  }
  EXPECT_TRUE(found);
}

}  // namespace
