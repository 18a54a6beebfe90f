// Create_Process as the launcher's named steps: starts a program or a child
// daemon with its environment, the sockets and sessions a child daemon takes
// over, its identity, priority, group and affinity, registers its process
// family and records it in the child table for the watchers.
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/children/child_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/command_sockets/command_socket_pairs.h"
#include "quarlo_daemon_core.V6/command_sockets/command_sockets.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_daemon_core.V6/pipes/pipe_table.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_daemon_core.V6/processes/create_process_steps.h"
#include "quarlo_daemon_core.V6/processes/process_launcher.h"
#include "quarlo_daemon_core.V6/processes/reaper_table.h"
#include "quarlo_daemon_core.V6/registration/command_table.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_procd/proc_family_interface.h"
#include "quarlo_utils/accounts/access_desktop.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/env.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

// Launches a child in fixed steps that share one Launch object. The early steps check the request
// and gather the inheritance texts, sockets and sessions; the middle ones make the pipes,
// environment, program and spawn options; the last ones spawn, register the family and record the
// child. A step that returns false ends the launch through finishLaunch with pid 0. Whatever the
// child's record has not taken over by then is undone by finishLaunch or by the destructors of
// Launch's members. The order matters, because the environment can be built only after the texts
// are complete.
constexpr const char kChildIdentity[] = "quarlo@child";

// Opens the three permission levels to the identity under which makeChildSession sets up the
// child's session, so commands arriving with that identity can be authorised.
void punch_child_holes() {
  IpVerify* verify = SecMan::ipVerifyInstance();
  const MyString id(kChildIdentity);
  for (PermissionLevel level : {ADMINISTRATOR, DAEMON, CLIENT}) verify->PunchHole(level, id);
}

// The descriptor an endpoint's serialized text hands down: its last number.
int endpoint_descriptor(const std::string& serialized) {
  // Trailing stars are skipped first, then the text after the star before them is read: "a*17*"
  // gives 17. Text that is empty or all stars gives -1, and text without an inner star is read
  // from its beginning.
  const size_t end = serialized.find_last_not_of('*');
  if (end == std::string::npos) return -1;
  const size_t start = serialized.find_last_of('*', end);
  return std::atoi(serialized.c_str() + (start == std::string::npos ? 0 : start + 1));
}

// serialize hands over a heap string that must be freed here; a null result becomes an empty text.
std::string serialized_text(Sock& sock) {
  char* text = sock.serialize();
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// The standard-stream texts of the log lines and pipe names, by slot.
const char* const kStreamNames[3] = {"stdin", "stdout", "stderr"};
// Both name tables are indexed by stream slot. Slot 0 has no handler name because the daemon holds
// the writing end of the child's stdin and has nothing to collect from it.
const char* const kPipeNames[3] = {"DC stdin pipe", "DC stdout pipe", "DC stderr pipe"};
const char* const kHandlerNames[3] = {nullptr, "DC stdout pipe handler", "DC stderr pipe handler"};

}  // namespace

// Returns 0 just for a real failure to change the flag; a negative descriptor or EBADF counts as
// done.
int SetFDInheritFlag(int fd, int flag) {
  if (fd < 0) return 1;
  if (quarlo_platform::descriptor_set_inheritable(fd, flag != 0) == 0) return 1;
  if (errno == EBADF) return 1;
  dprintf(D_ALWAYS, "ERROR: SetHandleInformation() failed in SetFDInheritFlag(%d,%d),err=%d\n", fd,
          flag, errno);
  return 0;
}

// Registers the child as the root of a tracked family, then adds each kind of tracking whose
// argument is not null. The first failure stops the chain through ok and the registration is taken
// back, so a false return is not meant to leave a half-tracked family behind.
bool ProcessLauncher::registerFamily(int child_pid, int watcher_pid, int max_snapshot_interval,
                                     const PidEnvID* penvid, const char* login, const char* group,
                                     const char* cgroup, const char* glexec_proxy) {
  const double start = hires_clock_seconds();
  double moment = start;
  // AddRuntime's result becomes the next starting moment, so each successful step is timed from
  // the end of the previous one, while start stays put for the total.
  auto add = [this, &moment](const char* name) { moment = stats_.AddRuntime(name, moment); };
  if (!family_->register_subfamily(child_pid, watcher_pid, max_snapshot_interval)) {
    dprintf(D_ALWAYS, "Create_Process: error registering family for pid %u\n",
            static_cast<unsigned>(child_pid));
    stats_.AddRuntime("DCRegister_Family", start);
    return false;
  }
  add("DCRregister_subfamily");
  bool ok = true;
  if (penvid) {
    ok = family_->track_family_via_environment(child_pid, *penvid);
    if (!ok) {
      dprintf(D_ALWAYS, "Create_Process: error tracking family with root %u via environment\n",
              static_cast<unsigned>(child_pid));
    } else {
      add("DCRtrack_family_via_env");
    }
  }
  if (ok && login) {
    ok = family_->track_family_via_login(child_pid, login);
    if (!ok) {
      dprintf(D_ALWAYS, "Create_Process: error tracking family with root %u via login (name: %s)\n",
              static_cast<unsigned>(child_pid), login);
    } else {
      add("DCRtrack_family_via_login");
    }
  }
  // Group and cgroup tracking are refused with EXCEPT rather than reported as false: asking for
  // them is treated as a programming error, not as a failed launch.
  if (ok && group) EXCEPT("Internal error: group-based tracking unsupported on this platform");
  if (ok && cgroup)
    EXCEPT("Internal error: cgroup-based tracking unsupported in this quarlo build");
  if (ok && glexec_proxy) {
    ok = family_->use_glexec_for_family(child_pid, glexec_proxy);
    if (!ok) {
      dprintf(D_ALWAYS, "Create_Process: error using GLExec for family with root %u\n",
              static_cast<unsigned>(child_pid));
    } else {
      add("DCRuse_glexec_for_family");
    }
  }
  if (ok) {
    stats_.AddRuntime("DCRegister_Family", start);
    return true;
  }
  // Reached when the subfamily was registered but a later tracking step failed. A failure to
  // unregister is logged and the result is false either way.
  if (!family_->unregister_subfamily(child_pid)) {
    dprintf(D_ALWAYS, "Create_Process: error unregistering family with root %u\n",
            static_cast<unsigned>(child_pid));
  }
  add("DCRunregister_family");
  stats_.AddRuntime("DCRegister_Family", start);
  return false;
}

// Converts plain strings to ArgList and Env and calls the full overload with no family, working
// directory, inherited sockets or affinity, and with no UDP command port asked for.
int ProcessLauncher::createProcess(const char* executable,
                                   const std::vector<std::string>& arguments, priv_state priv,
                                   int reaper_id, bool want_command_port,
                                   const std::vector<std::string>& environment,
                                   const int std_handles[3]) {
  ArgList args;
  for (const std::string& arg : arguments) args.AddArg(arg.c_str());
  Env env;
  for (const std::string& entry : environment) env.SetEnvFromAssignment(entry.c_str(), nullptr);
  // The handles are copied because makeStdPipes writes pipe ends into the array it is given; the
  // caller's const array stays as it was. A null pointer leaves all three slots at -1.
  int std[3] = {-1, -1, -1};
  if (std_handles) std::copy(std_handles, std_handles + 3, std);
  return createProcess(executable, args, priv, reaper_id, want_command_port ? 1 : 0, 0, &env,
                       nullptr, nullptr, nullptr, std, nullptr, 0, 0, nullptr, nullptr);
}

// The request, as the caller gave it.
struct LaunchRequest {
  // The pointers and the args reference are borrowed from the caller and have to stay valid until
  // createProcess returns.
  const char* executable;
  const ArgList& args;
  priv_state priv;
  int reaper_id;
  int want_command_port;
  int want_udp_command_port;
  const Env* env;
  const char* cwd;
  const ProcessFamilySpec* family_info;
  Stream** sock_inherit_list;
  // Both input and output: a slot that asks for a pipe is overwritten with the child's end of it.
  int* std;
  int* fd_inherit_list;
  int nice_inc;
  int job_opt_mask;
  // Element 0 is the array's length counting itself; the CPU numbers follow it.
  const int* affinity_mask;
  const char* shared_port_id;
};

// Everything Create_Process made that must not outlive it, undone on every
// return: inheritable sockets made private again, the endpoint and the
// command sockets (the child holds its own copies) dropped.
struct LaunchCreationState {
  // Borrowed from the caller's list: the destructor resets their inheritable flag but does not
  // delete them. The endpoint and the pairs below are owned.
  std::vector<Sock*> inheritable_socks;
  std::unique_ptr<SharedPortEndpoint> endpoint;
  std::vector<CommandSockPair> pairs;
  // Descriptor numbers the child is to receive. They are not owned here; the sockets or the
  // endpoint they came from must stay open until the spawn.
  std::vector<int> inherit_fds;

  ~LaunchCreationState() {
    for (Sock* sock : inheritable_socks) sock->set_inheritable(false);
  }
};

// The child's session, forgotten on the way out unless the child's record
// took it.
struct LaunchSessionGuard {
  // An empty id means there is nothing to forget. makeChildSession fills it once the session is
  // exported, and recordChild empties it once the record holds the session id.
  std::string id;
  ~LaunchSessionGuard() {
    if (!id.empty()) SecMan::sessionCache()->removeSession(id.c_str());
  }
};

// Holds the request and everything the steps pass to one another. Several members point into
// others (env_array into child_env and own_entry, argv_array into argv, options into head and
// tail), so the object stays in one place and those strings must not change between being pointed
// at and the spawn.
struct ProcessLauncher::Launch : LaunchRequest {
  explicit Launch(const LaunchRequest& request) : LaunchRequest(request) {}

  // What the steps made, undone in reverse order on the way out.
  double start = hires_clock_seconds();
  // Seconds from start to the successful spawn, not a clock time; 0 means that no child was
  // spawned.
  double created_at = 0;
  LaunchCreationState state;
  // The pipes made for the standard streams: [slot][read, write]; those not
  // handed on are closed on the way out.
  int std_pipe_ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  std::string inherit_text;
  // Decides whether setSpawnOptions passes inherit_fds on, so a step that adds descriptors must
  // also set it.
  bool inherit_handles = false;
  bool want_udp = false;
  std::string private_text;
  std::string child_session_id;
  // From the child's session on, a failure also forgets it.
  LaunchSessionGuard session_guard;
  uint32_t stamp_time = 0;
  uint32_t stamp = 0;
  PidEnvID ancestry;
  int ancestors = 0;
  quarlo_platform::SpawnOptions options;
  // The child's own ancestor entry, completed with its pid in the child.
  char own_entry[PIDENVID_ENVID_SIZE] = {};
  char head[PIDENVID_ENVID_SIZE] = {};
  char tail[PIDENVID_ENVID_SIZE] = {};
  std::vector<std::string> child_env;
  std::vector<const char*> env_array;
  std::string program;
  std::vector<std::string> argv;
  std::vector<const char*> argv_array;
  quarlo_platform::SpawnedChild spawned;
  int pid = 0;
};

// Runs the steps in order; the || chains stop at the first that fails. Returns the child's pid, or
// 0 on failure. recordChild comes last because from there on the child's record owns the session,
// the daemon's pipe ends and the process descriptor.
int ProcessLauncher::createProcess(const char* executable, const ArgList& args, priv_state priv,
                                   int reaper_id, int want_command_port, int want_udp_command_port,
                                   const Env* env, const char* cwd,
                                   const ProcessFamilySpec* family_info,
                                   Stream* sock_inherit_list[], int std[3], int* fd_inherit_list,
                                   int nice_inc, int job_opt_mask, const int* affinity_mask,
                                   const char* shared_port_id) {
  Launch l(LaunchRequest{executable, args, priv, reaper_id, want_command_port,
                         want_udp_command_port, env, cwd, family_info, sock_inherit_list, std,
                         fd_inherit_list, nice_inc, job_opt_mask, affinity_mask, shared_port_id});
  dprintf(D_DAEMONCORE, "In DaemonCore::Create_Process(%s,...)\n",
          executable ? executable : "NULL");
  if (!checkRequest(l) || !handDownSockets(l) || !handDownSharedPort(l) ||
      !handDownCommandSockets(l) || !makeChildSession(l) || !handDownFamilySession(l)) {
    return finishLaunch(l, 0);
  }
  readAncestry(l);
  if (!makeStdPipes(l)) return finishLaunch(l, 0);
  buildEnvironment(l);
  if (!chooseProgram(l)) return finishLaunch(l, 0);
  setSpawnOptions(l);
  if (!spawn(l) || !releaseIntoFamily(l)) return finishLaunch(l, 0);
  recordChild(l);
  return finishLaunch(l, l.pid);
}

// Every way out goes through here: the clean-up of the standard pipes not
// handed on, and the call's time.
int ProcessLauncher::finishLaunch(Launch& l, int pid) {
  // recordChild sets the ends it dealt with to -1, so after a successful launch this loop finds
  // none to close. After a failure it closes both ends of each pipe already made.
  for (auto& ends : l.std_pipe_ends) {
    for (int& end : ends) {
      if (end != -1) pipes_.close(end);
      end = -1;
    }
  }
  const double total = stats_.AddRuntime("DCCreate_ProcessTot", l.start) - l.start;
  // Measures what followed the spawn: a total of 1.2 s with the child created at 0.5 s leaves 0.7
  // s, above the 0.5 s limit, and is logged. The test for a positive created_at keeps launches
  // that never spawned out of this warning.
  if (total - l.created_at > 0.5 && l.created_at > 0) {
    dprintf(D_DAEMONCORE,
            "Warning: cleanup from Create_Process took %.3f sec, Create_Process took %.3f sec "
            "overall\n",
            total - l.created_at, total);
  }
  errno = 0;
  return pid;
}

// The reaper, the program name and the family service the call needs.
bool ProcessLauncher::checkRequest(Launch& l) {
  const int reaper_id = l.reaper_id;
  // Id 0 passes without being registered; any other id must lie below nextId and still be
  // registered.
  if (reaper_id < 0 || reaper_id >= reapers_.nextId() ||
      (reaper_id > 0 && !reapers_.isRegistered(reaper_id))) {
    dprintf(D_ALWAYS, "Create_Process: invalid reaper_id\n");
    return false;
  }
  if (!l.executable) {
    dprintf(D_ALWAYS, "Create_Process: null name to exec\n");
    return false;
  }
  // The family service is created on the first launch that asks for a family and kept in the
  // launcher for later ones. It has to exist before releaseIntoFamily, which insists on it.
  if (l.family_info && !family_) {
    SubsystemInfo* subsystem = get_mySubSystem();
    const char* name =
        subsystem && subsystem->getLocalName() ? subsystem->getLocalName() : my_subsystem_name();
    family_.reset(ProcFamilyInterface::newInstance(name));
    if (!family_) EXCEPT("Assertion ERROR on (%s)", "m_proc_family");
  }
  return true;
}

// The public inheritance text: this process, its address, and the general
// sockets handed down.
bool ProcessLauncher::handDownSockets(Launch& l) {
  // Starts the text that the next two steps extend. Its order is pid, address, general sockets, 0,
  // an optional shared-port part, command sockets, 0. With pid 100, address A and nothing to hand
  // down it ends as "100 A 0 0".
  l.inherit_text = std::to_string(static_cast<unsigned long>(ownPid_)) + " ";
  // An address set for children is preferred to the host's private command address. Having neither
  // gives a warning and the launch goes on.
  const char* own_address =
      !addressForChildren_.empty() ? addressForChildren_.c_str() : host_.privateCommandAddress();
  if (!own_address || !*own_address) {
    dprintf(
        D_ALWAYS,
        "Warning: mysin has length 0 (ignore if produced by DAGMan; see gittrac #4987, #5031)\n");
  }
  l.inherit_text += own_address ? own_address : "";

  if (l.sock_inherit_list) {
    l.inherit_handles = true;
    // The list ends at a null entry or after MAX_INHERIT_SOCKS sockets, whichever comes first.
    for (int i = 0; i < MAX_INHERIT_SOCKS && l.sock_inherit_list[i]; ++i) {
      auto* sock = dynamic_cast<Sock*>(l.sock_inherit_list[i]);
      // A failure here needs no clean-up of its own: the sockets already marked are in
      // inheritable_socks and are made private again when the Launch is destroyed.
      if (!sock || !sock->set_inheritable(1)) return false;
      l.state.inheritable_socks.push_back(sock);
      l.state.inherit_fds.push_back(sock->get_file_desc());
      const Stream::stream_type type = sock->type();
      if (type == Stream::safe_sock) {
        // The number tells the reader of the text which kind of socket the serialized part
        // describes: 2 for a SafeSock, 1 for a ReliSock. handDownCommandSockets uses the same
        // numbers.
        l.inherit_text += " 2 ";
      } else if (type == Stream::reli_sock) {
        l.inherit_text += " 1 ";
      } else {
        EXCEPT("Assertion ERROR on (%s)", "0");
      }
      l.inherit_text += serialized_text(*sock);
    }
  }
  // Closes the list of general sockets, even an empty one, so that what follows is not taken for
  // another entry.
  l.inherit_text += " 0";
  return true;
}

// A shared-port endpoint for a child daemon.
bool ProcessLauncher::handDownSharedPort(Launch& l) {
  // Applies when the command port is exactly 1, shared ports are wanted and the options do not
  // forbid them. Returning true here means nothing was needed, and handDownCommandSockets then
  // finds no endpoint and makes sockets instead.
  if (l.want_command_port != 1 || (l.job_opt_mask & CREATE_OPT_NO_SHARED_PORT) ||
      !shared_port_wanted(nullptr)) {
    return true;
  }
  LaunchCreationState& state = l.state;
  state.endpoint = std::make_unique<SharedPortEndpoint>(l.shared_port_id);
  state.endpoint->ReadSettings();
  if (!state.endpoint->OpenListenerPipe()) return false;
  dprintf(D_NETWORK | D_FULLDEBUG, "Created shared port endpoint for child process (%s)\n",
          state.endpoint->name());
  MyString serialized;
  if (!state.endpoint->serialize(serialized)) return false;
  l.inherit_text += " SharedPort:";
  l.inherit_text += serialized.c_str();
  // The descriptor is read back out of the serialized text, so the number the child is told and
  // the one it inherits are the same.
  state.inherit_fds.push_back(endpoint_descriptor(serialized.c_str()));
  l.inherit_handles = true;
  return true;
}

// Command sockets of the child's own.
bool ProcessLauncher::handDownCommandSockets(Launch& l) {
  LaunchCreationState& state = l.state;
  l.want_udp = !(l.job_opt_mask & CREATE_OPT_NO_UDP) && commandSockets_.wantsUdp();
  // Sockets are made for a port number above 1, TCP or UDP, or for any wanted command port that
  // got no shared-port endpoint. With a port of 1 and an endpoint in place, the condition is false
  // unless a UDP port above 1 was asked for.
  if (l.want_command_port > 1 || l.want_udp_command_port > 1 ||
      (l.want_command_port != 0 && !state.endpoint)) {
    if (!CreateCommandSocketPairs(l.want_command_port, l.want_udp_command_port, state.pairs,
                                  l.want_udp, false)) {
      return false;
    }
    for (CommandSockPair& pair : state.pairs) {
      if (!pair.tcpSocket()) EXCEPT("Assertion ERROR on (%s)", "it->has_relisock()");
      if (!pair.tcpSocket()->set_inheritable(1) ||
          (l.want_udp && pair.udpSocket() && !pair.udpSocket()->set_inheritable(1))) {
        dprintf(D_ALWAYS, "Create_Process:Failed to set command socks inheritable\n");
        return false;
      }
      // The TCP socket goes before its UDP partner in the text for each pair, and inherit_fds is
      // filled in the same order.
      l.inherit_text += " 1 ";
      l.inherit_text += serialized_text(*pair.tcpSocket());
      state.inherit_fds.push_back(pair.tcpSocket()->get_file_desc());
      if (pair.udpSocket()) {
        l.inherit_text += " 2 ";
        l.inherit_text += serialized_text(*pair.udpSocket());
        state.inherit_fds.push_back(pair.udpSocket()->get_file_desc());
      }
    }
    l.inherit_handles = true;
  }
  // Written whether or not any pair was made, because the command-socket list needs its end mark
  // as well.
  l.inherit_text += " 0";
  return true;
}

// A session the child daemon shares with this one.
bool ProcessLauncher::makeChildSession(Launch& l) {
  // A child without a command port takes no commands from this daemon, so no session is made and
  // both the private text and the guard stay as they are.
  if (l.want_command_port == 0) return true;
  char* id = crypt_random_hex_key(24);
  char* key = crypt_random_hex_key(24);
  const std::string child_session_id = id ? id : "";
  const std::string session_key = key ? key : "";
  std::free(id);
  std::free(key);
  // Appended piece by piece: g++ 12's optimiser takes a literal put in
  // front of a temporary string for an overlapping copy.
  std::string policy = "[";
  // Produces a one-attribute policy of the form [name="commands"], which limits the session to the
  // commands registered for DAEMON permission.
  policy += ATTR_SEC_VALID_COMMANDS;
  policy += "=\"";
  policy += commands_.commandsForPermission(DAEMON, false);
  policy += "\"]";
  if (!SecMan::EstablishNonNegotiatedSession(DAEMON, child_session_id.c_str(), session_key.c_str(),
                                             policy.c_str(), "FAMILY", kChildIdentity, nullptr, 0,
                                             nullptr)) {
    dprintf(D_ALWAYS,
            "ERROR: Create_Process failed to create security session for child daemon.\n");
    return false;
  }
  KeyCacheEntry* entry = nullptr;
  // Looks the new session up again to reach its cache entry. A session that was just established
  // but has no entry or policy is treated as a broken invariant.
  const bool found = SecMan::sessionCache()->findById(child_session_id.c_str(), entry);
  if (!(found && entry && entry->policyRecord())) {
    EXCEPT("Assertion ERROR on (%s)", "rc && entry && entry->policy()");
  }
  entry->policyAd()->InsertString(ATTR_SEC_REMOTE_VERSION, own_version_string());
  punch_child_holes();
  MyString exported;
  if (!SecMan::ExportSecSessionInfo(child_session_id.c_str(), exported)) {
    dprintf(D_ALWAYS,
            "ERROR: Create_Process failed to export security session for child daemon.\n");
    // The guard does not know the id yet, so this path has to remove the session by hand.
    SecMan::sessionCache()->removeSession(child_session_id.c_str());
    return false;
  }
  // Laid out as id, '#', exported session info, key. It goes into the private text because it
  // carries the key itself; the public text holds addresses and sockets.
  l.private_text += " SessionKey:" + child_session_id + "#" + exported.c_str() + session_key;
  l.child_session_id = child_session_id;
  // From here a failure in any later step removes the session when the Launch is destroyed.
  l.session_guard.id = child_session_id;
  return true;
}

// The family session, for a child daemon or on request.
bool ProcessLauncher::handDownFamilySession(Launch& l) {
  const std::string& family_id = host_.familySessionIdText();
  // Given to a child with a command port, or to one whose options ask for it, provided that a
  // family session exists. It is withheld when the child is to run under either of the two FINAL
  // privilege states.
  if ((l.want_command_port != 0 || (l.job_opt_mask & CREATE_OPT_FAMILY_SESSION)) &&
      !family_id.empty() && l.priv != PRIV_QUARLO_FINAL && l.priv != PRIV_USER_FINAL) {
    MyString exported;
    if (!SecMan::ExportSecSessionInfo(family_id.c_str(), exported)) {
      dprintf(D_ALWAYS,
              "ERROR: Create_Process failed to export family security session for child daemon.\n");
      return false;
    }
    l.private_text +=
        " FamilySessionKey:" + family_id + "#" + exported.c_str() + host_.familySessionKeyText();
  }
  // Any non-null list is refused with EXCEPT, even an empty one, so callers have to pass null.
  if (l.fd_inherit_list) {
    EXCEPT(
        "Create_Process: fd_inherit_list specified, but not implemented on Windows: "
        "programmer error");
  }
  return true;
}

// The ancestor stamp, and the ancestry this process carries.
void ProcessLauncher::readAncestry(Launch& l) {
  // The stamp is taken once and used twice, in the child's environment entry and in its record, so
  // that the two agree.
  make_ancestor_stamp(&l.stamp_time, &l.stamp);
  if (l.ancestry.fromEnvironment(process_environ()) != 0) {
    EXCEPT(
        "Create_Process: More ancestor environment IDs found than PIDENVID_MAX which is "
        "currently %d. Programmer Error.",
        PIDENVID_MAX);
  }
  while (l.ancestors < PIDENVID_MAX && l.ancestry.ancestors[l.ancestors].active) ++l.ancestors;
}

// Daemon-core pipes for the standard streams (the slot gets the child's
// end), then the child's standard descriptors: a pipe end's own, or the
// descriptor given.
bool ProcessLauncher::makeStdPipes(Launch& l) {
  int* std = l.std;
  for (int i = 0; std && i < 3; ++i) {
    // Other values are left for the second loop. A null std skips both loops and leaves the
    // standard descriptors in options at their defaults.
    if (std[i] != STD_HANDLE_WANTS_PIPE) continue;
    int* ends = l.std_pipe_ends[i];
    // The flags mirror each other because the daemon holds opposite ends: it writes to the child's
    // stdin and reads the child's stdout and stderr.
    const bool made = i == 0 ? pipes_.create(ends, false, false, false, true, 4096)
                             : pipes_.create(ends, true, false, true, false, 4096);
    if (!made) {
      // Marks the slot as empty so that finishLaunch does not try to close ends that were not
      // made; pipes from earlier slots are still closed there.
      ends[0] = ends[1] = -1;
      if (i == 0) {
        dprintf(D_ALWAYS | D_FAILURE, "ERROR: Create_Process: Can't create DC pipe for stdin.\n");
      } else {
        dprintf(D_ALWAYS | D_FAILURE, "ERROR: Create_Process: Can't create DC pipe for %s.\n",
                kStreamNames[i]);
      }
      return false;
    }
    // The child reads from slot 0, so it gets the read end there, and the write end for the other
    // two.
    std[i] = i == 0 ? ends[0] : ends[1];
  }
  for (int i = 0; std && i < 3; ++i) {
    if (std[i] < 0) continue;
    // Values from PIPE_INDEX_OFFSET up are daemon-core pipe ends and are translated through the
    // pipe table; smaller ones are already descriptors. A negative value, before or after
    // translation, leaves that stream unset.
    const int fd = std[i] >= PIPE_INDEX_OFFSET ? pipes_.descriptorOf(std[i]) : std[i];
    if (fd < 0) continue;
    quarlo_platform::SpawnOptions& options = l.options;
    int& slot = i == 0 ? options.stdio.in : (i == 1 ? options.stdio.out : options.stdio.err);
    slot = fd;
    l.inherit_handles = true;
  }
  return true;
}

// The environment, with the child's own ancestor entry when there is room.
void ProcessLauncher::buildEnvironment(Launch& l) {
  const bool minimal = (l.job_opt_mask & CREATE_OPT_MINIMAL_ENV) != 0;
  // A minimal environment also goes without the inheritance variables, whatever the other option
  // says.
  const bool inherit_vars = !minimal && !(l.job_opt_mask & CREATE_OPT_NO_INHERIT_VARS);
  l.child_env =
      build_child_environment(minimal, l.env, inherit_vars, l.inherit_text, l.private_text);
  const bool room_for_own_entry = l.ancestors < PIDENVID_MAX;
  if (room_for_own_entry) {
    // Head and tail leave a gap for the child's pid, which is not known before the spawn: for own
    // pid 100 and child pid 200 the entry reads prefix, "100=200:", time, ":", stamp.
    snprintf(l.head, sizeof l.head, "%s%d=", PIDENVID_PREFIX, ownPid_);
    snprintf(l.tail, sizeof l.tail, ":%" PRIu32 ":%" PRIu32, l.stamp_time, l.stamp);
    l.options.pid_entry_slot = l.own_entry;
    l.options.pid_entry_size = sizeof l.own_entry;
    l.options.pid_entry_head = l.head;
    l.options.pid_entry_tail = l.tail;
  } else {
    dprintf(D_ALWAYS,
            "Create_Process: the environment already holds %d ancestor entries; the child's own "
            "is left out.\n",
            PIDENVID_MAX);
  }
  // The array holds pointers into child_env, so that vector must not change after this. The
  // child's own entry is still blank when its address is added; it is completed in place. The
  // closing null ends the array.
  for (const std::string& entry : l.child_env) l.env_array.push_back(entry.c_str());
  if (room_for_own_entry) l.env_array.push_back(l.own_entry);
  l.env_array.push_back(nullptr);
  l.options.environment = l.env_array.data();
}

// What runs, and the binary check as the user the child runs as.
bool ProcessLauncher::chooseProgram(Launch& l) {
  if (!choose_program(l.executable, l.args, l.program, l.argv)) return false;
  // Keeps argument 0 present for a call that supplied no arguments.
  if (l.argv.empty()) l.argv.push_back(l.program);
  // The file is tested as the user who will run it, since the daemon's own rights could give a
  // different answer. The earlier privilege state is restored before the result is looked at, so
  // the failure path returns with it in force too.
  const priv_state previous =
      l.priv == PRIV_USER_FINAL ? set_priv(PRIV_USER, __FILE__, __LINE__, 1) : PRIV_UNKNOWN;
  const bool usable = is_executable_file(l.program.c_str());
  if (l.priv == PRIV_USER_FINAL) set_priv(previous, __FILE__, __LINE__, 1);
  if (!usable) {
    dprintf(D_ALWAYS, "ERROR: %s is not a valid Windows executable\n", l.program.c_str());
    return false;
  }
  MyString arg_text;
  l.args.ToV2RawString(&arg_text);
  dprintf(D_FULLDEBUG, "Create_Process(): BinaryType is %d : arguments '%s'\n", 0,
          arg_text.c_str());
  return true;
}

// Group, priority, suspension, working directory, affinity; the job
// user's identity when this process may switch.
void ProcessLauncher::setSpawnOptions(Launch& l) {
  quarlo_platform::SpawnOptions& options = l.options;
  options.new_process_group = l.family_info != nullptr;
  options.low_priority = l.nice_inc > 0;
  // A child with a family is held before it runs, so that its pid can be registered first;
  // releaseIntoFamily lets it go. Without a family it starts at once.
  options.suspended = l.family_info != nullptr;
  options.working_directory = l.cwd && *l.cwd ? l.cwd : nullptr;
  // Limits what is listed for the child to the descriptors collected by the earlier steps. The
  // standard streams are passed separately in options.stdio.
  if (l.inherit_handles) options.inherit = l.state.inherit_fds;
  if (l.affinity_mask) {
    options.set_affinity = true;
    // The loop starts at 1 because element 0 is the length: {3, 0, 65} gives CPUs 0 and 1, as 65 %
    // 64 is 1. A length of 1 gives no CPUs.
    for (int i = 1; i < l.affinity_mask[0]; ++i) options.cpus.push_back(l.affinity_mask[i] % 64);
    dprintf(D_FULLDEBUG, "Setting process affinity\n");
  }
  // The switch is skipped when this process cannot change ids; the child then keeps the identity
  // it is started with. When it can, a missing user token is fatal, so the child is not started
  // under the daemon's identity by mistake.
  if (l.priv == PRIV_USER_FINAL && can_switch_ids()) {
    const quarlo_platform::Token* token = job_user_token();
    if (!token) EXCEPT("Assertion ERROR on (%s)", "user_token");
    if (config_bool("USE_VISIBLE_DESKTOP", false) && grant_interactive_desktop_access(token) != 0) {
      dprintf(D_ALWAYS, "Create_Process: Unable to use visible desktop\n");
    }
    options.switch_ids = true;
    options.uid = token->uid;
    options.gid = token->gid;
    options.groups = token->groups;
  }
}

bool ProcessLauncher::spawn(Launch& l) {
  // The pointers refer to the strings in argv, which must stay unchanged until the spawn; the null
  // after them ends the list.
  for (const std::string& arg : l.argv) l.argv_array.push_back(arg.c_str());
  l.argv_array.push_back(nullptr);
  if (!quarlo_platform::spawn_child(l.program.c_str(), l.argv_array.data(), l.options,
                                    &l.spawned)) {
    dprintf(D_ALWAYS, "Create_Process: CreateProcess failed, errno=%d\n", errno);
    return false;
  }
  l.pid = l.spawned.child.pid;
  l.created_at = hires_clock_seconds() - l.start;
  // A failed affinity setting is logged and the launch goes on, as the child already exists.
  if (l.spawned.affinity_error != 0) {
    dprintf(D_ALWAYS, "Failed to set process affinity. (last-error=%d)\n",
            l.spawned.affinity_error);
  }
  return true;
}

// The family is registered before the child runs.
bool ProcessLauncher::releaseIntoFamily(Launch& l) {
  const ProcessFamilySpec* family_info = l.family_info;
  if (!family_info) return true;
  if (!family_) EXCEPT("Assertion ERROR on (%s)", "m_proc_family != 0");
  // The environment and group arguments are null here, so a family is tracked by login or GLExec
  // where the request gives them. A cgroup in the request ends in registerFamily's EXCEPT.
  if (!registerFamily(l.pid, ownPid_, family_info->max_snapshot_interval, nullptr,
                      family_info->login, nullptr, family_info->cgroup,
                      family_info->glexec_proxy)) {
    // The child is still suspended at this point, so it is disposed of before EXCEPT; otherwise it
    // would be left waiting for a release that will not come.
    quarlo_platform::abandon_suspended_child(&l.spawned);
    EXCEPT("error registering process family with procd");
  }
  if (!quarlo_platform::release_child(&l.spawned)) {
    // Saved before logging, which could change errno. The family was registered under this pid
    // just before, so the registration is withdrawn below.
    const int error = errno;
    // The exec failed once released: a failed creation, not a lost child.
    dprintf(D_ALWAYS, "Create_Process: CreateProcess failed, errno=%d\n", error);
    family_->unregister_subfamily(l.pid);
    return false;
  }
  return true;
}

// The child's record: its address, session and ancestry, the daemon's ends
// of its standard pipes (output and error collected from the loop), then
// the child table and a watcher.
void ProcessLauncher::recordChild(Launch& l) {
  const int pid = l.pid;
  LaunchCreationState& state = l.state;
  auto entry = std::make_unique<PidEntry>();
  entry->pid = pid;
  entry->new_process_group = l.family_info ? 1 : 0;
  if (state.endpoint) {
    const char* remote = state.endpoint->RemoteAddress();
    const char* local = state.endpoint->LocalAddress();
    // The remote address is preferred when it is not empty, then the local one; with neither the
    // record holds an empty string.
    entry->sinful_string = remote && *remote ? remote : (local ? local : "");
    entry->shared_port_fname = state.endpoint->pipePath();
    // The path is copied into the record first and then cleared from the endpoint, which is
    // dropped when the launch ends while the record goes on using the path.
    state.endpoint->clearPipePath();
  } else if (l.want_command_port != 0 && !state.pairs.empty()) {
    // With several pairs, the first one supplies the child's address. A pair without a UDP socket
    // marks the address so that senders know not to use UDP.
    Sinful address(state.pairs.front().tcpSocket()->local_sinful_text());
    if (!state.pairs.front().udpSocket()) address.putNoUdp(true);
    entry->sinful_string = address.sinfulText() ? address.sinfulText() : "";
  }
  entry->is_local = 1;
  entry->parent_is_local = 1;
  entry->reaper_id = l.reaper_id;
  entry->launcher = this;
  if (!l.child_session_id.empty()) {
    // The record gets its own heap copy. The guard is then emptied, because otherwise the running
    // child's session would be removed as soon as createProcess returns.
    entry->child_session_id = strdup(l.child_session_id.c_str());
    l.session_guard.id.clear();
  }
  entry->h_process = l.spawned.child.pidfd;
  entry->tid = static_cast<uint32_t>(pid);

  for (int i = 0; i < 3; ++i) {
    int* ends = l.std_pipe_ends[i];
    if (ends[0] == -1) continue;
    // The index of the child's end: read for stdin, write for stdout and stderr. The daemon closes
    // its copy of that end; while it held a writing end open, it would not see end-of-file on the
    // child's output.
    const int child_end = i == 0 ? 0 : 1;
    pipes_.close(ends[child_end]);
    entry->std_pipes[i] = ends[1 - child_end];
    // Both ends are now closed or held by the record, so they are hidden from finishLaunch's
    // clean-up.
    ends[0] = ends[1] = -1;
    if (i == 0) continue;
    // The raw entry pointer given as the handler's object stays valid, since release below hands
    // over the same object without moving it.
    pipes_.registerPipe(entry->std_pipes[i], kPipeNames[i], nullptr,
                        static_cast<PipeHandlercpp>(&PidEntry::pipeHandler), kHandlerNames[i],
                        entry.get(), HANDLE_READ, ALLOW, true);
  }

  // The record repeats the ancestry this process carries and adds the child with the same time and
  // stamp as in its environment, so the two can be matched.
  entry->penvid.copyFrom(l.ancestry);
  if (entry->penvid.appendChild(ownPid_, pid, l.stamp_time, l.stamp) == 2) {
    EXCEPT(
        "Create_Process: Cannot add child pid to PidEnvID table because there aren't enough "
        "entries. PIDENVID_MAX is currently %d! Programmer Error.",
        PIDENVID_MAX);
  }

  // Checked while entry still owns the record. The child table must not already hold this pid, or
  // two records would claim one process.
  if (children_.find(pid)) EXCEPT("Assertion ERROR on (%s)", "insert_result == 0");
  PidEntry* record = entry.release();
  children_.insert(record);
  dprintf(D_DAEMONCORE, "Child Process: pid %lu at %s (%.2f sec)\n",
          static_cast<unsigned long>(pid), record->sinful_string.c_str(),
          hires_clock_seconds() - l.start);
  // Comes last, so that the record is complete and in the child table before a watcher can report
  // the child's exit.
  addToWatcher(record);
}

}  // namespace quarlo
