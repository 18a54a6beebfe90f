/*
 * Checks how a Sinful reads a contact text, writes it back in one normal form, and decides whether
 * two of them name the same daemon. Parsing fills host, port, parameters and an address list; the
 * setters change these parts and the tests then read the rebuilt text. The address list and the
 * "addrs" parameter are two views of the same data, and several tests follow them through changes.
 * The same-daemon tests also depend on the knob table and on whether a daemon core exists, so they
 * set up or clear both around their cases.
 */
#include "quarlo_utils/addresses/quarlo_sinful.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/death_text.h"
#include "tests/support/test_daemon_core.h"

namespace quarlo_sinful_test {
namespace {

using namespace quarlo;

// A std::string must not be built from a null pointer. The substitute text also keeps null apart
// from an empty string in the comparisons.
std::string or_null(const char* text) { return text ? text : "(null)"; }

// The port is assigned after parsing because from_ip_string resets it to 0.
quarlo_sockaddr address(const char* ip, unsigned short port) {
  quarlo_sockaddr value;
  EXPECT_TRUE(value.from_ip_string(ip)) << ip;
  value.assign_port(port);
  return value;
}

// The stored text is rewritten for valid input: parameters are sorted by key, ';' becomes '&', the
// last of two equal keys wins, and needless escapes go, so "%4A" is written as "J". An invalid
// text is kept as it came, with a parameter count of 0 in these rows.
TEST(Sinful, ConstructionFromEveryForm) {
  const struct {
    const char* text;
    bool valid;
    const char* sinful;  // the stored text afterwards
    const char* host;
    const char* port;
    int params;
  } cases[] = {
      {nullptr, true, nullptr, nullptr, nullptr, 0},
      {"<>", true, "<>", nullptr, nullptr, 0},
      {"", true, "<>", nullptr, nullptr, 0},
      {"<1.2.3.4:9618?sock=x&alias=h>", true, "<1.2.3.4:9618?alias=h&sock=x>", "1.2.3.4", "9618",
       2},
      {"<h?a=1;b=2>", true, "<h?a=1&b=2>", "h", nullptr, 2},
      {"<h?a=1&a=2>", true, "<h?a=2>", "h", nullptr, 1},
      {"<h?noUDP>", true, "<h?noUDP>", "h", nullptr, 1},
      {"<h:>", true, "<h>", "h", nullptr, 0},
      {"::1", true, "<[::1]>", "::1", nullptr, 0},
      {"[::1]:9618", true, "<[::1]:9618>", "::1", "9618", 0},
      {"host:9618", true, "<host:9618>", "host", "9618", 0},
      {"<h?k=a%20b%26c>", true, "<h?k=a%20b%26c>", "h", nullptr, 1},
      {"<h?x=%4A&y=%4a>", true, "<h?x=J&y=J>", "h", nullptr, 2},
      // A bracketed host that a bare text could not carry stays bracketed.
      {"<[a?b>c]:1>", true, "<[a?b>c]:1>", "a?b>c", "1", 0},
      // Invalid forms keep the text they were given.
      {"<h:96x>", false, "<h:96x>", nullptr, nullptr, 0},
      {"<h:9618", false, "<h:9618", nullptr, nullptr, 0},
      {"<h:9618>x", false, "<h:9618>x", nullptr, nullptr, 0},
      {"<[::1:9618>", false, "<[::1:9618>", nullptr, nullptr, 0},
      {"<h?=v>", false, "<h?=v>", "h", nullptr, 0},
      {"<h?k=%4>", false, "<h?k=%4>", "h", nullptr, 0},
      {"<h?k=%zz>", false, "<h?k=%zz>", "h", nullptr, 0},
      {"<h?k=a%00b>", false, "<h?k=a%00b>", "h", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(or_null(c.text));
    const Sinful sinful(c.text);
    EXPECT_EQ(sinful.valid(), c.valid);
    EXPECT_EQ(or_null(sinful.sinfulText()), or_null(c.sinful));
    EXPECT_EQ(or_null(sinful.hostText()), or_null(c.host));
    EXPECT_EQ(or_null(sinful.portText()), or_null(c.port));
    EXPECT_EQ(sinful.paramCount(), c.params);
    // A null text gives a valid but empty object, so validity alone does not promise a route list.
    if (!c.text || !c.valid) {
      EXPECT_STREQ(sinful.routeListText(), "");
    } else {
      EXPECT_EQ(sinful.routeListText()[0], '{');
    }
    // What a valid address writes reads back as itself.
    if (c.valid && c.text) {
      // The comparison is with the rewritten text, not the row's input, since "<h:>" has already
      // become "<h>" by then.
      const Sinful again(sinful.sinfulText());
      EXPECT_TRUE(again.valid());
      EXPECT_STREQ(again.sinfulText(), sinful.sinfulText());
    }
  }
}

TEST(Sinful, ParametersAndPorts) {
  const Sinful sinful("<h:9618?k=a%20b%26c&noUDP&PrivNet=lab&sock=s1&alias=al&RLBID=b%231>");
  ASSERT_TRUE(sinful.valid());
  // getParam returns the decoded value, while the text forms further down keep the escapes.
  EXPECT_STREQ(sinful.getParam("k"), "a b&c");
  // A key without a value reads as an empty string; null is kept for keys that are absent.
  EXPECT_STREQ(sinful.getParam("noUDP"), "");
  EXPECT_TRUE(sinful.noUdpFlag());
  EXPECT_EQ(sinful.getParam("missing"), nullptr);
  EXPECT_EQ(sinful.getParam(nullptr), nullptr);
  EXPECT_STREQ(sinful.privateNetParam(), "lab");
  EXPECT_STREQ(sinful.getSharedPortID(), "s1");
  EXPECT_STREQ(sinful.aliasParam(), "al");
  EXPECT_STREQ(sinful.getRLBContact(), "b#1");
  EXPECT_EQ(sinful.privateAddrParam(), nullptr);
  EXPECT_EQ(sinful.portValue(), 9618);
  // -1 means no port, whether the colon is missing or nothing follows it.
  EXPECT_EQ(Sinful("<h>").portValue(), -1);
  EXPECT_EQ(Sinful("<h:>").portValue(), -1);
  // Keys sort by byte value, so the capitals of PrivNet and RLBID come before alias. On output '#'
  // is left plain although it came in as "%23", while the space and '&' are escaped again.
  EXPECT_EQ(sinful.bareAddressText(),
            "h:9618?PrivNet=lab&RLBID=b#1&alias=al&k=a%20b%26c&noUDP&sock=s1");
  EXPECT_EQ(Sinful("<>").bareAddressText(), "");
}

TEST(Sinful, SettersRewriteTheTexts) {
  Sinful sinful("<h:1>");
  // A host with colons gets brackets, as its colons would otherwise run into the one before the
  // port. They go away again with the next plain host.
  sinful.putHost("fe80::1");
  EXPECT_STREQ(sinful.sinfulText(), "<[fe80::1]:1>");
  sinful.putHost("h");
  sinful.putNoUdp(true);
  EXPECT_STREQ(sinful.sinfulText(), "<h:1?noUDP>");
  EXPECT_STREQ(sinful.getParam("noUDP"), "");
  // The flag has no value in the contact text but is spelled out as true in the route list.
  EXPECT_NE(std::string(sinful.routeListText()).find("noUDP=true;"), std::string::npos);
  sinful.putNoUdp(false);
  EXPECT_STREQ(sinful.sinfulText(), "<h:1>");
  sinful.putParam("gone", nullptr);  // removing an absent key changes nothing
  EXPECT_STREQ(sinful.sinfulText(), "<h:1>");
  sinful.putPortNumber(9618, false);
  sinful.putAlias("a b");
  EXPECT_STREQ(sinful.sinfulText(), "<h:9618?alias=a%20b>");
  // Null removes the parameter, and an empty port text likewise removes the port. A null port text
  // is a fatal error instead.
  sinful.putAlias(nullptr);
  sinful.putPortText("", false);
  EXPECT_STREQ(sinful.sinfulText(), "<h>");
}

TEST(Sinful, AddressListFollowsAddrs) {
  Sinful sinful("<h:1>");
  // Each push appends to the list and rewrites "addrs", where entries are joined by '+' and a '-'
  // stands before the port.
  sinful.pushAddr(address("10.0.0.1", 9618));
  sinful.pushAddr(address("192.168.0.5", 9618));
  EXPECT_STREQ(sinful.sinfulText(), "<h:1?addrs=10.0.0.1-9618+192.168.0.5-9618>");
  EXPECT_TRUE(sinful.hasAddrs());
  // copyAddrs hands over a new vector that the caller must delete, hence the unique_ptr.
  const std::unique_ptr<std::vector<quarlo_sockaddr>> copy{sinful.copyAddrs()};
  ASSERT_EQ(copy->size(), 2u);
  EXPECT_TRUE((*copy)[1] == address("192.168.0.5", 9618));

  // Moving the port along keeps "addrs" in step with the list.
  sinful.putPortNumber(9700, true);
  EXPECT_STREQ(sinful.sinfulText(), "<h:9700?addrs=10.0.0.1-9700+192.168.0.5-9700>");
  sinful.putPortText("9800", true);
  EXPECT_STREQ(sinful.sinfulText(), "<h:9800?addrs=10.0.0.1-9800+192.168.0.5-9800>");
  // With false only the main port moves: the text then shows port 1 while the entries stay at
  // 9800.
  sinful.putPortNumber(1, false);
  EXPECT_STREQ(sinful.sinfulText(), "<h:1?addrs=10.0.0.1-9800+192.168.0.5-9800>");

  // dropParams keeps the list: the next push writes all of it.
  sinful.dropParams();
  EXPECT_STREQ(sinful.sinfulText(), "<h:1>");
  EXPECT_TRUE(sinful.hasAddrs());
  // Colons inside an entry are written as dashes, which turns ::1 into "[--1]".
  sinful.pushAddr(address("::1", 5));
  EXPECT_STREQ(sinful.sinfulText(), "<h:1?addrs=10.0.0.1-9800+192.168.0.5-9800+[--1]-5>");

  // Unlike dropParams, this clears the list as well as the parameter.
  sinful.dropAddrs();
  EXPECT_STREQ(sinful.sinfulText(), "<h:1>");
  EXPECT_FALSE(sinful.hasAddrs());
  EXPECT_TRUE(std::unique_ptr<std::vector<quarlo_sockaddr>>(sinful.copyAddrs())->empty());
}

TEST(Sinful, AddrsIsReadIntoTheList) {
  // The middle entry is a lone blank once decoded; it is skipped without making the address
  // invalid, so three entries give a list of two.
  const Sinful good("<h:1?addrs=10.0.0.1-9618+%20+[fe80--1]-9618>");
  EXPECT_TRUE(good.valid());
  const std::unique_ptr<std::vector<quarlo_sockaddr>> list{good.copyAddrs()};
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0] == address("10.0.0.1", 9618));
  EXPECT_TRUE((*list)[1] == address("fe80::1", 9618));

  // A bad entry makes the address invalid; the others are still read.
  const Sinful bad("<h:1?addrs=10.0.0.1-9618+nonsense+10.0.0.2-1>");
  EXPECT_FALSE(bad.valid());
  EXPECT_STREQ(bad.sinfulText(), "<h:1?addrs=10.0.0.1-9618+nonsense+10.0.0.2-1>");
  EXPECT_EQ(std::unique_ptr<std::vector<quarlo_sockaddr>>(bad.copyAddrs())->size(), 2u);
  EXPECT_STREQ(bad.routeListText(), "");
}

TEST(SinfulDeathTest, ProgrammingErrorsAreFatal) {
  Sinful sinful("<h:1>");
  // EXPECT_EXIT runs its statement in a child process, so the object here is still intact for the
  // next check.
  EXPECT_EXIT(sinful.putHost(nullptr), ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (host)"));
  EXPECT_EXIT(sinful.putPortText(nullptr, false), ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (port)"));
  // The text is kept without angle brackets, which trips the assertion. "<>" passes it and gives
  // an empty bare address.
  const Sinful invalid("{}");
  EXPECT_EXIT(invalid.bareAddressText(), ::testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (rlbAddressString[0] == '<' && "
                                        "rlbAddressString[rlbAddressString.length() - 1] == '>')"));
}

TEST(SinfulSameDaemon, PortsHostsAndAddressLists) {
  const struct {
    const char* mine;
    const char* other;
    bool expected;
  } cases[] = {
      {"<h:1>", "<h:2>", false},
      {"<h:1>", "<h:1>", true},
      {"<h:1>", "<g:1>", false},
      {"<h>", "<h>", false},  // no port: never the same endpoint
      {"<h:1?addrs=10.0.0.5-1+10.0.0.6-1>", "<10.0.0.6:1>", true},
      {"<h:1?addrs=10.0.0.5-2>", "<10.0.0.5:1>", false},  // listed with another port
      {"<h:1?sock=a>", "<h:1?sock=a>", true},
      {"<h:1?sock=a>", "<h:1?sock=b>", false},
      // The private address is asked when the public one does not match.
      {"<pub:1?PrivAddr=%3c10.1.1.1:2%3e&PrivNet=lab>", "<10.1.1.1:2>", true},
      {"<pub:1?PrivAddr=%3c10.1.1.1:2%3e&PrivNet=lab>", "<10.1.1.1:3>", false},
  };
  clear_config_knobs();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mine) + " vs " + c.other);
    EXPECT_EQ(Sinful(c.mine).pointsToSameDaemon(Sinful(c.other)), c.expected);
  }
}

// An address without "sock" stands for the default ID, which is "collector" when the setting is
// absent. With the default set to "a", "sock=a" matches the plain address and "sock=collector" no
// longer does.
TEST(SinfulSameDaemon, SharedPortIdAgainstNone) {
  const struct {
    const char* default_id;  // SHARED_PORT_DEFAULT_ID, or unset
    const char* sock;
    bool expected;
  } cases[] = {
      {nullptr, "collector", true}, {nullptr, "a", false}, {"collector", "collector", true},
      {"collector", "a", false},    {"a", "a", true},      {"a", "collector", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(or_null(c.default_id)) + " / " + c.sock);
    clear_config_knobs();
    if (c.default_id) insert_config_knob("SHARED_PORT_DEFAULT_ID", c.default_id);
    const Sinful with_sock(("<h:1?sock=" + std::string(c.sock) + ">").c_str());
    const Sinful without("<h:1>");
    EXPECT_EQ(with_sock.pointsToSameDaemon(without), c.expected);
    // The answer must not depend on which side lacks the ID.
    EXPECT_EQ(without.pointsToSameDaemon(with_sock), c.expected);
  }
  clear_config_knobs();
}

TEST(SinfulSameDaemon, LoopbackPeerOfOwnCommandAddress) {
  const Sinful mine("<myhost:9618>");
  const Sinful loopback("<127.0.0.1:9618>");
  EXPECT_FALSE(mine.pointsToSameDaemon(loopback));  // no daemon core: a tool
  {
    // The daemon core lives only in this block. While it exists, a loopback address counts as this
    // process if the ports agree and the other side is its own command address.
    quarlo_test::TestDaemonCore own("<myhost:9618>");
    EXPECT_TRUE(mine.pointsToSameDaemon(loopback));
    EXPECT_TRUE(mine.pointsToSameDaemon(Sinful("<[::1]:9618>")));
    EXPECT_FALSE(mine.pointsToSameDaemon(Sinful("<10.0.0.1:9618>")));
    EXPECT_FALSE(mine.pointsToSameDaemon(Sinful("<127.0.0.1:9619>")));
    // Same port, but otherhost is not the command address given to the daemon core, so loopback
    // says nothing about it.
    EXPECT_FALSE(Sinful("<otherhost:9618>").pointsToSameDaemon(loopback));
  }
}

}  // namespace
}  // namespace quarlo_sinful_test
