// The host-name lookup at start-up with its real three-second pauses: a name
// service that keeps answering "try again" is asked 20 times, then given up.
#include <gtest/gtest.h>

#include <string>

#include "quarlo_platform/clock/clock.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace {

using namespace quarlo;

TEST(HostnameLookupRetry, TwentyTemporaryFailuresThenGivingUp) {
  quarlo_test::AddressWorld world;
  world.script.machine_name = "node7";
  world.fail("node7", EAI_AGAIN);
  world.set("NETWORK_INTERFACE", "10.0.0.5");
  quarlo_test::LogCapture log;

  const int64_t start = quarlo_platform::monotonic_nanoseconds();
  init_local_host_identity();
  const double slept = (quarlo_platform::monotonic_nanoseconds() - start) * 1e-9;

  EXPECT_EQ(world.script.forward_calls, 20u);
  int retries = 0, giving_up = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("returned EAI_AGAIN") != std::string::npos) {
      ++retries;
      EXPECT_EQ(line,
                "init_local_hostname_impl: ipv6_getaddrinfo() returned EAI_AGAIN for "
                "'node7'.  Will try again after sleeping 3 seconds (try " +
                    std::to_string(retries + 1) + " of 20).");
    }
    if (line ==
        "init_local_hostname_impl: ipv6_getaddrinfo() never succeeded. Giving up. "
        "Problems are likely") {
      ++giving_up;
    }
  }
  EXPECT_EQ(retries, 19);
  EXPECT_EQ(giving_up, 1);
  EXPECT_GE(slept, 57.0);
  EXPECT_LT(slept, 120.0);
  // The identity is still made, from the machine's own name.
  EXPECT_STREQ(local_host_fqdn().c_str(), "node7");
  EXPECT_EQ(name_resolution_stats().fail.value.count, 20);
}

}  // namespace
