/*
 * Builds the list of configuration files in one directory. The exclusion pattern is compiled once
 * before the walk, then tested against the bare name of each entry that is not a directory, and
 * the names that survive are appended to the caller's list as full paths.
 */
#include "quarlo_utils/files/directories/config_directory_files.h"

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/Regex.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

bool list_config_directory_files(const char* directory, StringList& out) {
  Regex exclude;
  OwnedCString pattern(config_string("LOCAL_CONFIG_DIR_EXCLUDE_REGEXP"));
  if (pattern) {
    const char* error = nullptr;
    int offset = 0;
    if (!exclude.compilePattern(MyString(pattern.get()), &error, &offset, 0)) {
      EXCEPT(
          "LOCAL_CONFIG_DIR_EXCLUDE_REGEXP config parameter is not a valid regular expression.  "
          "Value: %s,  Error: %s",
          pattern.get(), error ? error : "");
    }
    if (!exclude.isReady()) EXCEPT("Could not init regex to exclude files in %s", __FILE__);
  }
  Directory dir(directory);
  while (const char* name = dir.Next()) {
    if (dir.IsDirectory()) continue;
    // With no pattern configured, exclude was never compiled, so pattern is tested first to keep
    // the match from running.
    if (pattern && exclude.matchText(MyString(name), nullptr)) {
      dprintf(D_CONFIG | D_VERBOSE,
              "Ignoring config file based on LOCAL_CONFIG_DIR_EXCLUDE_REGEXP, '%s'\n",
              dir.GetFullPath());
      continue;
    }
    out.append(dir.GetFullPath());
  }
  // The sort covers the whole list, including entries the caller had put in out beforehand.
  if (out.number() >= 2) out.sortAscending();
  return true;
}

}  // namespace quarlo
