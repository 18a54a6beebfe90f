// A world for the token utilities: RELEASE_DIR (and so the key and token
// directories of the default configuration) in a temporary directory, the
// key-name cache empty, the wall clock and the program's identity put back
// afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

class TokenWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    quarlo::clear_config_knobs();
    quarlo::insert_config_knob("RELEASE_DIR", dir.path().c_str());
    quarlo::reset_token_utils_for_tests();
    mkdir(key_dir().c_str(), 0700);
  }
  void TearDown() override {
    quarlo::reset_token_utils_for_tests();
    quarlo::clear_config_knobs();
    quarlo_platform::reset_wall_clock();
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
  }

  // The default key directory, and a key file in it holding bytes scrambled.
  std::string key_dir() const { return dir / "tokens.sk"; }
  std::string key_path(const std::string& name) const { return key_dir() + "/" + name; }
  void write_key(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(
        quarlo::write_scrambled_secure_file(key_path(name).c_str(), bytes.data(), bytes.size()));
  }

  TempDir dir;
};

}  // namespace quarlo_test
