// Narrow calls on the process's daemon core for units that run on its loop
// without holding it (the token requests' timer and their permission
// check). Each does nothing, and answers no, when the process has no
// daemon core.
#pragma once

#include <cstdint>

#include "quarlo_io/security/permission_levels.h"

namespace quarlo {

class quarlo_sockaddr;

// The timer's id; -1 without a core.
int current_core_schedule_timer(unsigned delay, void (*handler)(), const char* description);
// False without a core.
bool current_core_reschedule_timer(int id, unsigned delay, unsigned period);
void current_core_unschedule_timer(int id);
// Whether the core's permission check grants the peer the level.
bool current_core_grants(const char* operation, PermissionLevel level, const quarlo_sockaddr& peer,
                         const char* user, uint32_t log_flags);

}  // namespace quarlo
