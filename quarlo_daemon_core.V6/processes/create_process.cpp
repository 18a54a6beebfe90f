// DaemonCore::Create_Process: starts a program or a child daemon with its
// environment, the sockets and sessions a child daemon takes over, its
// identity, priority, group and affinity, registers its process family and
// records it in the child table for the watchers.
#include <cinttypes>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/command_sockets/command_socket_pairs.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/pipes/pipe_end.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_daemon_core.V6/processes/create_process_steps.h"
#include "quarlo_daemon_core.V6/processes/pid_entry.h"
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
#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/config/subsystem_info.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/env.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo {

namespace {

constexpr const char kChildIdentity[] = "quarlo@child";

void punch_child_holes() {
  IpVerify* verify = SecMan::ipVerifyInstance();
  const MyString id(kChildIdentity);
  for (PermissionLevel level : {ADMINISTRATOR, DAEMON, CLIENT}) verify->PunchHole(level, id);
}

// The descriptor an endpoint's serialized text hands down: its last number.
int endpoint_descriptor(const std::string& serialized) {
  const size_t end = serialized.find_last_not_of('*');
  if (end == std::string::npos) return -1;
  const size_t start = serialized.find_last_of('*', end);
  return std::atoi(serialized.c_str() + (start == std::string::npos ? 0 : start + 1));
}

std::string serialized_text(Sock& sock) {
  char* text = sock.serialize();
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

// Everything Create_Process made that must not outlive it, undone on every
// return: inheritable sockets made private again, the endpoint and the
// command sockets (the child holds its own copies) dropped.
struct CreationState {
  std::vector<Sock*> inheritable_socks;
  std::unique_ptr<SharedPortEndpoint> endpoint;
  std::vector<CommandSockPair> pairs;
  std::vector<int> inherit_fds;

  ~CreationState() {
    for (Sock* sock : inheritable_socks) sock->set_inheritable(false);
  }
};

}  // namespace

int SetFDInheritFlag(int fd, int flag) {
  if (fd < 0) return 1;
  if (quarlo_platform::descriptor_set_inheritable(fd, flag != 0) == 0) return 1;
  if (errno == EBADF) return 1;
  dprintf(D_ALWAYS, "ERROR: SetHandleInformation() failed in SetFDInheritFlag(%d,%d),err=%d\n", fd,
          flag, errno);
  return 0;
}

bool DaemonCore::Register_Family(int child_pid, int watcher_pid, int max_snapshot_interval,
                                 const PidEnvID* penvid, const char* login, const char* group,
                                 const char* cgroup, const char* glexec_proxy) {
  const double start = hires_clock_seconds();
  double moment = start;
  auto add = [this, &moment](const char* name) { moment = dc_stats.AddRuntime(name, moment); };
  if (!m_proc_family->register_subfamily(child_pid, watcher_pid, max_snapshot_interval)) {
    dprintf(D_ALWAYS, "Create_Process: error registering family for pid %u\n",
            static_cast<unsigned>(child_pid));
    dc_stats.AddRuntime("DCRegister_Family", start);
    return false;
  }
  add("DCRregister_subfamily");
  bool ok = true;
  if (penvid) {
    ok = m_proc_family->track_family_via_environment(child_pid, *penvid);
    if (!ok) {
      dprintf(D_ALWAYS, "Create_Process: error tracking family with root %u via environment\n",
              static_cast<unsigned>(child_pid));
    } else {
      add("DCRtrack_family_via_env");
    }
  }
  if (ok && login) {
    ok = m_proc_family->track_family_via_login(child_pid, login);
    if (!ok) {
      dprintf(D_ALWAYS,
              "Create_Process: error tracking family with root %u via login (name: %s)\n",
              static_cast<unsigned>(child_pid), login);
    } else {
      add("DCRtrack_family_via_login");
    }
  }
  if (ok && group) EXCEPT("Internal error: group-based tracking unsupported on this platform");
  if (ok && cgroup) EXCEPT("Internal error: cgroup-based tracking unsupported in this quarlo build");
  if (ok && glexec_proxy) {
    ok = m_proc_family->use_glexec_for_family(child_pid, glexec_proxy);
    if (!ok) {
      dprintf(D_ALWAYS, "Create_Process: error using GLExec for family with root %u\n",
              static_cast<unsigned>(child_pid));
    } else {
      add("DCRuse_glexec_for_family");
    }
  }
  if (ok) {
    dc_stats.AddRuntime("DCRegister_Family", start);
    return true;
  }
  if (!m_proc_family->unregister_subfamily(child_pid)) {
    dprintf(D_ALWAYS, "Create_Process: error unregistering family with root %u\n",
            static_cast<unsigned>(child_pid));
  }
  add("DCRunregister_family");
  dc_stats.AddRuntime("DCRegister_Family", start);
  return false;
}

int DaemonCore::Create_Process(const char* executable, const std::vector<std::string>& arguments,
                               priv_state priv, int reaper_id, bool want_command_port,
                               const std::vector<std::string>& environment,
                               const int std_handles[3]) {
  ArgList args;
  for (const std::string& arg : arguments) args.AddArg(arg.c_str());
  Env env;
  for (const std::string& entry : environment) env.SetEnvFromAssignment(entry.c_str(), nullptr);
  int std[3] = {-1, -1, -1};
  if (std_handles) std::copy(std_handles, std_handles + 3, std);
  return Create_Process(executable, args, priv, reaper_id, want_command_port ? 1 : 0, 0, &env,
                        nullptr, nullptr, nullptr, std, nullptr, 0, nullptr, 0, nullptr, nullptr,
                        nullptr);
}

int DaemonCore::Create_Process(const char* executable, const ArgList& args, priv_state priv,
                               int reaper_id, int want_command_port, int want_udp_command_port,
                               const Env* env, const char* cwd,
                               const ProcessFamilySpec* family_info,
                               Stream* sock_inherit_list[], int std[3], int* fd_inherit_list,
                               int nice_inc, const void*, int job_opt_mask, const size_t*,
                               const int* affinity_mask, const char* shared_port_id) {
  const double start = hires_clock_seconds();
  double created_at = 0;
  int result = 0;
  CreationState state;
  // The pipes step 13 makes for the standard streams: [slot][read, write];
  // those not handed on are closed on the way out.
  int std_pipe_ends[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  dprintf(D_DAEMONCORE, "In DaemonCore::Create_Process(%s,...)\n",
          executable ? executable : "NULL");

  // Every way out goes through here: step 30's clean-up.
  auto finish = [&](int pid) {
    for (auto& ends : std_pipe_ends) {
      for (int& end : ends) {
        if (end != -1) Close_Pipe(end);
        end = -1;
      }
    }
    const double total = dc_stats.AddRuntime("DCCreate_ProcessTot", start) - start;
    if (total - created_at > 0.5 && created_at > 0) {
      dprintf(D_DAEMONCORE,
              "Warning: cleanup from Create_Process took %.3f sec, Create_Process took %.3f sec "
              "overall\n",
              total - created_at, total);
    }
    errno = 0;
    return pid;
  };

  if (reaper_id < 0 || reaper_id >= reapers_.nextId() || (reaper_id > 0 && !reapers_.isRegistered(reaper_id))) {
    dprintf(D_ALWAYS, "Create_Process: invalid reaper_id\n");
    return finish(0);
  }
  if (!executable) {
    dprintf(D_ALWAYS, "Create_Process: null name to exec\n");
    return finish(0);
  }
  if (family_info && !m_proc_family) {
    SubsystemInfo* subsystem = get_mySubSystem();
    const char* name = subsystem && subsystem->getLocalName() ? subsystem->getLocalName()
                                                              : my_subsystem_name();
    m_proc_family.reset(ProcFamilyInterface::newInstance(name));
    if (!m_proc_family) EXCEPT("Assertion ERROR on (%s)", "m_proc_family");
  }

  // Step 5: the public inheritance text.
  std::string inherit_text = std::to_string(static_cast<unsigned long>(mypid)) + " ";
  const char* own_address = !addressForChildren.empty() ? addressForChildren.c_str()
                                                        : privateCommandAddress();
  if (!own_address || !*own_address) {
    dprintf(D_ALWAYS, "Warning: mysin has length 0 (ignore if produced by DAGMan; see gittrac #4987, #5031)\n");
  }
  inherit_text += own_address ? own_address : "";

  // Step 6: general sockets.
  bool inherit_handles = false;
  if (sock_inherit_list) {
    inherit_handles = true;
    for (int i = 0; i < MAX_INHERIT_SOCKS && sock_inherit_list[i]; ++i) {
      auto* sock = dynamic_cast<Sock*>(sock_inherit_list[i]);
      if (!sock || !sock->set_inheritable(1)) return finish(0);
      state.inheritable_socks.push_back(sock);
      state.inherit_fds.push_back(sock->get_file_desc());
      const Stream::stream_type type = sock->type();
      if (type == Stream::safe_sock) {
        inherit_text += " 2 ";
      } else if (type == Stream::reli_sock) {
        inherit_text += " 1 ";
      } else {
        EXCEPT("Assertion ERROR on (%s)", "0");
      }
      inherit_text += serialized_text(*sock);
    }
  }
  inherit_text += " 0";

  // Step 7: a shared-port endpoint for a child daemon.
  if (want_command_port == 1 && !(job_opt_mask & CREATE_OPT_NO_SHARED_PORT) &&
      shared_port_wanted(nullptr)) {
    state.endpoint = std::make_unique<SharedPortEndpoint>(shared_port_id);
    state.endpoint->ReadSettings();
    if (!state.endpoint->OpenListenerPipe()) return finish(0);
    dprintf(D_NETWORK | D_FULLDEBUG, "Created shared port endpoint for child process (%s)\n",
            state.endpoint->name());
    MyString serialized;
    if (!state.endpoint->serialize(serialized)) return finish(0);
    inherit_text += " SharedPort:";
    inherit_text += serialized.c_str();
    state.inherit_fds.push_back(endpoint_descriptor(serialized.c_str()));
    inherit_handles = true;
  }

  // Step 8: command sockets of the child's own.
  const bool want_udp = !(job_opt_mask & CREATE_OPT_NO_UDP) && wantsUdpCommands();
  if (want_command_port > 1 || want_udp_command_port > 1 ||
      (want_command_port != 0 && !state.endpoint)) {
    if (!CreateCommandSocketPairs(want_command_port, want_udp_command_port, state.pairs, want_udp,
                                  false)) {
      return finish(0);
    }
    for (CommandSockPair& pair : state.pairs) {
      if (!pair.tcpSocket()) EXCEPT("Assertion ERROR on (%s)", "it->has_relisock()");
      if (!pair.tcpSocket()->set_inheritable(1) ||
          (want_udp && pair.udpSocket() && !pair.udpSocket()->set_inheritable(1))) {
        dprintf(D_ALWAYS, "Create_Process:Failed to set command socks inheritable\n");
        return finish(0);
      }
      inherit_text += " 1 ";
      inherit_text += serialized_text(*pair.tcpSocket());
      state.inherit_fds.push_back(pair.tcpSocket()->get_file_desc());
      if (pair.udpSocket()) {
        inherit_text += " 2 ";
        inherit_text += serialized_text(*pair.udpSocket());
        state.inherit_fds.push_back(pair.udpSocket()->get_file_desc());
      }
    }
    inherit_handles = true;
  }
  inherit_text += " 0";

  // Step 9: a session the child daemon shares with this one.
  std::string private_text;
  std::string child_session_id;
  if (want_command_port != 0) {
    char* id = crypt_random_hex_key(24);
    char* key = crypt_random_hex_key(24);
    child_session_id = id ? id : "";
    const std::string session_key = key ? key : "";
    std::free(id);
    std::free(key);
    const std::string policy =
        "[" + std::string(ATTR_SEC_VALID_COMMANDS) + "=\"" + commandsForPermission(DAEMON, false) + "\"]";
    if (!SecMan::EstablishNonNegotiatedSession(DAEMON, child_session_id.c_str(),
                                               session_key.c_str(), policy.c_str(), "FAMILY",
                                               kChildIdentity, nullptr, 0, nullptr)) {
      dprintf(D_ALWAYS, "ERROR: Create_Process failed to create security session for child daemon.\n");
      return finish(0);
    }
    KeyCacheEntry* entry = nullptr;
    const bool found = SecMan::sessionCache()->findById(child_session_id.c_str(), entry);
    if (!(found && entry && entry->policyRecord())) {
      EXCEPT("Assertion ERROR on (%s)", "rc && entry && entry->policy()");
    }
    entry->policyAd()->InsertString(ATTR_SEC_REMOTE_VERSION, own_version_string());
    punch_child_holes();
    MyString exported;
    if (!SecMan::ExportSecSessionInfo(child_session_id.c_str(), exported)) {
      dprintf(D_ALWAYS, "ERROR: Create_Process failed to export security session for child daemon.\n");
      SecMan::sessionCache()->removeSession(child_session_id.c_str());
      return finish(0);
    }
    private_text += " SessionKey:" + child_session_id + "#" + exported.c_str() + session_key;
  }
  // From here a failure also forgets the child's session.
  struct SessionGuard {
    std::string id;
    ~SessionGuard() {
      if (!id.empty()) SecMan::sessionCache()->removeSession(id.c_str());
    }
  } session_guard{child_session_id};

  // Step 10: the family session.
  if ((want_command_port != 0 || (job_opt_mask & CREATE_OPT_FAMILY_SESSION)) &&
      !familySessionId.empty() && priv != PRIV_QUARLO_FINAL && priv != PRIV_USER_FINAL) {
    MyString exported;
    if (!SecMan::ExportSecSessionInfo(familySessionId.c_str(), exported)) {
      dprintf(D_ALWAYS,
              "ERROR: Create_Process failed to export family security session for child daemon.\n");
      return finish(0);
    }
    private_text += " FamilySessionKey:" + familySessionId + "#" + exported.c_str() +
                    familySessionKey;
  }

  if (fd_inherit_list) {
    EXCEPT("Create_Process: fd_inherit_list specified, but not implemented on Windows: "
           "programmer error");
  }

  // Step 12: the ancestor stamp, and the ancestry this process carries.
  uint32_t stamp_time = 0;
  uint32_t stamp = 0;
  make_ancestor_stamp(&stamp_time, &stamp);
  PidEnvID ancestry;
  if (ancestry.fromEnvironment(process_environ()) != 0) {
    EXCEPT("Create_Process: More ancestor environment IDs found than PIDENVID_MAX which is "
           "currently %d. Programmer Error.",
           PIDENVID_MAX);
  }
  int ancestors = 0;
  while (ancestors < PIDENVID_MAX && ancestry.ancestors[ancestors].active) ++ancestors;

  // Step 13: daemon-core pipes for the standard streams; the slot gets the
  // child's end.
  static const char* const kStreamNames[3] = {"stdin", "stdout", "stderr"};
  quarlo_platform::SpawnOptions options;
  for (int i = 0; std && i < 3; ++i) {
    if (std[i] != STD_HANDLE_WANTS_PIPE) continue;
    int* ends = std_pipe_ends[i];
    const bool made = i == 0 ? Create_Pipe(ends, false, false, false, true, 4096)
                             : Create_Pipe(ends, true, false, true, false, 4096);
    if (!made) {
      ends[0] = ends[1] = -1;
      if (i == 0) {
        dprintf(D_ALWAYS | D_FAILURE, "ERROR: Create_Process: Can't create DC pipe for stdin.\n");
      } else {
        dprintf(D_ALWAYS | D_FAILURE, "ERROR: Create_Process: Can't create DC pipe for %s.\n",
                kStreamNames[i]);
      }
      return finish(0);
    }
    std[i] = i == 0 ? ends[0] : ends[1];
  }
  // Step 14: the child's standard descriptors: a pipe end's own, or the
  // descriptor given.
  for (int i = 0; std && i < 3; ++i) {
    if (std[i] < 0) continue;
    const int fd = std[i] >= PIPE_INDEX_OFFSET ? pipeEndDescriptor(std[i]) : std[i];
    if (fd < 0) continue;
    int& slot = i == 0 ? options.stdio.in : (i == 1 ? options.stdio.out : options.stdio.err);
    slot = fd;
    inherit_handles = true;
  }

  // Step 16: the environment.
  const bool minimal = (job_opt_mask & CREATE_OPT_MINIMAL_ENV) != 0;
  const bool inherit_vars = !minimal && !(job_opt_mask & CREATE_OPT_NO_INHERIT_VARS);
  std::vector<std::string> child_env =
      build_child_environment(minimal, env, inherit_vars, inherit_text, private_text);
  // The child's own ancestor entry, completed with its pid in the child.
  char own_entry[PIDENVID_ENVID_SIZE] = {};
  char head[PIDENVID_ENVID_SIZE];
  char tail[PIDENVID_ENVID_SIZE];
  const bool room_for_own_entry = ancestors < PIDENVID_MAX;
  if (room_for_own_entry) {
    snprintf(head, sizeof head, "%s%d=", PIDENVID_PREFIX, mypid);
    snprintf(tail, sizeof tail, ":%" PRIu32 ":%" PRIu32, stamp_time, stamp);
    options.pid_entry_slot = own_entry;
    options.pid_entry_size = sizeof own_entry;
    options.pid_entry_head = head;
    options.pid_entry_tail = tail;
  } else {
    dprintf(D_ALWAYS,
            "Create_Process: the environment already holds %d ancestor entries; the child's own "
            "is left out.\n",
            PIDENVID_MAX);
  }
  std::vector<const char*> env_array;
  for (const std::string& entry : child_env) env_array.push_back(entry.c_str());
  if (room_for_own_entry) env_array.push_back(own_entry);
  env_array.push_back(nullptr);
  options.environment = env_array.data();

  // Steps 17 and 18: what runs.
  std::string program;
  std::vector<std::string> argv;
  if (!choose_program(executable, args, program, argv)) return finish(0);
  if (argv.empty()) argv.push_back(program);

  // Step 19: the binary check, as the user the child runs as.
  {
    const priv_state previous =
        priv == PRIV_USER_FINAL ? set_priv(PRIV_USER, __FILE__, __LINE__, 1) : PRIV_UNKNOWN;
    const bool usable = is_executable_file(program.c_str());
    if (priv == PRIV_USER_FINAL) set_priv(previous, __FILE__, __LINE__, 1);
    if (!usable) {
      dprintf(D_ALWAYS, "ERROR: %s is not a valid Windows executable\n", program.c_str());
      return finish(0);
    }
  }
  MyString arg_text;
  args.ToV2RawString(&arg_text);
  dprintf(D_FULLDEBUG, "Create_Process(): BinaryType is %d : arguments '%s'\n", 0, arg_text.c_str());

  // Steps 15, 20 and 22: group, priority, suspension, working directory,
  // affinity.
  options.new_process_group = family_info != nullptr;
  options.low_priority = nice_inc > 0;
  options.suspended = family_info != nullptr;
  options.working_directory = cwd && *cwd ? cwd : nullptr;
  if (inherit_handles) options.inherit = state.inherit_fds;
  if (affinity_mask) {
    options.set_affinity = true;
    for (int i = 1; i < affinity_mask[0]; ++i) options.cpus.push_back(affinity_mask[i] % 64);
    dprintf(D_FULLDEBUG, "Setting process affinity\n");
  }

  // Step 21: as the job user when this process may switch.
  if (priv == PRIV_USER_FINAL && can_switch_ids()) {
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
  std::vector<const char*> argv_array;
  for (const std::string& arg : argv) argv_array.push_back(arg.c_str());
  argv_array.push_back(nullptr);
  quarlo_platform::SpawnedChild spawned;
  if (!quarlo_platform::spawn_child(program.c_str(), argv_array.data(), options, &spawned)) {
    dprintf(D_ALWAYS, "Create_Process: CreateProcess failed, errno=%d\n", errno);
    return finish(0);
  }
  const int pid = spawned.child.pid;
  created_at = hires_clock_seconds() - start;
  if (spawned.affinity_error != 0) {
    dprintf(D_ALWAYS, "Failed to set process affinity. (last-error=%d)\n", spawned.affinity_error);
  }

  // Step 23: the family is registered before the child runs.
  if (family_info) {
    if (!m_proc_family) EXCEPT("Assertion ERROR on (%s)", "m_proc_family != 0");
    if (!Register_Family(pid, mypid, family_info->max_snapshot_interval, nullptr,
                         family_info->login, nullptr, family_info->cgroup,
                         family_info->glexec_proxy)) {
      quarlo_platform::abandon_suspended_child(&spawned);
      EXCEPT("error registering process family with procd");
    }
    if (!quarlo_platform::release_child(&spawned)) {
      const int error = errno;
      // The exec failed once released: a failed creation, not a lost child.
      dprintf(D_ALWAYS, "Create_Process: CreateProcess failed, errno=%d\n", error);
      m_proc_family->unregister_subfamily(pid);
      return finish(0);
    }
  }

  // Step 25: the child's record.
  auto entry = std::make_unique<PidEntry>();
  entry->pid = pid;
  entry->new_process_group = family_info ? 1 : 0;
  if (state.endpoint) {
    const char* remote = state.endpoint->RemoteAddress();
    const char* local = state.endpoint->LocalAddress();
    entry->sinful_string = remote && *remote ? remote : (local ? local : "");
    entry->shared_port_fname = state.endpoint->pipePath();
    state.endpoint->clearPipePath();
  } else if (want_command_port != 0 && !state.pairs.empty()) {
    Sinful address(state.pairs.front().tcpSocket()->local_sinful_text());
    if (!state.pairs.front().udpSocket()) address.putNoUdp(true);
    entry->sinful_string = address.sinfulText() ? address.sinfulText() : "";
  }
  entry->is_local = 1;
  entry->parent_is_local = 1;
  entry->reaper_id = reaper_id;
  if (!child_session_id.empty()) {
    entry->child_session_id = strdup(child_session_id.c_str());
    session_guard.id.clear();
  }
  entry->hProcess = spawned.child.pidfd;
  entry->tid = static_cast<uint32_t>(pid);

  // Step 26: the daemon keeps its ends of the standard pipes; the child's
  // go. Output and error are collected from the loop.
  static const char* const kPipeNames[3] = {"DC stdin pipe", "DC stdout pipe", "DC stderr pipe"};
  static const char* const kHandlerNames[3] = {nullptr, "DC stdout pipe handler",
                                               "DC stderr pipe handler"};
  for (int i = 0; i < 3; ++i) {
    int* ends = std_pipe_ends[i];
    if (ends[0] == -1) continue;
    const int child_end = i == 0 ? 0 : 1;
    Close_Pipe(ends[child_end]);
    entry->std_pipes[i] = ends[1 - child_end];
    ends[0] = ends[1] = -1;
    if (i == 0) continue;
    Register_Pipe(entry->std_pipes[i], kPipeNames[i],
                  static_cast<PipeHandlercpp>(&PidEntry::pipeHandler), kHandlerNames[i],
                  entry.get(), HANDLE_READ, ALLOW);
  }

  // Step 27: the child's ancestry is this process's and its own entry.
  entry->penvid.copyFrom(ancestry);
  if (entry->penvid.appendChild(mypid, pid, stamp_time, stamp) == 2) {
    EXCEPT("Create_Process: Cannot add child pid to PidEnvID table because there aren't enough "
           "entries. PIDENVID_MAX is currently %d! Programmer Error.",
           PIDENVID_MAX);
  }

  if (findPidEntry(pid)) EXCEPT("Assertion ERROR on (%s)", "insert_result == 0");
  PidEntry* record = entry.release();
  insertPidEntry(record);
  dprintf(D_DAEMONCORE, "Child Process: pid %lu at %s (%.2f sec)\n",
          static_cast<unsigned long>(pid), record->sinful_string.c_str(),
          hires_clock_seconds() - start);
  Add_To_Watcher(record);
  result = pid;
  return finish(result);
}

}  // namespace quarlo
