// The address a socket publishes, under the scripted resolver: no name
// reaches a real name service and no traffic goes to the forwarding host.
#include <gtest/gtest.h>

#include <netdb.h>

#include <string>

#include "quarlo_io/tcp/reli_sock.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace {

// Each table row sets up its own AddressWorld, binds a ReliSock to IPv4 and compares
// public_sinful_text() with a text built from that row. The port comes from the bound socket, so
// the rows differ in host and alias alone. A row whose published_host is null takes the early
// branch, which expects a null text and a logged failure.
TEST(PublicSinfulText, ForwardingHostAliasAndResolveFailure) {
  struct Case {
    const char* name;
    const char* forwarding_host;
    const char* alias;
    const char* published_host;  // null: no address
  };
  const Case cases[] = {
      {"no forwarding host", nullptr, nullptr, "127.0.0.1"},
      {"a literal forwarding host", "192.0.2.7", nullptr, "192.0.2.7"},
      {"a forwarding host and an alias", "192.0.2.7", "alias.example", "192.0.2.7"},
      {"a forwarding name that resolves", "forward.example", nullptr, "192.0.2.9"},
      {"a forwarding name that does not resolve", "nowhere.example", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarlo_test::AddressWorld world;
    quarlo_test::LogCapture log;
    world.set("NETWORK_INTERFACE", "127.0.0.1");
    world.set("IPV4_ADDRESS", "127.0.0.1");
    world.answer("forward.example", {"192.0.2.9", "192.0.2.10"});
    world.fail("nowhere.example", EAI_NONAME);
    if (c.forwarding_host) world.set("TCP_FORWARDING_HOST", c.forwarding_host);
    if (c.alias) world.set("HOST_ALIAS", c.alias);

    quarlo::ReliSock sock;
    ASSERT_TRUE(sock.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true));
    const std::string port = std::to_string(sock.local_port());
    const char* published = sock.public_sinful_text();
    if (!c.published_host) {
      EXPECT_EQ(nullptr, published);
      EXPECT_TRUE(log.has_line_containing(
          "failed to resolve address of TCP_FORWARDING_HOST=nowhere.example"));
      continue;
    }
    ASSERT_NE(nullptr, published);
    std::string expected = std::string("<") + c.published_host + ":" + port;
    if (c.alias) expected += std::string("?alias=") + c.alias;
    EXPECT_EQ(expected + ">", published);
  }
}

}  // namespace
