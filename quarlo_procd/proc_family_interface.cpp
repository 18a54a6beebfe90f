/*
 * Picks the process-family tracker from the configuration: a proxy to the tracking daemon when a
 * setting asks for or depends on one, otherwise tracking inside this process.
 */
#include "quarlo_procd/proc_family_interface.h"

#include <cstring>

#include "quarlo_procd/proc_family_direct.h"
#include "quarlo_procd/proc_family_proxy.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

ProcFamilyInterface* ProcFamilyInterface::newInstance(const char* subsystem) {
  // The master's daemon is the machine's default one: no suffix.
  const char* suffix = subsystem && strcmp(subsystem, "MASTER") == 0 ? nullptr : subsystem;
  ProcFamilyInterface* ptr = nullptr;
  // An unset USE_PROCD counts as true, and only this branch passes the suffix on. When it is
  // false, either of the next two settings still forces the proxy.
  if (config_bool("USE_PROCD", true)) {
    ptr = new ProcFamilyProxy(suffix);
  } else if (config_bool("USE_GID_PROCESS_TRACKING", false)) {
    dprintf(D_ALWAYS,
            "GID-based process tracking requires use of ProcD; ignoring USE_PROCD setting\n");
    ptr = new ProcFamilyProxy(nullptr);
  } else if (config_bool("GLEXEC_JOB", false)) {
    dprintf(D_ALWAYS, "GLEXEC_JOB requires use of ProcD; ignoring USE_PROCD setting\n");
    ptr = new ProcFamilyProxy(nullptr);
  } else {
    ptr = new ProcFamilyDirect();
  }
  ASSERT(ptr != 0);
  return ptr;
}

}  // namespace quarlo
