// A controlled world for the security policy and authorization tests: the
// address world's scripted resolver and empty configuration, a chosen
// subsystem, no method hooks, and fresh process-wide security state, all
// put back when the world goes.
#pragma once

#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/support/address_world.h"

namespace quarlo_test {

class SecurityWorld {
 public:
  explicit SecurityWorld(const char* subsystem = "COLLECTOR",
                         int type = quarlo::SUBSYSTEM_TYPE_COLLECTOR) {
    quarlo::replace_mySubSystem(subsystem, type);
    reset();
    // Lines logged before a test captures the log are dropped, not queued
    // for the capture.
    quarlo::dprintf_install_outputs(nullptr, 0);
  }
  ~SecurityWorld() {
    reset();
    quarlo::replace_mySubSystem("TOOL", quarlo::SUBSYSTEM_TYPE_TOOL);
  }
  SecurityWorld(const SecurityWorld&) = delete;
  SecurityWorld& operator=(const SecurityWorld&) = delete;

  void set(const char* name, const char* value) { addresses.set(name, value); }

  AddressWorld addresses;

 private:
  static void reset() {
    quarlo::install_security_method_hooks(nullptr);
    quarlo::SecMan::resetIpVerifyForTests();
    quarlo::SecMan::resetParentUniqueIdForTests();
    quarlo::SecMan::resetResumeAttributesForTests();
    quarlo::SecMan::clearTagAuthMethods();
    quarlo::SecMan::resetSessionsForTests();
    quarlo::UnsetEnv("QUARLO_PARENT_ID");
  }
};

// The attribute's string value, its integer value as decimal text with a
// leading '#', or "<absent>".
inline std::string attr_text(const jovalin::Jovalin& record, const char* name) {
  std::string text;
  if (record.ComputeAttrString(name, text)) return text;
  int32_t number = 0;
  if (record.ComputeAttrIntExact(name, number)) return "#" + std::to_string(number);
  bool flag = false;
  if (record.ComputeAttrBoolExact(name, flag)) return flag ? "true" : "false";
  return record.LookupExpr(name) ? "<other>" : "<absent>";
}

}  // namespace quarlo_test
