// What the daemon says about itself: the attributes it publishes, the
// record file local readers find it by, and the DAEMON_SHUTDOWN
// expressions evaluated against the record before it goes to the
// collectors.
#include <string>
#include <string_view>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/address/own_address.h"
#include "quarlo_daemon_core.V6/registration/handler_types.h"
#include "quarlo_daemon_core.V6/signals/signal_delivery.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/config/inspection/config_inspect.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/daemon_file_writer.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/log_files/log_rotate.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/text/compat_jovalin_print.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// MyAddress and AddressV1 depend on ownCommandAddress, which rebuilds a stale contact address
// first. Without a command socket it returns null and both are left out, while the other
// attributes are still published.
void OwnAddress::publishDaemonAttributes(jovalin::Jovalin& record) {
  publish_config_attrs(&record, nullptr);
  record.InsertInt64("MyCurrentTime", quarlo_platform::wall_clock_seconds());
  record.InsertString("Machine", local_host_name().c_str());
  if (const char* name = privateNetworkName()) record.InsertString("PrivateNetworkName", name);
  if (const char* address = ownCommandAddress(false)) {
    record.InsertString("MyAddress", address);
    const Sinful s(address);
    if (!s.valid()) EXCEPT("Assertion ERROR on (%s)", "s.valid()");
    const std::string v1 = s.routeListText();
    // A list of bare braces holds no route, so AddressV1 is then absent rather than empty.
    if (!v1.empty() && v1 != "{}") record.InsertString("AddressV1", v1);
  }
}

// A given file_name is used as it stands and leaves recordFilePath_ untouched. Null means the
// configured path, looked up again on each call and kept for daemonRecordFile().
void OwnAddress::writeDaemonRecordFile(const jovalin::Jovalin& record, const char* file_name) {
  if (!file_name) {
    MyString knob;
    knob.assignFormatted("%s_DAEMON_AD_FILE", get_mySubSystem()->configName());
    std::string path;
    // Cleared before the lookup so that a setting since removed doesn't leave its old path behind.
    recordFilePath_.reset();
    // setting: <SUBSYS>_DAEMON_AD_FILE
    if (config_string_into(knob.c_str(), path)) recordFilePath_ = path;
    if (!recordFilePath_) return;
    // Points into the member because the local path ends with this block.
    file_name = recordFilePath_->c_str();
  }
  // Replaced whole: a short write (a full disk) keeps the whole record
  // that was there rather than a torn one.
  MyString text;
  print_jovalin_lines(text, record, true, nullptr);
  write_daemon_file(file_name, std::string_view(text.c_str(), static_cast<size_t>(text.length())),
                    "daemon address file");
}

// ---- shutdown expressions ------------------------------------------------------------

void OwnAddress::checkShutdownExpressions(jovalin::Jovalin& record) {
  // The fast expression is tried first, and when it holds the graceful one isn't evaluated in this
  // call. A started shutdown skips its own expression on later updates.
  if (!fastShutdownStarted_ &&
      evaluateShutdownExpression(record, "DAEMON_SHUTDOWN_FAST", "DaemonShutdownFast",
                                 "starting fast shutdown")) {
    beginDaemonShutdown(true, false);
  } else if (!gracefulShutdownStarted_ &&
             evaluateShutdownExpression(record, "DAEMON_SHUTDOWN", "DaemonShutdown",
                                        "starting graceful shutdown")) {
    beginDaemonShutdown(false, false);
  }
}

// The setting named by knob wins, with attribute as the fallback setting name. Unset, unparsable,
// non-boolean and false expressions all return false, so a bad expression never stops the daemon.
bool OwnAddress::evaluateShutdownExpression(jovalin::Jovalin& record, const char* knob,
                                            const char* attribute, const char* reason) {
  std::string expr;
  // setting: read by evaluateShutdownExpression
  if (!config_string_into(knob, expr) && !config_string_into(attribute, expr)) return false;
  // Inserted before evaluation because ComputeAttrBool finds the expression by name and resolves
  // its references in this record. It stays there afterwards, so updateCollectors sends it along.
  if (!record.InsertExprText(attribute, expr)) {
    dprintf(D_ALWAYS | D_FAILURE, "ERROR: Failed to parse %s expression \"%s\"\n", attribute,
            expr.c_str());
    return false;
  }
  bool value = false;
  if (!record.ComputeAttrBool(attribute, value) || !value) return false;
  dprintf(D_ALWAYS, "The %s expression \"%s\" evaluated to TRUE: %s\n", attribute, expr.c_str(),
          reason);
  return true;
}

// Sends each signal at most once. A graceful shutdown can still be raised to a fast one, but a
// graceful request after a fast one sends nothing.
void OwnAddress::beginDaemonShutdown(bool fast, bool keep_restart) {
  // Comes before the early returns, so a repeated request still cancels the restart even when no
  // signal is sent.
  if (!keep_restart) host_.giveUpRestart();
  if (fast) {
    if (fastShutdownStarted_) return;
    fastShutdownStarted_ = true;
    delivery_.sendToSelf(DC_SIGQUIT);
    return;
  }
  if (fastShutdownStarted_ || gracefulShutdownStarted_) return;
  gracefulShutdownStarted_ = true;
  delivery_.sendToSelf(DC_SIGTERM);
}

}  // namespace quarlo
