// The process-wide list of the local configuration sources read by the
// last load, in reading order: local files, directory entries, the user's
// file, and every source an include statement brought in.
#pragma once

#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

StringList& config_local_sources();

}  // namespace quarlo
