// The handler-data slots of the daemon core's tables.
//
// Every table row (command, socket, signal, pipe, reaper, timer) has one
// opaque data slot. lastRegisteredData points at the slot of the row
// registered last, so Register_HandlerData can fill it; currentHandlerData
// points at the slot of the row whose handler runs now and is null outside
// handlers. Removing a row clears either pointer that points into it. Only
// the thread holding daemonCoreLock reads or writes them.
#pragma once

namespace quarlo {

extern void** currentHandlerData;
extern void** lastRegisteredData;

// Clears both pointers where they point at slot (a row going away).
void forget_handler_data_slot(void** slot);

// The data of the row registered last, set; false without one.
bool register_handler_data(void* data);
// The data of the row whose handler runs now, set or read; false (null)
// outside handlers.
bool set_handler_data(void* data);
void* get_handler_data();

}  // namespace quarlo
