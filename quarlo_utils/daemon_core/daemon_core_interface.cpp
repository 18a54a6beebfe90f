#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

DaemonCoreInterface* daemonCore = nullptr;

Service::~Service() = default;

DaemonCoreInterface::~DaemonCoreInterface() = default;

const char* DaemonCoreInterface::InfoCommandAddress(int) { return nullptr; }

const char* dc_own_command_address() {
  return daemonCore ? daemonCore->InfoCommandAddress(-1) : nullptr;
}

}  // namespace quarlo
