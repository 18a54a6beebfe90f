/*
 * Checks the listing of network interfaces from the host and from a replacement source. The host
 * test expects the loopback address and well-formed address texts; the other test swaps the
 * source, makes it fail, and restores it while watching the query count.
 */
#include "quarlo_platform/system_info/network_interfaces.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace {

using quarlo_platform::HostInterface;
using quarlo_platform::InterfaceAddressFamily;

TEST(PlatformNetworkInterfaces, LoopbackIsListedUpWithItsAddress) {
  std::vector<HostInterface> interfaces;
  int error = -1;
  ASSERT_TRUE(quarlo_platform::list_network_interfaces(interfaces, error));
  EXPECT_EQ(error, 0);
  bool found_loopback = false;
  for (const auto& interface : interfaces) {
    EXPECT_FALSE(interface.name.empty());
    // Every text is a plain address of its family: no zone suffix.
    unsigned char bytes[16];
    const int family = interface.family == InterfaceAddressFamily::IPv4 ? AF_INET : AF_INET6;
    EXPECT_EQ(inet_pton(family, interface.address.c_str(), bytes), 1) << interface.address;
    EXPECT_EQ(interface.address.find('%'), std::string::npos) << interface.address;
    if (interface.name == "lo" && interface.address == "127.0.0.1") {
      found_loopback = true;
      EXPECT_EQ(interface.family, InterfaceAddressFamily::IPv4);
      EXPECT_TRUE(interface.up);
    }
  }
  EXPECT_TRUE(found_loopback);
}

TEST(PlatformNetworkInterfaces, ReplacedSourceIsCountedAndItsFailurePassedOn) {
  // Cleared first, so that the count of 2 below stands for exactly the failed query and the one
  // after the source is restored.
  quarlo_platform::reset_network_interface_query_count();
  quarlo_platform::replace_network_interface_source([](std::vector<HostInterface>&, int& error) {
    error = 24;
    return false;
  });
  // Starts with two entries, so an empty list afterwards shows that a failed query clears what the
  // caller passed in.
  std::vector<HostInterface> interfaces(2);
  int error = 0;
  EXPECT_FALSE(quarlo_platform::list_network_interfaces(interfaces, error));
  EXPECT_EQ(error, 24);
  EXPECT_TRUE(interfaces.empty());
  // Null brings the host's own source back, which the next query needs to succeed.
  quarlo_platform::replace_network_interface_source(nullptr);
  EXPECT_TRUE(quarlo_platform::list_network_interfaces(interfaces, error));
  EXPECT_EQ(quarlo_platform::network_interface_query_count(), 2u);
  quarlo_platform::reset_network_interface_query_count();
  EXPECT_EQ(quarlo_platform::network_interface_query_count(), 0u);
}

}  // namespace
