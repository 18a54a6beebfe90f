/*
 * Builds the list on the first call and returns that same object afterwards.
 */
#include "quarlo_utils/config/load/config_local_sources.h"

namespace quarlo {

StringList& config_local_sources() {
  static StringList sources(nullptr, " ,");
  return sources;
}

}  // namespace quarlo
