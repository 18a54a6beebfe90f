// A daemon's configuration load ends by setting up the record language as
// the configuration says, and on the first load adds the runtime's extension
// functions (argsToList, stringListMember, split, ...) to the built-ins: any
// record a peer sends a daemon may call them. A target that stands for such
// a record sets itself up the same way, or the fuzzer never reaches them.
#pragma once

#include <string>
#include <vector>

#include "fuzz/quiet_logging.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "quarlo_utils/records/extensions/jovalin_config.h"

namespace fuzz_support {

// Once per process; later calls do nothing.
inline void set_up_records_as_a_daemon_does() {
  static const bool done = [] {
    quarlo::configure_jovalin_support();
    return true;
  }();
  (void)done;
}

// A target that evaluates a peer's records: logging quiet, and the record
// language set up as a daemon's is. Once per process.
inline void set_up_quiet_daemon_records() {
  quiet_logging();
  set_up_records_as_a_daemon_does();
}

// Evaluates and prints every attribute of a peer's record, as a daemon that
// answers with it would, then hands each name and value to `also`.
template <typename Also>
void evaluate_every_attribute(jovalin::Jovalin& record, Also also) {
  std::vector<std::string> names;
  for (const auto& [name, tree] : record) names.push_back(name);
  for (const std::string& name : names) {
    jovalin::Value value;
    record.ComputeAttr(name, value);
    std::string printed;
    jovalin::JovalinUnParser().UnparseValue(printed, value);
    also(name, value);
  }
}

}  // namespace fuzz_support
