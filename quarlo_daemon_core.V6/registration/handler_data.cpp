#include "quarlo_daemon_core.V6/registration/handler_data.h"

#include "quarlo_daemon_core.V6/loop/daemon_core.h"

namespace quarlo {

void** currentHandlerData = nullptr;
void** lastRegisteredData = nullptr;

void forget_handler_data_slot(void** slot) {
  if (currentHandlerData == slot) currentHandlerData = nullptr;
  if (lastRegisteredData == slot) lastRegisteredData = nullptr;
}

bool DaemonCore::Register_HandlerData(void* data) {
  if (!lastRegisteredData) return false;
  *lastRegisteredData = data;
  return true;
}

bool DaemonCore::Set_HandlerData(void* data) {
  if (!currentHandlerData) return false;
  *currentHandlerData = data;
  return true;
}

void* DaemonCore::Get_HandlerData() { return currentHandlerData ? *currentHandlerData : nullptr; }

}  // namespace quarlo
