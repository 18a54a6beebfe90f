/*
 * Decides whether a shadow may open a path, by matching its resolved form against a process-wide
 * list of directory prefixes. A call with initialize set fills the list from the configuration or
 * the job's own list; later checks only read it, and a shadow's check of an ordinary path before
 * that ends in EXCEPT. An empty list means no limit. List entries and checked paths are both
 * resolved with real_path where possible, so links and dot components do not affect the match, and
 * a checked path that cannot be resolved is refused.
 */
#include "quarlo_utils/files/directories/limit_directory_access.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "quarlo_platform/files/directories.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

StringList* g_allowed = nullptr;
bool g_initialized = false;
std::once_flag g_allowed_once;

StringList& allowed_list() {
  // Built on first use and not freed here. call_once covers the creation alone, not later changes
  // to the contents.
  std::call_once(g_allowed_once, [] { g_allowed = new StringList(nullptr, " ,"); });
  return *g_allowed;
}

// The resolved path of an existing file, or of the existing directory of a
// file still to be created followed by the file's name. A link to nothing
// is followed to where opening it would create the file.
bool resolve(const char* given, std::string* result) {
  constexpr int kMaxLinks = 40;
  std::string current = given;
  std::string target;
  // Each round follows one link whose target does not resolve. The 41st link gives up, so links
  // that point at each other cannot loop forever.
  for (int links = 0;; ++links) {
    if (quarlo_platform::real_path(current.c_str(), result)) return true;
    if (!quarlo_platform::read_link(current.c_str(), &target)) break;
    if (links == kMaxLinks) return false;
    if (path_is_absolute(target.c_str())) {
      current = target;
    } else {
      // A relative target counts from the link's own directory: /a/link pointing to ../b/new
      // becomes /a/../b/new.
      char* dir = path_dirname(current.c_str());
      join_path_std(dir, target.c_str(), current);
      std::free(dir);
    }
  }
  // Only the last component may be missing. With plain directories /a and /b, the directory part
  // of /a/../b/new resolves to /b and the result is /b/new.
  const char* path = current.c_str();
  char* dir = path_dirname(path);
  std::string resolved_dir;
  const bool ok = quarlo_platform::real_path(dir, &resolved_dir);
  std::free(dir);
  if (!ok) return false;
  join_path_std(resolved_dir.c_str(), path_basename(path), *result);
  return true;
}

}  // namespace

bool allow_shadow_access(const char* path, bool initialize, const char* job_ad_whitelist,
                         const char* spool_path) {
  // In a program other than a shadow this returns before the list is built or tested.
  if (is_null_device(path) || get_mySubSystem()->getType() != SUBSYSTEM_TYPE_SHADOW) return true;
  StringList& allowed = allowed_list();

  if (initialize) {
    allowed.removeAll();
    StringList working;
    char* knob = config_string("LIMIT_DIRECTORY_ACCESS");
    if (knob) working.initializeFromString(knob, ',');
    std::free(knob);
    // The job's list counts only when the knob gave no entries, so it cannot widen a configured
    // limit.
    if (working.isEmpty() && job_ad_whitelist && job_ad_whitelist[0]) {
      working.initializeFromString(job_ad_whitelist, ',');
    }
    // The spool joins only a list that already has entries; on its own it would turn "no limit"
    // into "spool only".
    if (!working.isEmpty() && spool_path) {
      working.append(spool_path);
      working.append((std::string(spool_path) + ".tmp").c_str());
    }
    working.rewind();
    while (const char* entry = working.next()) {
      std::string full;
      // An entry that does not resolve, such as a directory not created yet, is kept as written.
      if (!quarlo_platform::real_path(entry, &full)) full = entry;
      if (full.empty()) continue;
      const char last = full.back();
      // The closing slash stops matches inside a longer name: /data/in becomes /data/in/, which
      // covers /data/in/x but not /data/input/x. An entry ending in '*' keeps its wildcard last.
      if (last != '/' && last != '\\' && last != '*') full += '/';
      allowed.append(full.c_str());
    }
    if (allowed.isEmpty()) {
      dprintf(D_ALWAYS, "LIMIT_DIRECTORY_ACCESS = %s\n", "<unset>");
    } else {
      char* shown = allowed.print_to_comma_string();
      dprintf(D_ALWAYS, "LIMIT_DIRECTORY_ACCESS = %s\n", shown);
      std::free(shown);
    }
    g_initialized = true;
    return true;
  }

  if (!g_initialized) EXCEPT("allow_shadow_access() invoked before intialized");
  if (job_ad_whitelist || spool_path) {
    EXCEPT("allow_shadow_access() invoked with init=false and job_ad_whitelist!=NULL");
  }
  if (path == nullptr || allowed.isEmpty()) return true;

  std::string absolute = path;
  if (!path_is_absolute(path)) {
    MyString cwd;
    // Without the current directory a relative path cannot be compared, so it is refused rather
    // than let through.
    if (!quarlo_getcwd(cwd)) {
      dprintf(D_ALWAYS,
              "Access DENIED to file %s due to getcwd failure processing LIMIT_DIRECTORY_ACCESS\n",
              path);
      dprintf(D_ALWAYS, "Access DENIED to file %s due to LIMIT_DIRECTORY_ACCESS\n", path);
      return false;
    }
    join_path_std(cwd.c_str(), path, absolute);
  }
  std::string full;
  if (!resolve(absolute.c_str(), &full)) {
    dprintf(D_ALWAYS,
            "Access DENIED to file %s due to realpath failure processing LIMIT_DIRECTORY_ACCESS\n",
            path);
    dprintf(D_ALWAYS, "Access DENIED to file %s due to LIMIT_DIRECTORY_ACCESS\n", path);
    return false;
  }
  // A directory named alone matches its own entry, which ends in '/'.
  if (allowed.hasPrefixWildcardMatch(full.c_str()) ||
      allowed.hasPrefixWildcardMatch((full + "/").c_str())) {
    return true;
  }
  dprintf(D_ALWAYS, "Access DENIED to file %s due to LIMIT_DIRECTORY_ACCESS\n", path);
  return false;
}

}  // namespace quarlo
