// The facts a load detects about this machine and process: the platform
// macros, inserted before any source is read, and the special macros of the
// host identity, user and process, inserted after the sources (twice: the
// second time with the final host identity).
#include <cstdio>
#include <cstdlib>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/config/defaults/default_knobs.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/config/load/config_load_state.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/system_info_hook.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

void insert_number(const char* name, int value) {
  char buffer[40];
  snprintf(buffer, sizeof buffer, "%d", value);
  insert_detected_knob(name, buffer);
}

// Kept apart from insert_number because user and group numbers can exceed the int range;
// 4294967294 would come out as -2 through "%d".
void insert_unsigned(const char* name, unsigned value) {
  char buffer[40];
  snprintf(buffer, sizeof buffer, "%u", value);
  insert_detected_knob(name, buffer);
}

// LOCALNAME is given the subsystem's configuration name to fall back on. Both public functions
// call this, so the pair is refreshed after the sources are read.
void insert_identity_names() {
  SubsystemInfo* me = get_mySubSystem();
  insert_detected_knob("SUBSYSTEM", me->configName());
  insert_detected_knob("LOCALNAME", me->localNameOr(me->configName()));
}

// Both counts, or false when no system-information library answers.
bool cpu_counts(int* cores, int* logical) {
  const SystemInfoHooks* hooks = system_info();
  // Without the hook the caller's counts are left as they were, and callers insert no CPU macros.
  if (!hooks || !hooks->cpu_counts) return false;
  *cores = *logical = 0;
  // The counts were set to 0 first, so one the hook does not fill in reads as 0.
  hooks->cpu_counts(cores, logical);
  return true;
}

void insert_text(const char* name, const char* (*answer)()) {
  // A hook table may lack an entry; the macro is then not inserted, rather than set to an empty
  // value.
  if (answer) insert_detected_knob(name, answer());
}

void insert_addresses() {
  const quarlo_sockaddr address = local_host_address(ADDRESS_PROTOCOL_IPV4);
  const MyString text = address.ip_text();
  // An empty text leaves the address macros of this block out. The family is read from the address
  // returned, not assumed from the protocol asked for, so IPV4_ADDRESS appears only for an address
  // that is IPv4.
  if (!text.isEmpty()) {
    insert_detected_knob("IP_ADDRESS", text.c_str());
    insert_detected_knob("IP_ADDRESS_IS_IPV6", address.is_ipv6() ? "true" : "false");
    if (address.is_ipv4()) insert_detected_knob("IPV4_ADDRESS", text.c_str());
  }
  const quarlo_sockaddr v6 = local_host_address(ADDRESS_PROTOCOL_IPV6);
  if (v6.is_ipv6()) {
    const MyString v6_text = v6.ip_text();
    if (!v6_text.isEmpty()) insert_detected_knob("IPV6_ADDRESS", v6_text.c_str());
  }
}

}  // namespace

void insert_platform_macros() {
  if (const SystemInfoHooks* hooks = system_info()) {
    insert_text("ARCH", hooks->arch_name);
    insert_text("UNAME_ARCH", hooks->arch_name);
    insert_text("OPSYS", hooks->opsys);
    // A version of 0 or less counts as unknown and inserts nothing; the major version below
    // follows the same rule.
    if (hooks->opsys_ver && hooks->opsys_ver() > 0) {
      insert_number("OPSYSVER", hooks->opsys_ver());
    }
    insert_text("OPSYSANDVER", hooks->opsys_and_ver);
    insert_text("UNAME_OPSYS", hooks->opsys);
    if (hooks->opsys_major_ver && hooks->opsys_major_ver() > 0) {
      insert_number("OPSYSMAJORVER", hooks->opsys_major_ver());
    }
    insert_text("OPSYSNAME", hooks->opsys_name);
    insert_text("OPSYSLONGNAME", hooks->opsys_long_name);
    insert_text("OPSYSSHORTNAME", hooks->opsys_short_name);
    insert_text("OPSYSLEGACY", hooks->opsys_legacy);
  }
  insert_detected_knob("QuarloIsAdmin", can_switch_ids() ? "true" : "false");
  insert_identity_names();
  // The host's figure, not the settings' view of it: no source is read yet.
  if (const SystemInfoHooks* hooks = system_info(); hooks && hooks->detect_memory_mb) {
    const int memory = hooks->detect_memory_mb();
    // A negative figure means no answer, while 0 is inserted as it stands.
    if (memory >= 0) insert_number("DETECTED_MEMORY", memory);
  }
  int cores = 0;
  int logical = 0;
  if (cpu_counts(&cores, &logical)) {
    insert_number("DETECTED_PHYSICAL_CPUS", cores);
    bool found = false;
    // Only the compiled-in default can be asked at this point. With 8 cores and 16 logical
    // processors, a default of false makes DETECTED_CPUS 8, and a default of true or none makes it
    // 16. DETECTED_CORES is 16 either way. insert_special_macros sets DETECTED_CPUS again once the
    // settings are known.
    const bool hyperthreads =
        default_knob_bool("COUNT_HYPERTHREAD_CPUS", get_mySubSystem()->configName(), &found);
    insert_number("DETECTED_CPUS", (found && !hyperthreads) ? cores : logical);
    insert_number("DETECTED_CORES", logical);
  }
}

void insert_special_macros(const char* host) {
  ConfigLoadState& state = config_load_state();
  if (state.tilde) insert_detected_knob("TILDE", state.tilde);
  // A caller that already knows the host identity passes it in; with NULL the local host name is
  // looked up.
  if (host) {
    insert_detected_knob("HOSTNAME", host);
  } else {
    const MyString name = local_host_name();
    insert_detected_knob("HOSTNAME", name.c_str());
  }
  const MyString full_name = local_host_fqdn();
  insert_detected_knob("FULL_HOSTNAME", full_name.c_str());
  insert_identity_names();

  if (char* user = current_user_name()) {
    insert_detected_knob("USERNAME", user);
    // The name belongs to this function and is freed only after the insert has read it.
    free(user);
  } else if (!state.username_warning_given) {
    // This function runs more than once in a load, and the flag in the load state keeps the
    // warning to one.
    state.username_warning_given = true;
    dprintf(D_ALWAYS,
            "ERROR: can't find username of current user! BEWARE: $(USERNAME) will be undefined\n");
  }
  insert_unsigned("REAL_UID", quarlo_platform::process_real_uid());
  insert_unsigned("REAL_GID", quarlo_platform::process_real_gid());
  // Zero means not asked yet. Both numbers are kept from the first answer, so PPID stays the same
  // even if the parent exits and the process is given another.
  if (!state.pid) state.pid = static_cast<unsigned>(quarlo_platform::current_process_id());
  insert_unsigned("PID", state.pid);
  if (!state.ppid) state.ppid = static_cast<unsigned>(quarlo_platform::current_parent_process_id());
  insert_unsigned("PPID", state.ppid);
  insert_addresses();

  int cores = 0;
  int logical = 0;
  if (cpu_counts(&cores, &logical)) {
    // The sources have been read by now, so the configured value decides. With 8 cores and 16
    // logical processors, false gives 8 and true gives 16, replacing the figure from
    // insert_platform_macros. The other CPU macros do not depend on the setting and are left
    // alone.
    const bool hyperthreads = config_bool("COUNT_HYPERTHREAD_CPUS", true, true);
    insert_number("DETECTED_CPUS", hyperthreads ? logical : cores);
  }
}

}  // namespace quarlo
