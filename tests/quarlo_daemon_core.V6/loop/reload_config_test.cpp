// Reconfiguration's registration with the broker servers, through the set
// the connection broker's client side installs.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/address_world.h"

namespace {

using quarlo::DaemonCore;

// What the daemon core asked of the broker listener set.
struct Asked {
  // Counts and arguments are kept outside the set itself, so they can still be read after the core
  // has deleted it.
  int made = 0;
  int deleted = 0;
  std::vector<std::optional<std::string>> configured;
  std::vector<bool> registered;
};
Asked asked;

class RecordingSet : public quarlo::RLBListenerSetInterface {
 public:
  ~RecordingSet() override { ++asked.deleted; }
  void Configure(const char* addresses) override {
    // A null pointer is kept as nullopt, which tells "no address configured" apart from an empty
    // string.
    asked.configured.push_back(addresses ? std::optional<std::string>(addresses) : std::nullopt);
  }
  bool RegisterAll(bool blocking) override {
    asked.registered.push_back(blocking);
    return true;
  }
  void ContactString(std::string& text) override { text += "10.0.0.9:9620#17"; }
};

// The set is handed over as a raw pointer and the test never deletes it; the core that asked for
// it does.
quarlo::RLBListenerSetInterface* make_recording_set() {
  ++asked.made;
  return new RecordingSet;
}

// Has to be built before the core and outlive it: it clears the record, names the subsystem and
// installs the maker that the core calls on reconfiguration.
struct BrokerWorld {
  BrokerWorld(const char* subsystem, int type) {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    asked = Asked{};
    quarlo::replace_mySubSystem(subsystem, type);
    quarlo::install_rlb_listener_set_maker(make_recording_set);
  }
  ~BrokerWorld() {
    quarlo::install_rlb_listener_set_maker(nullptr);
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
  }
  quarlo_test::AddressWorld addresses;
};

TEST(ReloadConfig, BrokerListenersAreMadeOnceAndRegisterBlockingAtEachReconfiguration) {
  BrokerWorld world("SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD);
  {
    DaemonCore core;
    // Building the core makes no set; the first reloadConfig does.
    EXPECT_EQ(nullptr, core.brokerListenerSet());
    world.addresses.set("RLB_ADDRESS", "broker1:9618, broker2:9618");
    core.reloadConfig();
    world.addresses.set("RLB_ADDRESS", "broker2:9618");
    core.reloadConfig();
    // Wipes NETWORK_INTERFACE along with RLB_ADDRESS, so the interface is set again while the
    // broker address stays unset and reaches Configure as null.
    quarlo::clear_config_knobs();
    world.addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    core.reloadConfig();
    EXPECT_EQ(1, asked.made);
    const std::vector<std::optional<std::string>> configured = {"broker1:9618, broker2:9618",
                                                                "broker2:9618", std::nullopt};
    EXPECT_EQ(configured, asked.configured);
    EXPECT_EQ((std::vector<bool>{true, true, true}), asked.registered);
    ASSERT_NE(nullptr, core.brokerListenerSet());
    std::string contacts;
    core.brokerListenerSet()->ContactString(contacts);
    EXPECT_EQ("10.0.0.9:9620#17", contacts);
    // Three reconfigurations shared one set; it is deleted when the core leaves the inner scope,
    // which is why the last check stands outside it.
    EXPECT_EQ(0, asked.deleted);
  }
  EXPECT_EQ(1, asked.deleted);
}

TEST(ReloadConfig, GahpAndPlexumHaveNoBrokerListeners) {
  const int types[] = {quarlo::SUBSYSTEM_TYPE_GAHP, quarlo::SUBSYSTEM_TYPE_PLEXUM};
  for (int type : types) {
    SCOPED_TRACE(type);
    BrokerWorld world(type == quarlo::SUBSYSTEM_TYPE_GAHP ? "GAHP" : "PLEXUM", type);
    // With a broker address present, the missing set can be put down to the subsystem type alone.
    world.addresses.set("RLB_ADDRESS", "broker1:9618");
    DaemonCore core;
    core.reloadConfig();
    EXPECT_EQ(nullptr, core.brokerListenerSet());
    EXPECT_EQ(0, asked.made);
  }
}

}  // namespace
