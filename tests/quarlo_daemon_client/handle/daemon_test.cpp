// The daemon handle without a daemon: the address rules, descriptions,
// finding a daemon through names, files and configuration, the name
// helpers, and the fatal errors of misuse.
#include "quarlo_daemon_client/handle/daemon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/refused_port.h"
#include "tests/support/temp_dir.h"

namespace daemon_test {
namespace {

using quarlo::Daemon;
using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;
using quarlo_test::open_descriptor_count;
using quarlo_test::regex_quoted;
using quarlo_test::TempDir;

// A world whose own host is node7 (10.1.2.3), with hostA resolvable.
class HandleWorld {
 public:
  // The settings are in place before a test builds its first handle, since handles read the
  // configuration. Both spellings of hostA give the same address and the same canonical name.
  HandleWorld() {
    world.set("NETWORK_HOSTNAME", "node7");
    world.set("NETWORK_INTERFACE", "10.1.2.3");
    world.answer("hostA", {"10.9.8.7"}, "hostA.example.org");
    world.answer("hostA.example.org", {"10.9.8.7"}, "hostA.example.org");
  }
  // Public, so that a test can add settings and resolver answers of its own.
  AddressWorld world;
};

// Makes a null C string comparable, since building a std::string from null is undefined.
std::string text(const char* value) { return value ? value : "<null>"; }

// Gives a setter a heap copy of its own. The tests do not free these copies, and a copy also
// outlives the temporary string it was often made from.
char* dup(const char* value) { return strdup(value); }

// "<ip:port>" with the given parameters.
std::string sinful_with(const char* host_port,
                        std::initializer_list<std::pair<const char*, const char*>> params) {
  // Building the text through Sinful gives it the form the handle produces, so whole addresses can
  // be compared as strings.
  quarlo::Sinful sinful(host_port);
  for (const auto& param : params) sinful.putParam(param.first, param.second);
  return sinful.sinfulText();
}

// With the local network named "lab", an address whose PrivNet is "lab" is replaced by its
// PrivAddr, with brackets added if they are lacking. A match without PrivAddr keeps the address
// but loses the broker contact RLBID.
TEST(DaemonAddress, PrivateNetworkRules) {
  HandleWorld w;
  w.world.set("PRIVATE_NETWORK_NAME", "lab");
  const struct {
    const char* name;
    std::string given;
    const char* address;  // null: the given text unchanged
  } cases[] = {
      {"private address without brackets",
       sinful_with("<10.0.0.1:9618>", {{"PrivNet", "lab"}, {"PrivAddr", "192.168.1.5:9618"}}),
       "<192.168.1.5:9618>"},
      {"private address with brackets",
       sinful_with("<10.0.0.1:9618>", {{"PrivNet", "lab"}, {"PrivAddr", "<192.168.1.5:9619>"}}),
       "<192.168.1.5:9619>"},
      {"matched without a private address drops the broker",
       sinful_with("<10.0.0.1:9618>", {{"PrivNet", "lab"}, {"RLBID", "<1.2.3.4:7>#abc"}}), nullptr},
      {"another network keeps everything",
       sinful_with("<10.0.0.1:9618>", {{"PrivNet", "other"}, {"PrivAddr", "192.168.1.5:9618"}}),
       nullptr},
  };
  for (const auto& c : cases) {
    // A new capture per case keeps an earlier case's "matched" line from satisfying a later check.
    LogCapture log;
    Daemon d(quarlo::DT_SCHEDD);
    d.setAddress(dup(c.given.c_str()));
    const std::string now = text(d.address());
    if (c.address) {
      EXPECT_EQ(c.address, now) << c.name;
      // The branch is chosen by the word "another" in the case name, so renaming that case changes
      // which expectations apply to it.
      EXPECT_TRUE(log.has_line_containing("Private network name matched.")) << c.name;
    } else if (std::string(c.name).find("another") != std::string::npos) {
      EXPECT_EQ(c.given, now) << c.name;
      EXPECT_TRUE(log.has_line_containing("Private network name not matched.")) << c.name;
    } else {
      // Only RLBID is gone. PrivNet stays, and UDP is possible again because no broker has to be
      // passed.
      EXPECT_EQ(sinful_with("<10.0.0.1:9618>", {{"PrivNet", "lab"}}), now) << c.name;
      EXPECT_TRUE(d.acceptsUDP()) << "the broker contact went with the parameter";
    }
  }
}

// A shared port id, a noUDP parameter or a broker contact each rule out UDP. noUDP counts by being
// present, as its value here is empty.
TEST(DaemonAddress, SharedPortBrokerAndNoUdpClearUdp) {
  HandleWorld w;
  const struct {
    std::string address;
    bool udp;
  } cases[] = {
      {"<10.0.0.1:9618>", true},
      {sinful_with("<10.0.0.1:9618>", {{"sock", "schedd_1"}}), false},
      {sinful_with("<10.0.0.1:9618>", {{"noUDP", ""}}), false},
      {sinful_with("<10.0.0.1:9618>", {{"RLBID", "<1.2.3.4:7>#abc"}}), false},
  };
  for (const auto& c : cases) {
    // A name argument in address form is stored as the address, and the daemon name stays null.
    Daemon d(quarlo::DT_SCHEDD, c.address.c_str());
    EXPECT_EQ(c.address, text(d.address())) << "an address given as the name";
    EXPECT_EQ(nullptr, d.daemonName());
    EXPECT_EQ(c.udp, d.acceptsUDP()) << c.address;
  }
}

// An alias is left out when it equals the full host name or its first label. "host" is a mere
// prefix of "hostA.example.org", not its first label, so it is put in.
TEST(DaemonAddress, AliasGoesIntoTheAddressUnlessItIsTheHostsName) {
  HandleWorld w;
  const struct {
    const char* alias;
    const char* full;
    bool put_in;
  } cases[] = {
      {"hostA", nullptr, true},
      {"hostA", "hostA.example.org", false},
      {"hostA.example.org", "hostA.example.org", false},
      {"host", "hostA.example.org", true},
      {"other", "hostA.example.org", true},
  };
  for (const auto& c : cases) {
    Daemon d(quarlo::DT_SCHEDD);
    // Alias and full name are set first, so that both are known when the address arrives and the
    // alias rule is applied.
    d.setAlias(dup(c.alias));
    if (c.full) d.setFullHostname(dup(c.full));
    d.setAddress(dup("<10.0.0.1:9618>"));
    // The stored address is parsed again, so the check sees the parameter itself and not its place
    // in the text.
    const quarlo::Sinful sinful(d.address());
    EXPECT_EQ(c.put_in ? std::string(c.alias) : "<null>", text(sinful.aliasParam()))
        << c.alias << " / " << text(c.full);
  }
  // An alias the address already carries stays.
  Daemon d(quarlo::DT_SCHEDD);
  d.setAlias(dup("mine"));
  const std::string given = sinful_with("<10.0.0.1:9618>", {{"alias", "theirs"}});
  d.setAddress(dup(given.c_str()));
  EXPECT_EQ(given, d.address());
}

TEST(DaemonAddress, CopiesRunTheAddressRulesAndKeepTheirOwnState) {
  HandleWorld w;
  Daemon original(quarlo::DT_SCHEDD, "s1@hostA", "pool.example.org");
  // noUDP gives the original a cleared UDP flag, which the copy must show as well.
  original.setAddress(dup(sinful_with("<10.0.0.1:9618>", {{"noUDP", ""}}).c_str()));
  original.setError(quarlo::CA_LOCATE_FAILED, "lost");
  Daemon copy(original);
  EXPECT_STREQ(original.address(), copy.address());
  EXPECT_FALSE(copy.acceptsUDP());
  EXPECT_STREQ("s1@hostA", copy.daemonName());
  EXPECT_STREQ("pool.example.org", copy.pool());
  EXPECT_STREQ("lost", copy.error());
  EXPECT_EQ(quarlo::CA_LOCATE_FAILED, copy.errorCode());
  // Starts as another type, so the check below proves that assignment carries the type over.
  Daemon assigned(quarlo::DT_MASTER);
  assigned = original;
  // Self-assignment must leave the handle's own strings intact, and the address check after it
  // would show a loss.
  assigned = assigned;
  EXPECT_EQ(quarlo::DT_SCHEDD, assigned.type());
  EXPECT_STREQ(original.address(), assigned.address());
}

// Building a handle is enough to set the factor; no command has to be started.
TEST(DaemonAddress, EveryNewHandleAppliesTheConfiguredTimeoutMultiplier) {
  HandleWorld w;
  w.world.set("TIMEOUT_MULTIPLIER", "3");
  { Daemon d(quarlo::DT_SCHEDD); }
  EXPECT_EQ(3, quarlo::Stream::timeout_factor());
  // The program's own knob holds over the general one.
  w.world.set("TOOL_TIMEOUT_MULTIPLIER", "5");
  { Daemon d(quarlo::DT_SCHEDD); }
  EXPECT_EQ(5, quarlo::Stream::timeout_factor());
  // The factor belongs to the whole process, so it is put back to 0 or it would stretch the
  // timeouts of later tests.
  quarlo::Stream::set_timeout_factor(0);
}

TEST(DaemonDescription, EachFormAndTheUncachedUnknown) {
  HandleWorld w;
  Daemon named(quarlo::DT_SCHEDD, "s1@hostA");
  named.setAddress(dup("<10.0.0.1:9618>"));
  // The name wins over the address when both are known.
  EXPECT_STREQ("schedd s1@hostA", named.describe());

  Daemon by_address(quarlo::DT_STARTD,
                    sinful_with("<10.0.0.1:9618>", {{"sock", "startd_1"}}).c_str());
  by_address.setFullHostname(dup("hostA.example.org"));
  EXPECT_STREQ("startd at <10.0.0.1:9618> (hostA.example.org)", by_address.describe());
  // Compares pointers: a finished description is built once and then returned again.
  EXPECT_EQ(by_address.describe(), by_address.describe()) << "kept";

  // DT_ANY names no particular daemon, so the plain word "daemon" takes the place of the type.
  Daemon any(quarlo::DT_ANY, "<10.0.0.1:9618>");
  EXPECT_STREQ("daemon at <10.0.0.1:9618>", any.describe());

  // A schedd of this machine without an address file: local.
  Daemon local(quarlo::DT_SCHEDD);
  EXPECT_STREQ("local schedd", local.describe());

  // A generic daemon is described by its subsystem. Setting a name before the first description
  // gives the named form, although the handle was made from an address.
  Daemon generic(quarlo::DT_GENERIC, "<10.0.0.1:9618>");
  generic.setSubsystem("WIDGET");
  generic.setName(dup("w1@hostA"));
  EXPECT_STREQ("WIDGET w1@hostA", generic.describe());

  // Nothing known: not kept, so a later call that knows more says more.
  Daemon unknown(quarlo::DT_ANY);
  EXPECT_STREQ("unknown daemon", unknown.describe());
  unknown.setAddress(dup("<10.0.0.2:9618>"));
  EXPECT_STREQ("daemon at <10.0.0.2:9618>", unknown.describe());
}

TEST(DaemonDescription, LogDescriptionPrintsNullTexts) {
  HandleWorld w;
  TempDir dir;
  // Nothing has been located yet, so the fields still hold their starting values: null texts, port
  // -1 and not local.
  Daemon d(quarlo::DT_SCHEDD);
  FILE* file = std::fopen((dir / "out").c_str(), "w+");
  ASSERT_NE(nullptr, file);
  d.logDescription(file);
  // A stream opened for update must be repositioned between writing and reading.
  std::rewind(file);
  char buffer[1024] = {};
  const size_t length = std::fread(buffer, 1, sizeof(buffer) - 1, file);
  std::fclose(file);
  EXPECT_EQ(
      "Type: 3 (schedd), Name: (null), Addr: (null)\n"
      "FullHost: (null), Host: (null), Pool: (null), Port: -1\n"
      "IsLocal: N, IdStr: (null), Error: (null)\n",
      std::string(buffer, length));

  LogCapture log;
  // 42 is no daemon type. The handle accepts it as long as nothing tries to locate it, and prints
  // the number beside "Unknown".
  Daemon odd(static_cast<quarlo::DaemonType>(42), "<10.0.0.1:9618>");
  odd.logDescription(quarlo::D_ALWAYS);
  EXPECT_TRUE(log.has_line("Type: 42 (Unknown), Name: (null), Addr: <10.0.0.1:9618>"));
}

TEST(DaemonNames, HelpersUnderAScriptedResolver) {
  HandleWorld w;
  // These helpers return malloc'ed text that the caller must free. The lambda copies it first, and
  // freeing null does nothing.
  const auto owned = [](char* value) {
    std::string out = text(value);
    std::free(value);
    return out;
  };
  EXPECT_EQ("node7", owned(quarlo::build_daemon_name(nullptr)));
  EXPECT_EQ("node7", owned(quarlo::build_daemon_name("")));
  EXPECT_EQ("s1@hostA", owned(quarlo::build_daemon_name("s1@hostA")));
  // A bare name that is not this host's own gets "@" and the local host name added.
  EXPECT_EQ("hostA@node7", owned(quarlo::build_daemon_name("hostA")));
  EXPECT_EQ("s1@hostA", owned(quarlo::daemon_name_for("s1@hostA")));
  // Unlike build_daemon_name, this helper resolves a bare name as a host: it gives the canonical
  // name, or null when the host is unknown.
  EXPECT_EQ("hostA.example.org", owned(quarlo::daemon_name_for("hostA")));
  EXPECT_EQ("<null>", owned(quarlo::daemon_name_for("nohost")));
  // The tests run as root: the system account's name is the host's.
  EXPECT_EQ("node7", owned(quarlo::default_daemon_name()));
  // The host begins after the last "@", so "s1@x@hostA" gives "hostA". The result is not freed
  // here, unlike those above.
  EXPECT_STREQ("hostA", quarlo::host_of_daemon_name("s1@x@hostA"));
  EXPECT_STREQ("hostA", quarlo::host_of_daemon_name("hostA"));
  EXPECT_EQ(nullptr, quarlo::host_of_daemon_name(nullptr));
  w.world.set("SCHEDD_NAME", "s2");
  EXPECT_EQ("s2@node7", owned(Daemon(quarlo::DT_SCHEDD).localName()));
}

// This host's own names, short or qualified, name no other host: they give
// the fully qualified local name, on a host with a domain or without one.
TEST(DaemonNames, ThisHostsOwnNamesGiveItsQualifiedName) {
  // Case does not matter when a name is compared with this host's own. A foreign name gets the
  // short local name added even if it is qualified itself, as in "hostA.example.org@node7".
  const struct {
    const char* network_hostname;
    const char* text;
    const char* name;
  } cases[] = {
      {"node7.example.org", "node7", "node7.example.org"},
      {"node7.example.org", "NODE7", "node7.example.org"},
      {"node7.example.org", "node7.example.org", "node7.example.org"},
      {"node7.example.org", "Node7.Example.Org", "node7.example.org"},
      {"node7.example.org", "hostA", "hostA@node7"},
      {"node7.example.org", "hostA.example.org", "hostA.example.org@node7"},
      {"node7.example.org", "", "node7"},
      {"node7", "node7", "node7"},
      {"node7", "hostA", "hostA@node7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.network_hostname) + " / " + c.text);
    HandleWorld w;
    // Replaces the host name set by HandleWorld before any helper reads it.
    w.world.set("NETWORK_HOSTNAME", c.network_hostname);
    // The resolver gives the qualified name in every row, yet a host configured as plain "node7"
    // must still be called "node7".
    w.world.answer("node7", {"10.1.2.3"}, "node7.example.org");
    char* name = quarlo::build_daemon_name(c.text);
    EXPECT_EQ(c.name, text(name));
    std::free(name);
    // A daemon configured with that name is this host's daemon.
    w.world.set("SCHEDD_NAME", c.text);
    name = Daemon(quarlo::DT_SCHEDD).localName();
    // An empty SCHEDD_NAME is run through localName() too, but its result is only freed, not
    // compared.
    if (*c.text) {
      EXPECT_EQ(c.name, text(name));
    }
    std::free(name);
  }
}

TEST(DaemonFinding, NamedDaemonsResolveTheirHostAndAskNoCollectorYet) {
  HandleWorld w;
  {
    // A name with a port is resolved directly.
    Daemon d(quarlo::DT_SCHEDD, "hostA:9700");
    // The port in the name makes a collector query needless: the host is resolved and joined with
    // port 9700.
    ASSERT_TRUE(d.locate());
    EXPECT_EQ(9700, d.port());
    EXPECT_EQ("hostA.example.org", text(d.fullHostname()));
    EXPECT_EQ("hostA", text(d.hostname()));
    EXPECT_EQ("hostA", text(d.alias()));
    // Only the start is compared, which leaves room for parameters after the port.
    EXPECT_EQ(0u, std::string(d.address()).find("<10.9.8.7:9700")) << d.address();
    EXPECT_FALSE(d.isLocal());
  }
  {
    Daemon d(quarlo::DT_SCHEDD, "nohost:9700");
    EXPECT_FALSE(d.locate());
    // The error names the host without its port.
    EXPECT_EQ(quarlo::CA_LOCATE_FAILED, d.errorCode());
    EXPECT_STREQ("unknown host nohost", d.error());
  }
  {
    // Name and pool: the pool's collector is asked, and it cannot be
    // resolved.
    LogCapture log;
    Daemon d(quarlo::DT_SCHEDD, "s1@hostA", "pool.example.org");
    EXPECT_FALSE(d.locate());
    // The host part after "@" becomes the alias even though the search fails later.
    EXPECT_EQ("hostA", text(d.alias()));
    EXPECT_EQ("s1@hostA", text(d.daemonName()));
    EXPECT_EQ(quarlo::CA_LOCATE_FAILED, d.errorCode());
    // COLLECTOR_HOST is not set in this world, and the message prints that null as "(null)".
    EXPECT_STREQ("QUARLO_STATUS:1:Unable to resolve COLLECTOR_HOST ((null)).", d.error());
    EXPECT_TRUE(log.has_line_containing("Can't resolve collector pool.example.org; skipping"));
    EXPECT_TRUE(log.has_line_containing("Pool was specified, forcing collector query"));
    // A failed search is not repeated; a new handle is needed to try again.
    EXPECT_FALSE(d.locate()) << "tried once";
  }
  {
    Daemon d(quarlo::DT_STARTD, "nohost");
    EXPECT_FALSE(d.locate());
    EXPECT_STREQ("unknown host nohost", d.error());
  }
}

TEST(DaemonFinding, CollectorsFromTheConfiguration) {
  {
    HandleWorld w;
    Daemon d(quarlo::DT_COLLECTOR);
    EXPECT_FALSE(d.locate());
    EXPECT_EQ(quarlo::CA_LOCATE_FAILED, d.errorCode());
    EXPECT_STREQ("COLLECTOR address or hostname not specified in config file", d.error());
    // With no collector host in the configuration, the handle also reports itself as not
    // configured.
    EXPECT_FALSE(d.isConfigured());
  }
  {
    HandleWorld w;
    w.world.set("COLLECTOR_HOST", "hostA");
    Daemon d(quarlo::DT_COLLECTOR);
    ASSERT_TRUE(d.locate());
    // Neither the host setting nor COLLECTOR_PORT gives a port, so the default 9618 applies.
    EXPECT_EQ(9618, d.port());
    EXPECT_STREQ("hostA", d.daemonName());
    EXPECT_EQ("hostA.example.org", text(d.fullHostname()));
  }
  {
    HandleWorld w;
    w.world.set("COLLECTOR_HOST", "10.0.0.9");
    // COLLECTOR_PORT fills in the port because the host setting carries none.
    w.world.set("COLLECTOR_PORT", "9000");
    Daemon d(quarlo::DT_COLLECTOR);
    ASSERT_TRUE(d.locate());
    EXPECT_EQ(9000, d.port());
    EXPECT_EQ(0u, std::string(d.address()).find("<10.0.0.9:9000")) << d.address();
  }
  {
    HandleWorld w;
    LogCapture log;
    // A port with no host before it. Only the warning is checked, so the result of locate() is
    // ignored.
    w.world.set("COLLECTOR_HOST", ":9618");
    Daemon d(quarlo::DT_COLLECTOR);
    d.locate();
    EXPECT_TRUE(log.has_line_containing(
        "Warning: Configuration file sets 'COLLECTOR_HOST=:9618'.  This does not look like a "
        "valid host name with optional port."));
  }
  {
    // A pool given is the collector's name.
    HandleWorld w;
    // The name is null, so the pool text alone supplies both host and port.
    Daemon d(quarlo::DT_COLLECTOR, nullptr, "10.0.0.9:9620");
    ASSERT_TRUE(d.locate());
    EXPECT_EQ(9620, d.port());
    EXPECT_FALSE(d.isLocal());
  }
}

TEST(DaemonFinding, AddressFileAndRecordFile) {
  HandleWorld w;
  TempDir dir;
  const std::string address_file = dir / "schedd_address";
  // The first line is not an address, so locating fails, yet the version and platform on the next
  // two lines are still taken over. The temporary stream closes at the end of the statement, so
  // the file is complete before it is read.
  std::ofstream(address_file) << "not an address\n$QuarloVersion: 9.1.2 Dec 1 2026 $\n"
                                 "$QuarloPlatform: X86_64-Linux $\n";
  // A tool run by root reads the super-user file, any other the local one.
  w.world.set("SCHEDD_SUPER_ADDRESS_FILE", address_file.c_str());
  w.world.set("SCHEDD_ADDRESS_FILE", address_file.c_str());
  {
    Daemon d(quarlo::DT_SCHEDD);
    EXPECT_FALSE(d.locate());
    EXPECT_STREQ("$QuarloVersion: 9.1.2 Dec 1 2026 $", d.version());
    EXPECT_STREQ("$QuarloPlatform: X86_64-Linux $", d.platform());
  }
  // A record file whose parse failed is no record.
  const std::string record_file = dir / "schedd_record";
  // "Name = " has no value and breaks the parse. The address on the line before it was well
  // formed, but it must not reach the handle either.
  std::ofstream(record_file) << "MyAddress = \"<10.0.0.4:9618>\"\nName = \n";
  w.world.set("SCHEDD_DAEMON_AD_FILE", record_file.c_str());
  {
    Daemon d(quarlo::DT_SCHEDD);
    EXPECT_FALSE(d.readDaemonRecordFile("SCHEDD"));
    EXPECT_EQ(nullptr, d.daemonRecord());
    EXPECT_EQ(nullptr, d.address());
  }
  // Opening the file again empties it first. The "..." line ends the record, so the second Name
  // does not replace "s1@node7".
  std::ofstream(record_file) << "MyAddress = \"<10.0.0.4:9618>\"\nName = \"s1@node7\"\n"
                                "QuarloVersion = \"$QuarloVersion: 9.1.2 x $\"\n"
                                "Machine = \"node7.example.org\"\n...\nName = \"ignored\"\n";
  {
    Daemon d(quarlo::DT_SCHEDD);
    EXPECT_TRUE(d.readDaemonRecordFile("SCHEDD"));
    ASSERT_NE(nullptr, d.daemonRecord());
    EXPECT_STREQ("<10.0.0.4:9618>", d.address());
    EXPECT_STREQ("s1@node7", d.daemonName());
    // The host name is the short form, although Machine holds the qualified one.
    EXPECT_STREQ("node7", d.hostname());
  }
}

TEST(DaemonFinding, RecordConstructorReadsTheRecord) {
  HandleWorld w;
  // The record lives on the stack and is given to two handles in turn, so neither may free it or
  // change what the other reads.
  jovalin::Jovalin record;
  record.InsertString("ScheddIpAddr", "<10.0.0.5:9618>");
  record.InsertString("MyAddress", "<10.0.0.6:9618>");
  record.InsertString("Name", "s1@hostA");
  Daemon d(&record, quarlo::DT_SCHEDD, nullptr);
  EXPECT_STREQ("<10.0.0.5:9618>", d.address()) << "the subsystem's own attribute first";
  EXPECT_STREQ("s1@hostA", d.daemonName());
  EXPECT_STREQ("SCHEDD", d.subsystemName());
  EXPECT_NE(nullptr, d.daemonRecord());
  EXPECT_EQ(quarlo::CA_LOCATE_FAILED, d.errorCode()) << "no version in the record";

  // The subsystem of a cluster daemon is CLUSTERD, which is not simply its type name in capitals.
  Daemon cluster(&record, quarlo::DT_CLUSTER, nullptr);
  EXPECT_STREQ("CLUSTERD", cluster.subsystemName());
}

// Port 0 normally means that no port was found. Behind a shared port the "sock" id picks out the
// daemon, so the address check lets it pass.
TEST(DaemonFinding, PortZeroWithASharedPortIdPassesTheCheck) {
  HandleWorld w;
  Daemon shared(quarlo::DT_SCHEDD, sinful_with("<10.0.0.1:0>", {{"sock", "s_1"}}).c_str());
  EXPECT_TRUE(shared.checkAddress());
  Daemon plain(quarlo::DT_SCHEDD, "<10.0.0.1:0>");
  EXPECT_FALSE(plain.checkAddress());
  EXPECT_STREQ("port is still 0 after locate(), address invalid", plain.error());
}

TEST(DaemonStart, UnreachableDaemonGivesNoSocketAndTheConnectError) {
  HandleWorld w;
  // Moves this host to the loopback address for a real connection attempt to a port that refuses
  // it.
  w.world.set("NETWORK_INTERFACE", "127.0.0.1");
  w.world.set("IPV4_ADDRESS", "127.0.0.1");
  const quarlo_test::RefusedPort refused;
  const std::string address = refused.address();
  Daemon d(quarlo::DT_SCHEDD, address.c_str());
  quarlo::ErrorStack errors;
  // Counted after the refused port and the handle are set up, so a difference can only come from
  // the command.
  const int descriptors = open_descriptor_count();
  EXPECT_EQ(nullptr, d.startCommand(quarlo::DC_NOP, quarlo::Stream::reli_sock, 5, &errors));
  EXPECT_EQ(descriptors, open_descriptor_count()) << "no socket left behind";
  EXPECT_NE(std::string::npos, errors.fullText().find("TIREL:6001:Failed to connect to " + address))
      << errors.fullText();

  // Without an address the callback comes at once.
  struct Seen {
    // Each starting value is the opposite of the expected one, so the checks show that the
    // callback really wrote it. The pointer value 1 is only compared, never followed.
    int calls = 0;
    bool success = true;
    quarlo::Sock* sock = reinterpret_cast<quarlo::Sock*>(1);
  } seen;
  Daemon nowhere(quarlo::DT_SCHEDD, "nohost:1");
  // The lambda captures nothing, so it converts to a plain function pointer, and its state travels
  // through the data argument.
  const auto callback = [](bool success, quarlo::Sock* sock, quarlo::ErrorStack*,
                           const std::string&, bool, void* data) {
    Seen* s = static_cast<Seen*>(data);
    ++s->calls;
    s->success = success;
    s->sock = sock;
  };
  // The return value says only that the request was taken on. The failure itself is reported
  // through the callback, which has already run once when the call returns.
  EXPECT_EQ(quarlo::StartCommandSucceeded,
            nowhere.startCommandAsync(quarlo::DC_NOP, quarlo::Stream::reli_sock, 5, nullptr,
                                      callback, &seen));
  EXPECT_EQ(1, seen.calls);
  EXPECT_FALSE(seen.success);
  EXPECT_EQ(nullptr, seen.sock);
}

// Opens the protected steps to the death tests.
class OpenDaemon : public Daemon {
 public:
  using Daemon::Daemon;
  using Daemon::runStartCommandRequest;
};

// Each statement runs in a child process that must exit with code 4 and print the text. The
// messages are quoted because the matcher reads a regular expression and they contain parentheses.
TEST(DaemonDeathTest, MisuseEndsTheProcessWithItsText) {
  const auto pattern = [](const std::string& message) { return regex_quoted(message); };
  // For a collector the pool and the name both say which host is meant, so two different values
  // cannot be reconciled.
  EXPECT_EXIT(
      {
        HandleWorld w;
        Daemon d(quarlo::DT_COLLECTOR, "hostA", "hostB");
        d.locate();
      },
      ::testing::ExitedWithCode(4),
      pattern("Daemon: pool (hostB) and name (hostA) conflict for COLLECTOR"));
  // A shadow has a type number but no way to be located, so the mistake shows in locate() and not
  // in the constructor.
  EXPECT_EXIT(
      {
        Daemon d(quarlo::DT_SHADOW);
        d.locate();
      },
      ::testing::ExitedWithCode(4), pattern("Unknown daemon type (11) in Daemon::locate"));
  EXPECT_EXIT(
      {
        jovalin::Jovalin record;
        Daemon d(&record, quarlo::DT_STARTER, nullptr);
      },
      ::testing::ExitedWithCode(4),
      pattern("Invalid daemon_type 12 (starter) in Jovalin version of Daemon object"));
  EXPECT_EXIT({ Daemon d(nullptr, quarlo::DT_SCHEDD, nullptr); }, ::testing::ExitedWithCode(4),
              pattern("Daemon constructor called with NULL Jovalin!"));
  // The cast makes a stream type outside the known kinds, which has to be refused before a socket
  // is made.
  EXPECT_EXIT(
      {
        Daemon d(quarlo::DT_SCHEDD, "<127.0.0.1:9>");
        d.makeConnectedSocket(static_cast<quarlo::Stream::stream_type>(7), 0, 0, nullptr, false);
      },
      ::testing::ExitedWithCode(4),
      pattern("Unknown stream_type (7) in Daemon::makeConnectedSocket"));
  // The record and the attribute name are valid here; it is the null place for the result that
  // ends the process.
  EXPECT_EXIT(
      {
        Daemon d(quarlo::DT_SCHEDD);
        jovalin::Jovalin record;
        d.initStringFromAd(&record, "Name", nullptr);
      },
      ::testing::ExitedWithCode(4), pattern("Daemon::initStringFromAd() called with NULL value!"));
  // A request as constructed has no socket, and that is checked before anything else in it is
  // used.
  EXPECT_EXIT(
      {
        quarlo::SecMan sec_man;
        quarlo::StartCommandRequest req;
        OpenDaemon::runStartCommandRequest(req, 0, sec_man);
      },
      ::testing::ExitedWithCode(4), pattern("Assertion ERROR on (req.m_sock)"));
  // All three ways to pass the assertion fail: the request is nonblocking, has no callback, and
  // its socket is a ReliSock and not a safe_sock.
  EXPECT_EXIT(
      {
        quarlo::SecMan sec_man;
        quarlo::ReliSock sock;
        quarlo::StartCommandRequest req;
        req.m_sock = &sock;
        req.m_nonblocking = true;
        OpenDaemon::runStartCommandRequest(req, 0, sec_man);
      },
      ::testing::ExitedWithCode(4),
      pattern("Assertion ERROR on (!req.m_nonblocking || req.m_callback_fn || "
              "req.m_sock->type() == Stream::safe_sock)"));
  // A nonblocking start needs a callback, since there would be no other way to hand over its
  // result.
  EXPECT_EXIT(
      {
        Daemon d(quarlo::DT_SCHEDD, "<127.0.0.1:9>");
        d.startCommandAsync(quarlo::DC_NOP, quarlo::Stream::reli_sock, 0, nullptr, nullptr,
                            nullptr);
      },
      ::testing::ExitedWithCode(4), pattern("Assertion ERROR on (!nonblocking || callback_fn)"));
}

}  // namespace
}  // namespace daemon_test
