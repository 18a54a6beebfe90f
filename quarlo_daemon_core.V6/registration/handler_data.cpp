/*
 * Keeps two borrowed pointers to rows' data slots, through which handler data is set and read
 * without naming the row.
 */
#include "quarlo_daemon_core.V6/registration/handler_data.h"

namespace quarlo {

void** currentHandlerData = nullptr;
void** lastRegisteredData = nullptr;

void forget_handler_data_slot(void** slot) {
  // Tested separately, since the row whose handler runs may also be the one registered last.
  if (currentHandlerData == slot) currentHandlerData = nullptr;
  if (lastRegisteredData == slot) lastRegisteredData = nullptr;
}

bool register_handler_data(void* data) {
  if (!lastRegisteredData) return false;
  *lastRegisteredData = data;
  return true;
}

bool set_handler_data(void* data) {
  if (!currentHandlerData) return false;
  *currentHandlerData = data;
  return true;
}

void* get_handler_data() { return currentHandlerData ? *currentHandlerData : nullptr; }

}  // namespace quarlo
