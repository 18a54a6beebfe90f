// Inheritance::inherit: a daemon started by another daemon takes over what
// its parent handed down in the two inheritance variables: the parent's pid
// and address (a child record for the parent), sockets, a shared-port
// endpoint, command sockets, the parent's session for this child and the
// family session. Runs once per process, before the own command sockets
// are made; both variables are gone from the environment afterwards, so
// that programs this daemon starts never see them by accident.
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/address/own_address.h"
#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/command_sockets/command_sockets.h"
#include "quarlo_daemon_core.V6/inheritance/inherit_texts.h"
#include "quarlo_daemon_core.V6/inheritance/inheritance.h"
#include "quarlo_daemon_core.V6/inheritance/inherited_descriptors.h"
#include "quarlo_daemon_core.V6/inheritance/inherited_sessions.h"
#include "quarlo_daemon_core.V6/processes/process_launcher.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// Room for general sockets in the public text; four or more is fatal.
constexpr size_t kMaxInheritedSocks = 5;
constexpr size_t kFatalInheritedSocks = 4;
constexpr const char kSharedPortPrefix[] = "SharedPort:";

std::atomic<bool> inherited_once{false};

// A variable's value, taken out of the environment.
std::optional<std::string> take_variable(const char* name) {
  std::optional<std::string> value;
  if (const char* text = std::getenv(name)) value = text;
  UnsetEnv(name);
  return value;
}

// A command socket is what the daemon serves on: one that is not what the
// text says ends start-up here, before anything is made of it (and before
// an unwanted one is closed, which could be a descriptor of the daemon's
// own under a reused number).
void refuse_mismatched_command_socket(const std::string& text, InheritedSocketRole role) {
  const auto mismatch = check_inherited_descriptor(text, role);
  if (!mismatch) return;
  EXCEPT("Cannot use inherited descriptor %llu as a command socket: expected %s, found %s",
         mismatch->descriptor, mismatch->expected.c_str(), mismatch->found.c_str());
}

}  // namespace

Inheritance::Inheritance(InheritanceHost& host, ChildTable& children, ProcessLauncher& launcher,
                         OwnAddress& address, CommandSockets& command_sockets,
                         std::string& family_session_id)
    : host_(host),
      children_(children),
      launcher_(launcher),
      address_(address),
      commandSockets_(command_sockets),
      familySessionId_(family_session_id) {}

Inheritance::~Inheritance() = default;

void Inheritance::inherit() {
  if (inherited_once.exchange(true)) return;

  const char* public_name = inherit_variable_name();
  const std::optional<std::string> inherit = take_variable(public_name);
  if (inherit) {
    dprintf(D_DAEMONCORE, "%s: \"%s\"\n", public_name, inherit->c_str());
  } else {
    dprintf(D_DAEMONCORE, "%s: is NULL\n", public_name);
  }

  std::string parent_address;
  std::vector<std::string> remaining;
  inheritedSocks_.clear();
  const int entries =
      extract_inherited_socks(inherit ? inherit->c_str() : nullptr, parentPid_, parent_address,
                              inheritedSocks_, kMaxInheritedSocks, remaining);

  if (parentPid_ != 0) {
    adoptParentRecord(parent_address);
    // The list's length counts, not how many of its sockets were usable.
    if (static_cast<size_t>(entries) >= kFatalInheritedSocks) {
      EXCEPT("MAX_SOCKS_INHERITED reached.");
    }
    inheritCommandSockets(remaining);
  }

  inheritSessions(parent_address);
}

void Inheritance::adoptParentRecord(const std::string& parent_address) {
  dprintf(D_DAEMONCORE, "Parent PID = %d\n", parentPid_);
  auto record = std::make_unique<PidEntry>();
  record->pid = parentPid_;
  record->sinful_string = parent_address;
  dprintf(D_DAEMONCORE, "Parent Command Sock = %s\n", parent_address.c_str());
  record->is_local = 1;
  record->parent_is_local = 1;
  record->reaper_id = 0;
  // The pidfd names this very process even after its pid is reused; the
  // watchers wait on it for the parent's exit.
  record->h_process = quarlo_platform::open_process_handle(parentPid_);
  if (record->h_process < 0) {
    if (errno == EPERM) {
      dprintf(D_FULLDEBUG,
              "OpenProcess() failed - ACCESS DENIED. We can't watch parent process.\n");
    } else {
      dprintf(D_ALWAYS, "OpenProcess() failed - Error %d\n", errno);
    }
  }
  if (children_.find(parentPid_)) EXCEPT("Assertion ERROR on (%s)", "insert_result == 0");
  PidEntry* parent = record.release();
  children_.insert(parent);
  // The parent's exit then reaches this daemon like a child's.
  if (parent->h_process >= 0) launcher_.addToWatcher(parent);
}

void Inheritance::inheritCommandSockets(const std::vector<std::string>& words) {
  size_t at = 0;
  if (at < words.size() && words[at].rfind(kSharedPortPrefix, 0) == 0) {
    dprintf(D_DAEMONCORE, "Inheriting a shared port pipe.\n");
    commandSockets_.adoptInheritedEndpoint(words[at].c_str() + sizeof(kSharedPortPrefix) - 1);
    ++at;
  }

  dprintf(D_DAEMONCORE, "Inheriting Command Sockets\n");
  while (at < words.size() && words[at] != "0") {
    const std::string& type = words[at++];
    if (type != "1" && type != "2") {
      EXCEPT("Daemoncore: Can only inherit SafeSock or ReliSock command sockets, not %c (%d)",
             type[0], static_cast<int>(type[0]));
    }
    // A type word without its socket ends the list.
    if (at >= words.size()) break;
    const std::string& text = words[at++];
    InheritedSocketRole role = InheritedSocketRole::command_tcp;
    if (type == "2") {
      role = commandSockets_.wantsUdp() ? InheritedSocketRole::command_udp
                                        : InheritedSocketRole::unwanted_command_udp;
    }
    refuse_mismatched_command_socket(text, role);
    if (type == "1") {
      commandSockets_.adoptInheritedSocket(true, text);
    } else if (!commandSockets_.wantsUdp()) {
      Sock::close_serialized_fd(text.c_str());
      dprintf(D_DAEMONCORE, "Removing inherited UDP command socket.\n");
    } else {
      commandSockets_.adoptInheritedSocket(false, text);
    }
  }
  address_.markListStale();
  address_.markAddressStale();
}

void Inheritance::inheritSessions(const std::string& parent_address) {
  const char* private_name = private_inherit_variable_name();
  const std::optional<std::string> keys = take_variable(private_name);
  if (keys) dprintf(D_DAEMONCORE, "Processing %s from parent\n", private_name);

  const bool use_family_session = config_bool("SEC_USE_FAMILY_SESSION", true);
  FamilySessionClaim family;
  family.id = familySessionId_;
  family.key = familySessionKey_;
  inherit_private_items(inherit_words(keys ? keys->c_str() : nullptr),
                        parent_address.empty() ? nullptr : parent_address.c_str(),
                        use_family_session, family);
  establish_family_session(family, use_family_session);
  familySessionId_ = family.id;
  familySessionKey_ = family.key;
}

void Inheritance::dropChildSessions(int pid) {
  if (!host_.getSecMan()) return;
  SecMan::dropSessionsOfProcess(SecMan::processUniqueId(), pid);
  if (const PidEntry* child = children_.find(pid)) {
    SecMan::dropSessionsOfHost(child->sinful_string.c_str());
  }
}

Sock* Inheritance::inheritedSocket(size_t index) const {
  return index < inheritedSocks_.size() ? inheritedSocks_[index].get() : nullptr;
}

}  // namespace quarlo
