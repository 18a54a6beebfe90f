// A world for configuration-load tests: a private state root (so the
// registry is the test's own), a scripted resolver and interface list (no
// name reaches a real name service), the environment variables a load reads
// cleared, and the load's process-wide state fresh. Everything is put back
// when the world goes.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "quarlo_platform/registry/registry.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/persistent_config.h"
#include "tests/support/address_world.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

class ConfigLoadWorld {
 public:
  // scripted_interfaces as for AddressWorld.
  explicit ConfigLoadWorld(bool scripted_interfaces = true) : addresses_(scripted_interfaces) {
    for (const char* name : {"QUARLO_CONFIG", "QUARLO_STATE_ROOT", "USERPROFILE", "HOME"}) {
      const char* value = getenv(name);
      saved_.push_back({name, value ? value : "", value != nullptr});
    }
    unsetenv("QUARLO_CONFIG");
    unsetenv("USERPROFILE");
    setenv("QUARLO_STATE_ROOT", (dir / "state").c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    addresses_.add_interface("lo", "127.0.0.1", true);
    quarlo::reset_config_load_for_tests();
    quarlo::reset_persistent_config_for_tests();
  }
  ~ConfigLoadWorld() {
    quarlo::reset_config_load_for_tests();
    quarlo::reset_persistent_config_for_tests();
    for (const Saved& s : saved_) {
      if (s.was_set) {
        setenv(s.name.c_str(), s.value.c_str(), 1);
      } else {
        unsetenv(s.name.c_str());
      }
    }
  }
  ConfigLoadWorld(const ConfigLoadWorld&) = delete;
  ConfigLoadWorld& operator=(const ConfigLoadWorld&) = delete;

  // Writes a global file naming this host by a fixed name (so the load
  // never asks a name service), plus text; returns its path.
  std::string global_file(const std::string& text, const std::string& name = "global.conf") {
    const std::string path = dir / name;
    write_file(path, "NETWORK_HOSTNAME = testhost.example.org\n" + text);
    return path;
  }
  // QUARLO_CONFIG names the global file written with text.
  std::string use_global(const std::string& text) {
    const std::string path = global_file(text);
    setenv("QUARLO_CONFIG", path.c_str(), 1);
    return path;
  }
  // A string value under HKLM\Software\Quarlo.
  static void registry_string(const char* name, const char* value) {
    quarlo_platform::RegistryKey key;
    ASSERT_EQ(quarlo_platform::registry_open_key(quarlo_platform::RegistryRoot::local_machine,
                                                 "Software\\Quarlo", true, &key),
              0u);
    ASSERT_EQ(quarlo_platform::registry_write_string(key, name, value), 0u);
  }

  TempDir dir;

 private:
  struct Saved {
    std::string name;
    std::string value;
    bool was_set;
  };
  AddressWorld addresses_;
  std::vector<Saved> saved_;
};

}  // namespace quarlo_test
