// The interactive window station "winsta0" and its desktop "default".
//
// This host has no window stations; the two objects are kept in the
// process, each with a security descriptor, so that what grants and revokes
// access to them keeps its logic and its results. Both start with the
// local-system account as owner and one entry granting it every right of
// the object. Names compare without case.
//
// Failures set the calling thread's last error.
#pragma once

#include <cstdint>

#include "quarlo_platform/security/access_lists.h"

namespace quarlo_platform {

// Rights of the objects.
constexpr uint32_t kReadControl = 0x00020000;
constexpr uint32_t kWriteDac = 0x00040000;
constexpr uint32_t kWindowStationAllAccess = 0xF037F;
constexpr uint32_t kDesktopReadObjects = 0x0001;
constexpr uint32_t kDesktopWriteObjects = 0x0080;
constexpr uint32_t kDesktopAllAccess = 0xF01FF;

// An open handle on one of the objects.
struct UserObject;

// Opens the window station or the desktop of that name for the rights
// asked. NULL with error 2 for any other name.
UserObject* open_window_station(const char* name, uint32_t access);
UserObject* open_desktop(const char* name, uint32_t access);
// Makes the window station the process's own; false for a desktop handle.
bool set_process_window_station(UserObject* station);
// Closes a handle; NULL is ignored.
void close_user_object(UserObject* object);

// The parts of the object's descriptor that `information` asks for. False
// with error 5 when the handle was not opened with read-control.
bool get_user_object_security(UserObject* object, uint32_t information,
                              SecurityDescriptor* descriptor);
// Replaces those parts; false with error 5 without write-dac.
bool set_user_object_security(UserObject* object, uint32_t information,
                              const SecurityDescriptor& descriptor);

// Tests: the objects as they started, and a failure (error 5) of the named
// object's next get or set of its descriptor.
void reset_user_objects_for_tests();
void fail_next_user_object_security_call_for_tests(const char* name);

}  // namespace quarlo_platform
