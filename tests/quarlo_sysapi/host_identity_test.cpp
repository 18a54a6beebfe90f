// The local host identity over this machine's own interfaces, through the
// system-information library the program links.
#include <gtest/gtest.h>

#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_sysapi/sysapi_test_fixture.h"
#include "tests/support/address_world.h"

namespace {

using namespace quarlo;
using HostIdentity = quarlo_test::SysapiTest;

// The same loopback interface is set once by name and once by address, and both spellings must
// resolve to 127.0.0.1.
TEST_F(HostIdentity, LoopbackChosenByNameOrByAddress) {
  for (const char* interface : {"lo", "127.0.0.1"}) {
    // A new world is built in each pass, so the second spelling is not set on the object that the
    // first one configured.
    quarlo_test::AddressWorld world(/*scripted_interfaces=*/false);
    world.set("NETWORK_HOSTNAME", "node7");
    world.set("NETWORK_INTERFACE", interface);
    EXPECT_EQ(quarlo_test::text_of(local_host_address(ADDRESS_PROTOCOL_PRIMARY)), "127.0.0.1")
        << interface;
    EXPECT_EQ(quarlo_test::text_of(local_host_address(ADDRESS_PROTOCOL_IPV4)), "127.0.0.1")
        << interface;
    // The stack collects the reasons for a refusal, which are printed if the check fails.
    ErrorStack errors;
    EXPECT_TRUE(init_network_interfaces(&errors)) << errors.fullText();
  }
}

}  // namespace
