// What the proxy tests share: a private state root for the pipes, the
// stand-in daemon as PROCD, a clean environment and a test daemon core.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "quarlo_procd/proc_family_proxy.h"
#include "quarlo_utils/config/param_lookup.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon_core.h"

namespace quarlo_test {

inline std::string standin_path() { return std::string(QUARLO_TEST_BINARY_DIR) + "/tests/procd_standin"; }

class ProxyTest : public testing::Test {
 protected:
  ProxyTest() {
    setenv("QUARLO_STATE_ROOT", root.path().c_str(), 1);
    unsetenv("QUARLO_PROCD_ADDRESS_BASE");
    unsetenv("QUARLO_PROCD_ADDRESS");
    unsetenv("PROCD_STANDIN_FAIL");
    unsetenv("PROCD_STANDIN_SILENT");
    unsetenv("PROCD_STANDIN_STALL");
    unsetenv("PROCD_STANDIN_FAIL_ONCE");
    quarlo::clear_config_knobs();
    quarlo::insert_config_knob("PROCD", standin_path().c_str());
    quarlo::insert_config_knob("PROCD_LOG", "");
    quarlo::insert_config_knob("PROCD_MAX_SNAPSHOT_INTERVAL", "");
  }

  static bool has_arg(const std::vector<std::string>& args, const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
  }

  TempDir root;
  TestDaemonCore core;
};

}  // namespace quarlo_test
