/*
 * Runs both ends of the keep-alive: as a child it reports to its parent on a timer, as a parent it
 * watches its own children. The sender announces a span of seconds, the command handler turns it
 * into a deadline in the child's record, and the scan hard-kills children whose deadline has
 * passed. initialize has to run first, since it computes the hang time and period that the sender
 * uses and creates both timers. The first-send flag and the time of the last mail belong to the
 * process, not to the object.
 */
#include "quarlo_daemon_core.V6/keep_alive/daemon_keep_alive.h"

#include <cstdio>
#include <string>

#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/messages/dc_message.h"
#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/command_sockets/command_sockets.h"
#include "quarlo_daemon_core.V6/inheritance/inheritance.h"
#include "quarlo_daemon_core.V6/keep_alive/keep_alive_arithmetic.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_daemon_core.V6/signals/signal_delivery.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/mail/email.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/time/timeslice.h"

namespace quarlo {

namespace {

// The first keep-alive of the process is blocking and must get through.
bool keep_alive_first_send = true;
// When the last lock-delay mail went out; 0 for none.
int64_t last_lock_delay_mail = 0;

// A local name comes first, so daemons of one subsystem can each have their own timeout setting.
const char* subsystem_local_or_name() {
  SubsystemInfo* subsystem = get_mySubSystem();
  if (subsystem && subsystem->getLocalName()) return subsystem->getLocalName();
  return my_subsystem_name();
}

}  // namespace

// Only references are stored, so everything passed in has to outlive this object.
DaemonKeepAlive::DaemonKeepAlive(KeepAliveHost& host, ChildTable& children, TimerManager& timers,
                                 SignalDelivery& delivery, const CommandSockets& command_sockets,
                                 const Inheritance& inheritance)
    : core_(host),
      children_(children),
      timers_(timers),
      delivery_(delivery),
      command_sockets_(command_sockets),
      inheritance_(inheritance) {}

DaemonKeepAlive::~DaemonKeepAlive() = default;

// Can be called repeatedly: a timer is created only while its id is -1. Without a parent the send
// timer is never made, but the scan timer still is.
void DaemonKeepAlive::initialize() {
  if (inheritance_.parentPid() != 0 && want_send_child_alive_) {
    const std::string knob = std::string(subsystem_local_or_name()) + "_NOT_RESPONDING_TIMEOUT";
    // The general setting serves as the default of the subsystem's own one, so the more specific
    // value wins.
    const int fallback = config_int("NOT_RESPONDING_TIMEOUT", 3600, 1, INT32_MAX);
    // setting: <SUBSYS>_NOT_RESPONDING_TIMEOUT
    const int configured = config_int(knob.c_str(), fallback, 1, INT32_MAX);
    // The configured value is compared, not the jittered one; otherwise each call would draw new
    // jitter and shift the period for no reason. The timer test covers the first call: the raw
    // value starts at 3600, so a configured 3600 would look unchanged and leave max_hang_time at
    // -1.
    if (configured != max_hang_time_raw_ || send_child_alive_timer_ == -1) {
      max_hang_time = keep_alive_announced_hang_time(configured, random_period_jitter(configured));
      if (max_hang_time <= 0) EXCEPT("Assertion ERROR on (%s)", "max_hang_time > 0");
      max_hang_time_raw_ = configured;
    }
    const int old_period = child_alive_period_;
    // With 3600 and no jitter the period is 3600 / 3 - 30 = 1170, so sends at 1170, 2340 and 3510
    // all fall inside one hang time and a lost message is not fatal by itself.
    child_alive_period_ = keep_alive_send_period(max_hang_time);
    if (send_child_alive_timer_ == -1) {
      // The first delay of 0 makes the initial message due at once.
      send_child_alive_timer_ = timers_.NewTimer(
          this, 0, static_cast<ServiceTimerHandler>(&DaemonKeepAlive::sendAliveTimer),
          "DaemonKeepAlive::SendAliveToParent", static_cast<unsigned>(child_alive_period_));
    } else if (child_alive_period_ != old_period) {
      // A changed period fires after 1 second, so the parent soon hears the new hang time instead
      // of waiting out the old schedule.
      timers_.ResetTimer(send_child_alive_timer_, 1, static_cast<unsigned>(child_alive_period_));
    }
  }
  if (scan_for_hung_children_timer_ == -1) {
    // The spacing follows the cost of the scan within these bounds, so a child past its deadline
    // is found at the next scan and not at the exact moment.
    TimesliceSchedule schedule;
    schedule.assignDefaultDelay(60);
    schedule.assignMinimumDelay(1);
    schedule.assignMaximumDelay(600);
    schedule.assignFraction(0.01);
    scan_for_hung_children_timer_ = timers_.NewTimer(
        this, schedule, static_cast<ServiceTimerHandler>(&DaemonKeepAlive::scanTimerHandler),
        "DaemonKeepAlive::ScanForHungChildren");
  }
}

// Returns 0 when nothing was sent. These early exits leave keep_alive_first_send set, so the first
// message that does go out is still the blocking one, except in the starter case below.
int DaemonKeepAlive::SendAliveToParent() {
  dprintf(D_FULLDEBUG, "DaemonKeepAlive: in SendAliveToParent()\n");
  const int ppid = inheritance_.parentPid();
  if (ppid == 0) return 0;
  const int type = my_subsystem_type();
  if (type == SUBSYSTEM_TYPE_GAHP || type == SUBSYSTEM_TYPE_PLEXUM) return 0;
  if (!IsPidAlive(ppid)) {
    dprintf(D_FULLDEBUG, "DaemonKeepAlive: in SendAliveToParent() - ppid %ul disappeared!\n",
            static_cast<unsigned>(ppid));
    return 0;
  }
  const char* parent_address = core_.InfoCommandAddress(ppid);
  if (!parent_address) {
    dprintf(D_FULLDEBUG, "DaemonKeepAlive: No parent_sinful_string. SendAliveToParent() failed.\n");
    return 0;
  }
  const std::string address = parent_address;
  // Here even the first message is non-blocking, so failing to deliver it does not end the
  // process.
  if (type == SUBSYSTEM_TYPE_STARTER && config_bool("GLEXEC_STARTER", false)) {
    keep_alive_first_send = false;
  }
  // Read before the reset, so each message reports the lock waiting since the previous one.
  const double ratio = dprintf_lock_wait_ratio();
  dprintf_reset_lock_wait();

  const bool blocking = keep_alive_first_send;
  // Counted pointers, because a non-blocking send can still be in progress when this function
  // returns.
  classy_counted_ptr<Daemon> parent(new Daemon(DT_ANY, address.c_str()));
  classy_counted_ptr<ChildAliveMsg> msg(
      new ChildAliveMsg(core_.getpid(), max_hang_time, 3, ratio, blocking));
  const int timeout = keep_alive_message_timeout(child_alive_period_);
  msg->setDeadlineAfter(timeout);
  msg->setTimeout(timeout);

  bool ok = false;
  // UDP needs both sides to take it and is never used for the blocking send, whose delivery has to
  // be known.
  if (!blocking && parent->acceptsUDP() && command_sockets_.wantsUdp()) {
    msg->setStreamType(Stream::safe_sock);
    parent->sendMessage(msg.get());
    // Means handed over, not delivered; the delivery status checked further down tells success
    // from pending.
    ok = true;
  } else {
    msg->setStreamType(Stream::reli_sock);
    if (blocking) {
      parent->sendMessageBlocking(msg.get());
      ok = msg->deliveryStatus() == DCMsg::MSG_SUCCEEDED;
    } else {
      parent->sendMessage(msg.get());
      ok = true;
    }
  }

  const bool succeeded = msg->deliveryStatus() == DCMsg::MSG_SUCCEEDED;
  if (keep_alive_first_send) {
    keep_alive_first_send = false;
    if (!ok) EXCEPT("FAILED TO SEND INITIAL KEEP ALIVE TO OUR PARENT %s", address.c_str());
  }
  if (!ok) {
    dprintf(D_ALWAYS, "DaemonKeepAlive: Leaving SendAliveToParent() - FAILED sending to %s\n",
            address.c_str());
  } else if (succeeded) {
    dprintf(D_FULLDEBUG, "DaemonKeepAlive: Leaving SendAliveToParent() - success\n");
  } else {
    dprintf(D_FULLDEBUG, "DaemonKeepAlive: Leaving SendAliveToParent() - pending\n");
  }
  return 1;
}

int DaemonKeepAlive::HandleChildAliveCommand(int, Stream* stream) {
  unsigned int child_pid = 0;
  unsigned int timeout_secs = 0;
  double ratio = 0;
  if (!stream->code(child_pid) || !stream->code(timeout_secs)) {
    dprintf(D_ALWAYS, "Failed to read ChildAlive packet (1)\n");
    return 0;
  }
  // The message may end after the first two fields. The ratio then stays 0 and neither warning
  // below applies.
  if (stream->message_consumed()) {
    if (!stream->end_of_message()) {
      dprintf(D_ALWAYS, "Failed to read ChildAlive packet (2)\n");
      return 0;
    }
  } else if (!stream->code(ratio) || !stream->end_of_message()) {
    dprintf(D_ALWAYS, "Failed to read ChildAlive packet (3)\n");
    return 0;
  }
  const int pid = static_cast<int>(child_pid);
  // A pid that is not in the table has no record to update, so the message is dropped.
  PidEntry* child = children_.find(pid);
  if (!child) {
    dprintf(D_ALWAYS, "Received child alive command from unknown pid %d\n", pid);
    return 0;
  }
  // The message carries a duration and the deadline is counted from its arrival, so only this
  // host's clock matters. Arriving at 1000 with 3600 seconds gives 4600, and the child counts as
  // hung from 4601.
  child->hung_past_this_time = quarlo_platform::wall_clock_seconds() + timeout_secs;
  child->was_not_responding = 0;
  child->got_alive_msg += 1;
  dprintf(D_DAEMONCORE, "received childalive, pid=%d, secs=%d, dprintf_lock_delay=%f\n", pid,
          static_cast<int>(timeout_secs), ratio);

  // The ratio is a fraction: 0.05 is logged as 5.0%, and only a value above 0.1 also causes a
  // mail.
  if (ratio > 0.01) {
    dprintf(D_ALWAYS,
            "WARNING: child process %d reports that it has spent %.1f%% of its time waiting for "
            "a lock to its log file.  This could indicate a scalability limit that could cause "
            "system stability problems.\n",
            pid, ratio * 100);
  }
  if (ratio > 0.1) {
    const int64_t now = quarlo_platform::wall_clock_seconds();
    // The limit of one mail a minute is shared by all children. The time is noted before the mail
    // is opened, so a failed attempt counts too.
    if (last_lock_delay_mail == 0 || now - last_lock_delay_mail >= 60) {
      last_lock_delay_mail = now;
      if (FILE* mail = open_admin_email("Quarlo process reports long locking delays!")) {
        std::fprintf(mail,
                     "\n\nThe %s's child process with pid %d has spent %.1f%% of its time "
                     "waiting\nfor a lock to its log file.  This could indicate a scalability "
                     "limit\nthat could cause system stability problems.\n",
                     subsystem_local_or_name(), pid, ratio * 100);
        email_close(mail);
      }
    }
  }
  return 1;
}

int DaemonKeepAlive::ScanForHungChildren() {
  const int64_t now = quarlo_platform::wall_clock_seconds();
  // The child table does not change under the scan: a kill's exit is
  // handled later, by the loop.
  for (PidEntry* child : children_.records()) {
    // A deadline of 0 means none is set, and such a child is never judged hung.
    if (child->hung_past_this_time != 0 && child->hung_past_this_time < now) {
      TerminateHungChild(child);
    }
  }
  return 1;
}

bool DaemonKeepAlive::TerminateHungChild(PidEntry* child) {
  if (!child) return false;
  const int pid = child->pid;
  // Signalling 0 or a negative pid would reach whole groups of processes, and 1 is the init
  // process.
  if (pid <= 1) EXCEPT("Assertion ERROR on (%s)", "hung_child_pid > 1");
  // A child is reaped as soon as its exit is seen: none waits here having
  // exited but not been reaped.
  child->was_not_responding = 1;
  dprintf(D_ALWAYS, "ERROR: Child pid %d appears hung! Killing it hard.\n", pid);
  // The hard kill leaves no core here: the setting is read and not acted on.
  static_cast<void>(config_bool("NOT_RESPONDING_WANT_CORE", false));
  // The deadline is left as it was, so a child that is still in the table at the next scan, with
  // no new message, is killed again.
  return delivery_.shutdownFast(pid);
}

}  // namespace quarlo
