// Limits the files a shadow may open to the directories named by
// LIMIT_DIRECTORY_ACCESS (or, when that is unset, by the job's own list),
// plus the spool directory. Paths are compared after resolving symbolic
// links, "." and "..", and with their case as written: a name that differs
// in case is another file here.
#pragma once

namespace quarlo {

// With initialize: (re)builds the allowed list from the knob, else from
// job_ad_whitelist, and adds spool_path and spool_path".tmp" when a limit
// is in force. Without: whether path may be opened. Programs other than the
// shadow, and the null device, are always allowed.
bool allow_shadow_access(const char* path, bool initialize = false,
                         const char* job_ad_whitelist = nullptr, const char* spool_path = nullptr);

}  // namespace quarlo
