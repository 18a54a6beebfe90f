/*
 * Checks the second text form of a contact, a braced list of routes that each give protocol,
 * address, port and network, with optional items after them. Sinful reads both forms:
 * routeListText() gives the routes written from a contact, and sinfulText() the contact put
 * together from routes. The tests take each direction alone, then chain them and compare the
 * texts. When the input cannot be converted, valid() is false and the given text stays readable in
 * its own form, while the other form is empty or NULL. Single routes, made by simpleRoute() or
 * built directly, are covered towards the end.
 */
#include "quarlo_utils/addresses/source_route.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "tests/support/log_capture.h"

namespace {

using namespace quarlo;

// The two routes of a contact with a numeric host: the primary one and one under its address
// family. Expectations compare whole texts, so the blanks inside the brackets matter.
const std::string kPrimary10 = R"([ p="primary"; a="10.0.0.5"; port=9618; n="Internet"; ])";
const std::string kIpv4_10 = R"([ p="IPv4"; a="10.0.0.5"; port=9618; n="Internet"; ])";

TEST(SourceRoutes, WrittenFromContacts) {
  // A numeric address gets a route under its own protocol, a name does not, and a missing port is
  // written as -1. With PrivNet but no PrivAddr, the listed address appears twice, once in "lab"
  // and once in "Internet"; with PrivAddr, the private address is the one placed in "lab".
  const struct {
    const char* sinful;
    std::string routes;
  } cases[] = {
      {"<10.0.0.5:9618>", "{" + kPrimary10 + ", " + kIpv4_10 + "}"},
      {"<name:9618>", R"({[ p="primary"; a="name"; port=9618; n="Internet"; ]})"},
      {"<10.0.0.5:9618?addrs=10.0.0.5-9618>", "{" + kPrimary10 + ", " + kIpv4_10 + "}"},
      {"<name>", R"({[ p="primary"; a="name"; port=-1; n="Internet"; ]})"},
      {"<[::1]:9618>", R"({[ p="primary"; a="::1"; port=9618; n="Internet"; ], )"
                       R"([ p="IPv6"; a="::1"; port=9618; n="Internet"; ]})"},
      {"<h:1?PrivNet=lab&addrs=10.0.0.5-1&alias=al&noUDP&sock=s1>",
       R"({[ p="primary"; a="h"; port=1; n="Internet"; alias="al"; spid="s1"; noUDP=true; ], )"
       R"([ p="IPv4"; a="10.0.0.5"; port=1; n="lab"; alias="al"; spid="s1"; noUDP=true; ], )"
       R"([ p="IPv4"; a="10.0.0.5"; port=1; n="Internet"; alias="al"; spid="s1"; noUDP=true; ]})"},
      {"<h:1?PrivAddr=%3c192.168.1.5:7%3e&PrivNet=lab>",
       R"({[ p="primary"; a="h"; port=1; n="Internet"; ], )"
       R"([ p="IPv4"; a="192.168.1.5"; port=7; n="lab"; ]})"},
      {"<h:1?RLBID=10.0.0.9:9620%3fsock%3db%2317>",
       R"({[ p="primary"; a="h"; port=1; n="Internet"; ], )"
       R"([ p="primary"; a="10.0.0.9"; port=9620; n="Internet"; rlbid="17"; rlbspid="b"; brokerIndex=0; ]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sinful);
    const Sinful sinful(c.sinful);
    EXPECT_TRUE(sinful.valid());
    EXPECT_EQ(sinful.routeListText(), c.routes);
  }
}

TEST(SourceRoutes, MalformedListsDoNotParse) {
  // A good start of a route, so that the cases built on it break at the item appended to it and
  // not earlier.
  const std::string head = R"([ p="primary"; a="h"; port=1; n="Internet";)";
  // Protocol names are matched exactly, so "ipv4" fails where "IPv4" is read elsewhere. The port
  // has to be a number that fits: 99999999999 is larger than 32 bits can hold.
  const std::string cases[] = {
      "{}",
      "{" + head + " ]",                             // no closing '}'
      "{" + head + " ",                              // no ']'
      R"({[ p="primary"; a="h"; n="Internet"; ]})",  // no port
      R"({[ p="primary"; a="h"; port=1; ]})",        // no network
      R"({[ p="primary"; a="h"; port=x; n="Internet"; ]})",
      R"({[ p="primary"; a="h"; port=99999999999; n="Internet"; ]})",
      R"({[ p="invalid-min"; a="h"; port=1; n="Internet"; ]})",
      R"({[ p="invalid-max"; a="h"; port=1; n="Internet"; ]})",
      R"({[ p="parse-invalid"; a="h"; port=1; n="Internet"; ]})",
      R"({[ p="ipv4"; a="h"; port=1; n="Internet"; ]})",
      R"({[ p=primary; a="h"; port=1; n="Internet"; ]})",   // unquoted head token
      R"({[ p="primary"; a="h"; port=1; n="Internet";]})",  // fewer than five blanks
      "{" + head + " noUDP=yes; ]}",
      "{" + head + " brokerIndex=x; ]}",
      "{" + head + " alias=al; ]}",  // unquoted value
      "{" + head + " alias=; ]}",
      "{" + head + " alias ]}",
      "{" + head + " alias=\"a\";]}",  // the ']' is no token of its own
      // Heads are read with bounded fields: 62 characters of network name
      // are one too many.
      R"({[ p="primary"; a="h"; port=1; n=")" + std::string(62, 'n') + "\"; ]}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const Sinful sinful(text.c_str());
    EXPECT_FALSE(sinful.valid());
    // NULL and not an empty text: a list that did not parse has no contact form at all.
    EXPECT_EQ(sinful.sinfulText(), nullptr);
    EXPECT_EQ(sinful.routeListText(), text);  // kept as given
  }
}

TEST(SourceRoutes, ReadIntoContacts) {
  const std::string head = R"([ p="primary"; a="h"; port=1; n="Internet";)";
  // The primary route gives host and port, the numeric ones go into addrs, and their order in the
  // list is free. Routes of one contact must agree on alias and spid: "a" against "b" fails, and
  // so does a spid that just one of them carries. Two different private network names, "lab" and
  // "home", fail as well.
  const struct {
    // A bare "noUDP=" counts as set, and brokerIndex=-1 reads like no index at all. A broker route
    // needs an index and a numeric rlbid; address "b", port 2, rlbid 5 and index 0 give
    // "RLBID=b:2#5".
    std::string routes;
    bool valid;
    const char* sinful;
  } cases[] = {
      {"{" + head + " ]}", true, "<h:1>"},
      {"{" + head + " future=\"x\"; noUDP=; ]}", true, "<h:1?noUDP>"},  // unknown key ignored
      {"{" + head + " noUDP=true; brokerIndex=-1; ]}", true, "<h:1?noUDP>"},
      {R"({[ p="primary"; a="x>y"; port=1; n="Internet"; ]})", true, "<[x>y]:1>"},
      // A primary address that no contact text could carry back.
      {R"({[ p="primary"; a="[a:b"; port=1; n="Internet"; ]})", false, nullptr},
      {R"({[ p="primary"; a="[::1]"; port=1; n="Internet"; ]})", false, nullptr},
      {"{ [ p=\"IPv4\"; a=\"10.0.0.5\"; port=1; n=\"Internet\"; ], " + head + " ] }", true,
       "<h:1?addrs=10.0.0.5-1>"},
      {"{" + head +
           R"( alias="a"; ], [ p="IPv4"; a="10.0.0.5"; port=1; n="Internet"; alias="b"; ]})",
       false, nullptr},
      {"{" + head +
           R"( ], [ p="IPv4"; a="10.0.0.5"; port=1; n="lab"; ], )"
           R"([ p="IPv4"; a="10.0.0.6"; port=1; n="home"; ]})",
       false, nullptr},
      {"{" + head + R"( spid="a"; ], [ p="IPv4"; a="10.0.0.5"; port=1; n="Internet"; ]})", false,
       nullptr},
      // Two private addresses, where one is allowed.
      {"{" + head +
           R"( ], [ p="IPv4"; a="10.0.0.5"; port=1; n="lab"; ], )"
           R"([ p="IPv4"; a="10.0.0.6"; port=1; n="lab"; ]})",
       false, nullptr},
      // Broker routes: indexes must run from 0 without gaps.
      {"{" + head +
           R"( ], [ p="primary"; a="b"; port=2; n="Internet"; rlbid="5"; brokerIndex=1; ]})",
       false, nullptr},
      {"{" + head + R"( ], [ p="primary"; a="b"; port=2; n="Internet"; rlbid="5"; ]})", false,
       nullptr},
      {"{" + head +
           R"( ], [ p="primary"; a="b"; port=2; n="Internet"; rlbid="x"; brokerIndex=0; ]})",
       false, nullptr},
      {"{" + head +
           R"( ], [ p="primary"; a="b"; port=2; n="Internet"; rlbid="5"; brokerIndex=0; ]})",
       true, "<h:1?RLBID=b:2#5>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.routes);
    const Sinful sinful(c.routes.c_str());
    EXPECT_EQ(sinful.valid(), c.valid);
    // NULL is mapped to a marker on both sides, because a std::string must not be built from it.
    EXPECT_EQ(sinful.sinfulText() ? sinful.sinfulText() : "(null)",
              std::string(c.sinful ? c.sinful : "(null)"));
    if (!c.valid) {
      EXPECT_EQ(sinful.routeListText(), c.routes);
    }
  }
}

// Contacts whose route list reads back into the very same contact.
TEST(SourceRoutes, RouteListReadsBackIntoTheSameContact) {
  // Within addrs, '+' joins the addresses and '-' stands in for ':', so "[--1]-9618" is ::1 with
  // port 9618. In the last contact "%20" is the blank between two brokers, which exercises indexes
  // 0 and 1.
  const char* const contacts[] = {
      "<name:9618>",
      "<name>",
      "<10.0.0.5:9618?addrs=10.0.0.5-9618>",
      "<10.0.0.5:9618?addrs=10.0.0.5-9618&alias=h&noUDP&sock=s1>",
      "<[::1]:9618?addrs=[--1]-9618+10.0.0.5-9618>",
      "<h:1?PrivNet=lab&addrs=10.0.0.5-1>",
      "<h:1?PrivAddr=%3c192.168.1.5:7%3e&PrivNet=lab>",
      "<h:1?PrivAddr=%3c192.168.1.5:7%3fsock%3ds1%3e&PrivNet=lab&sock=s1>",
      "<h:1?RLBID=10.0.0.9:9620%3fsock%3db#17>",
      "<h:1?RLBID=10.0.0.9:9620%3fsock%3db#17%20b2:9%3fsock%3dc#4294967295&sock=s>",
  };
  for (const char* contact : contacts) {
    SCOPED_TRACE(contact);
    const Sinful written(contact);
    ASSERT_TRUE(written.valid());
    ASSERT_STREQ(written.sinfulText(), contact);  // the table holds canonical texts
    const Sinful read(written.routeListText());
    EXPECT_TRUE(read.valid());
    EXPECT_STREQ(read.sinfulText(), contact);
    // Writing the list again from the contact that was read must change nothing, so repeated
    // conversion is stable.
    EXPECT_STREQ(read.routeListText(), written.routeListText());
  }
}

TEST(SourceRoutes, NumericContactGainsItsAddressList) {
  // Without parameters a numeric host stands for its own public address;
  // read back, that address is listed.
  const Sinful read(Sinful("<10.0.0.5:9618>").routeListText());
  EXPECT_TRUE(read.valid());
  EXPECT_STREQ(read.sinfulText(), "<10.0.0.5:9618?addrs=10.0.0.5-9618>");
}

TEST(SourceRoutes, PrivateAddressTakesTheContactsSharedPortId) {
  const Sinful written("<10.0.0.5:9618?PrivAddr=%3c192.168.1.5:9618%3e&PrivNet=lab&sock=s1>");
  ASSERT_TRUE(written.valid());
  const Sinful read(written.routeListText());
  EXPECT_TRUE(read.valid());
  EXPECT_STREQ(read.privateAddrParam(), "<192.168.1.5:9618?sock=s1>");
  EXPECT_STREQ(read.getSharedPortID(), "s1");
  EXPECT_STREQ(read.privateNetParam(), "lab");
}

TEST(SourceRoutes, BrokerAddressExpandsIntoRoutesAndBack) {
  // A broker with a numeric address and no parameters has two routes.
  const Sinful written("<h:1?RLBID=10.0.0.9:9620%2317>");
  ASSERT_TRUE(written.valid());
  EXPECT_EQ(
      std::string(written.routeListText()),
      R"({[ p="primary"; a="h"; port=1; n="Internet"; ], )"
      R"([ p="primary"; a="10.0.0.9"; port=9620; n="Internet"; rlbid="17"; brokerIndex=0; ], )"
      R"([ p="IPv4"; a="10.0.0.9"; port=9620; n="Internet"; rlbid="17"; brokerIndex=0; ]})");

  // Must exist before the list is read, because the broker line looked for below is logged while
  // the contact is constructed.
  quarlo_test::LogCapture log;
  const Sinful read(written.routeListText());
  EXPECT_TRUE(read.valid());
  // The two routes become one broker again, and its numeric route is now listed in addrs, ahead of
  // the '#'.
  EXPECT_STREQ(read.getRLBContact(), "10.0.0.9:9620?addrs=10.0.0.9-9620#17");
  // The port of the contact itself, not the broker's 9620.
  EXPECT_EQ(read.portValue(), 1);
  EXPECT_FALSE(read.hasAddrs());  // broker routes are not this daemon's addresses
  const std::vector<std::string> lines = log.lines();
  // Searched for rather than compared as a whole, so other log lines do not matter. The logged
  // route is expected without its rlbid.
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          R"(broker 0 = [ p="IPv4"; a="10.0.0.9"; port=9620; n="Internet"; brokerIndex=0; ])"),
      lines.end());
}

TEST(SourceRoutes, UnusableBrokerOrPrivateAddressInvalidates) {
  // These contacts can be split as text; what fails is making routes from the address inside a
  // parameter. "junk%3e" decodes to "junk>", which lacks the opening '<', and a private address
  // needs both a numeric host and a port.
  const struct {
    const char* name;
    const char* sinful;
  } cases[] = {
      {"contact without '#'", "<h:1?RLBID=10.0.0.9:9620>"},
      {"broker address that does not parse", "<h:1?RLBID=10.0.0.9:96x#17>"},
      {"private address that does not parse", "<h:1?PrivAddr=junk%3e&PrivNet=lab>"},
      {"private address without numeric host", "<h:1?PrivAddr=%3cpriv:2%3e&PrivNet=lab>"},
      {"private address without port", "<h:1?PrivAddr=%3c10.1.1.1%3e&PrivNet=lab>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quarlo_test::LogCapture log;
    Sinful sinful(c.sinful);
    EXPECT_FALSE(sinful.valid());
    // The contact text survives as given although no route list could be written from it.
    EXPECT_STREQ(sinful.sinfulText(), c.sinful);
    EXPECT_STREQ(sinful.routeListText(), "");
  }
  // A contact without '#' is logged with the context that names this use.
  quarlo_test::LogCapture log;
  const Sinful no_hash("<h:1?RLBID=b:2>");
  const std::vector<std::string> lines = log.lines();
  // The context takes the place of the target in the fixed message of split_rlb_contact, hence the
  // odd sentence.
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Bad RLB contact 'b:2' when connecting to er, constructing v1 Sinful string."),
      lines.end());
}

// Values are written without escaping: one that would add, change or hide
// route items when read back is refused.
TEST(SourceRoutes, ValuesThatWouldNotReadBackAreRefused) {
  // What counts is the decoded value: "a%20b" becomes "a b", whose blank would cut the item in two
  // on reading, and "%5d" is a ']', which could end a route early. The host, the network name and
  // the broker id are held to the same rule as alias and sock.
  const char* const contacts[] = {
      "<h:1?alias=a%20b>",
      "<h:1?alias=a%5db>",
      "<h:1?sock=s%09t>",
      "<h:1?PrivNet=my%20lab&addrs=10.0.0.5-1>",
      "<a b:1>",
      "<h:1?sock=x%0a>",
      "<h:1?RLBID=b:2%231%5d>",
  };
  for (const char* contact : contacts) {
    SCOPED_TRACE(contact);
    const Sinful sinful(contact);
    EXPECT_FALSE(sinful.valid());
    EXPECT_STREQ(sinful.routeListText(), "");
  }
  // A setter that brings such a value clears the flag and leaves the list
  // as it was.
  Sinful sinful("<h:1>");
  const std::string before = sinful.routeListText();
  sinful.putAlias("a b");
  EXPECT_FALSE(sinful.valid());
  // After a refused value the two texts differ: the route list still describes the contact before
  // the call, while the contact text already has the new alias. Check valid() before using the
  // list.
  EXPECT_EQ(sinful.routeListText(), before);
  EXPECT_STREQ(sinful.sinfulText(), "<h:1?alias=a%20b>");
}

TEST(SourceRoutes, SimpleRouteAndSocketAddress) {
  // simpleRoute() hands over a new route that the caller must delete. It outlives the temporary
  // Sinful it came from, so it must not point into it.
  const std::unique_ptr<SourceRouteEntry> v4{Sinful("<10.0.0.5:9618>").simpleRoute("lab")};
  ASSERT_NE(v4, nullptr);
  EXPECT_EQ(v4->serialize(), R"([ p="IPv4"; a="10.0.0.5"; port=9618; n="lab"; ])");
  const std::unique_ptr<SourceRouteEntry> v6{Sinful("<[fe80::1]:1>").simpleRoute("Internet")};
  ASSERT_NE(v6, nullptr);
  EXPECT_EQ(v6->serialize(), R"([ p="IPv6"; a="fe80::1"; port=1; n="Internet"; ])");
  // There is no simple route without a numeric host and a numeric port, and the answer is then a
  // null pointer.
  EXPECT_EQ(Sinful("<name:1>").simpleRoute("x"), nullptr);
  EXPECT_EQ(Sinful("<10.0.0.5>").simpleRoute("x"), nullptr);
  EXPECT_EQ(Sinful("<10.0.0.5:96x>").simpleRoute("x"), nullptr);

  quarlo_test::LogCapture log;
  SourceRouteEntry route(2, "10.0.0.5", 70000, "Internet");
  quarlo_sockaddr expected;
  ASSERT_TRUE(expected.from_ip_string("10.0.0.5"));
  // The port is cut to its low 16 bits: 70000 - 65536 = 4464. The empty log below shows that this
  // happens silently.
  expected.assign_port(70000 & 0xffff);
  EXPECT_TRUE(route.getSockAddr() == expected);
  EXPECT_TRUE(log.lines().empty());

  // The address is still IPv4, so it no longer fits the protocol, and the first call logs one
  // warning. With "name" the second call logs two, first for the format and then for the mismatch,
  // which makes three lines.
  route.protocol = 3;
  route.getSockAddr();
  route.address = "name";
  route.getSockAddr();
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "Warning -- protocol of source route doesn't match its address in getSockAddr().",
          "Warning -- format of source route name is not valid.",
          "Warning -- protocol of source route doesn't match its address in getSockAddr()."}));
}

TEST(SourceRoutes, LongValuesAndControlCharacters) {
  // Items after the head are not bounded, and bytes other than white space
  // and ']' are carried as they are.
  const std::string alias(100000, 'a');
  Sinful sinful("<h:1>");
  // The quote is written unescaped, so the reader must not take the first quote inside the value
  // for its end.
  sinful.putAlias((alias + "\x01\x7f\"").c_str());
  ASSERT_TRUE(sinful.valid());
  const Sinful read(sinful.routeListText());
  EXPECT_TRUE(read.valid());
  EXPECT_STREQ(read.sinfulText(), sinful.sinfulText());
  EXPECT_EQ(std::string(read.aliasParam()), alias + "\x01\x7f\"");

  // A host too long for the route head is still a valid contact; its route
  // list does not read back.
  const std::string host(62, 'h');
  // The limit lies between 61 characters, which fit the bounded field of the route head, and 62,
  // which do not. Writing does not check it, so valid() on the contact is no promise that its list
  // can be read.
  const Sinful long_host(("<" + host + ":1>").c_str());
  ASSERT_TRUE(long_host.valid());
  EXPECT_FALSE(Sinful(long_host.routeListText()).valid());
  const std::string fits(61, 'h');
  EXPECT_STREQ(Sinful(Sinful(("<" + fits + ":1>").c_str()).routeListText()).sinfulText(),
               ("<" + fits + ":1>").c_str());
}

}  // namespace
