// What the proxy tests share: a private state root for the pipes, the
// stand-in daemon as PROCD, a clean environment and the real daemon core.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quarlo_procd/proc_family_proxy.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/quarlo_procd/real_core_world.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

inline std::string standin_path() {
  return std::string(QUARLO_TEST_BINARY_DIR) + "/tests/procd_standin";
}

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
    quarlo::insert_config_knob("PROCD", standin_path().c_str());
    quarlo::insert_config_knob("PROCD_LOG", "");
    quarlo::insert_config_knob("PROCD_MAX_SNAPSHOT_INTERVAL", "");
  }

  static bool has_arg(const std::vector<std::string>& args, const std::string& arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
  }
  // The argument vector a running process was started with.
  static std::vector<std::string> arguments_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> args;
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\0', start);
      args.push_back(text.substr(start, end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return args;
  }

  TempDir root;
  RealCoreWorld world;
};

}  // namespace quarlo_test
