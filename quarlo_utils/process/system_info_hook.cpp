#include "quarlo_utils/process/system_info_hook.h"

namespace quarlo {

namespace {
// Constant-initialised, so it is empty before any start-up object runs.
const SystemInfoHooks* installed = nullptr;
}  // namespace

void install_system_info(const SystemInfoHooks* hooks) { installed = hooks; }

const SystemInfoHooks* system_info() { return installed; }

}  // namespace quarlo
