/*
 * Keeps two fixed objects in process memory and serves the open, get, set and close calls made on
 * them. Opening looks the name up, checks that the kind matches and returns a small heap handle
 * that pairs a pointer to the shared object with the rights asked for. Get and set take
 * objects_lock, pass through allowed and then copy the requested descriptor parts out of or into
 * the object. Handles opened on one name therefore see each other's changes, and closing one
 * leaves the object as it is.
 */
#include "quarlo_platform/security/window_stations.h"

#include <mutex>
#include <string>

#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {

// What a station or desktop handle points at. Not file-local: the handle
// type the header declares holds one.
struct UserObjectState {
  const char* name;
  bool is_desktop;
  SecurityDescriptor descriptor;
  // One-shot: allowed refuses a single call because of it and clears it.
  bool fail_next = false;
};

namespace {

// The list gets room for exactly its header and one entry, so the size must grow with any entry
// added here.
SecurityDescriptor initial_descriptor(uint32_t all_access) {
  SecurityDescriptor descriptor;
  descriptor.control = kSeDaclPresent;
  descriptor.owner = Sid::local_system();
  descriptor.group = Sid::local_system();
  descriptor.has_dacl = true;
  descriptor.dacl.initialize(kAclHeaderSize + access_entry_size(Sid::local_system()), kAclRevision);
  descriptor.dacl.append_allowed(0, all_access, Sid::local_system());
  return descriptor;
}

// Guards descriptor and fail_next of both objects. name and is_desktop keep their initial values,
// which lets the open calls read them without the lock.
std::mutex objects_lock;
UserObjectState station{"winsta0", false, initial_descriptor(kWindowStationAllAccess)};
UserObjectState desktop{"default", true, initial_descriptor(kDesktopAllAccess)};

// Folds ASCII capitals only: 'W' is 87, and 87 + 32 = 119 is 'w', so "WinSta0" matches "winsta0".
// The loop stops at the end of the shorter string; the last comparison then rejects a mere prefix
// such as "winsta".
bool same_station_name(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    const char x = (*a >= 'A' && *a <= 'Z') ? static_cast<char>(*a + 32) : *a;
    const char y = (*b >= 'A' && *b <= 'Z') ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

UserObjectState* object_named(const char* name) {
  if (name == nullptr) return nullptr;
  if (same_station_name(name, station.name)) return &station;
  if (same_station_name(name, desktop.name)) return &desktop;
  return nullptr;
}

}  // namespace

struct UserObject {
  UserObjectState* state;
  // Fixed when the handle is opened; allowed tests this mask and not the entries of the
  // descriptor.
  uint32_t access;
};

namespace {

// Whether a get or set on the object goes ahead: the handle's rights, and
// a failure tests asked for.
bool allowed(UserObject* object, uint32_t right) {
  if (object == nullptr) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  // A refusal for a missing right also clears a pending fail_next.
  if (object->state->fail_next || !(object->access & right)) {
    object->state->fail_next = false;
    set_last_error(kErrorAccessDenied);
    return false;
  }
  return true;
}

UserObject* open_object(const char* name, uint32_t access, bool want_desktop) {
  UserObjectState* state = object_named(name);
  // A known name of the wrong kind counts as not found: "default" opened as a window station fails
  // like an unknown name.
  if (state == nullptr || state->is_desktop != want_desktop) {
    set_last_error(kErrorFileNotFound);
    return nullptr;
  }
  set_last_error(kErrorSuccess);
  return new UserObject{state, access};
}

}  // namespace

UserObject* open_window_station(const char* name, uint32_t access) {
  return open_object(name, access, false);
}

UserObject* open_desktop(const char* name, uint32_t access) {
  return open_object(name, access, true);
}

bool set_process_window_station(UserObject* station_handle) {
  if (station_handle == nullptr || station_handle->state->is_desktop) {
    set_last_error(kErrorInvalidHandle);
    return false;
  }
  return true;
}

void close_user_object(UserObject* object) { delete object; }

bool get_user_object_security(UserObject* object, uint32_t information,
                              SecurityDescriptor* descriptor) {
  std::lock_guard<std::mutex> hold(objects_lock);
  // Nothing is written before this check, so a refused call leaves the caller's descriptor as it
  // was.
  if (!allowed(object, kReadControl)) return false;
  const SecurityDescriptor& held = object->state->descriptor;
  *descriptor = SecurityDescriptor{};
  // The control bits are copied whatever parts were asked for; parts not asked for keep their
  // default values.
  descriptor->control = held.control;
  if (information & kOwnerSecurityInformation) descriptor->owner = held.owner;
  if (information & kGroupSecurityInformation) descriptor->group = held.group;
  if (information & kDaclSecurityInformation) {
    descriptor->has_dacl = held.has_dacl;
    descriptor->dacl = held.dacl;
  }
  return true;
}

bool set_user_object_security(UserObject* object, uint32_t information,
                              const SecurityDescriptor& descriptor) {
  std::lock_guard<std::mutex> hold(objects_lock);
  if (!allowed(object, kWriteDac)) return false;
  SecurityDescriptor& held = object->state->descriptor;
  if (information & kOwnerSecurityInformation) held.owner = descriptor.owner;
  if (information & kGroupSecurityInformation) held.group = descriptor.group;
  if (information & kDaclSecurityInformation) {
    held.has_dacl = descriptor.has_dacl;
    held.dacl = descriptor.dacl;
    // Keeps the control bit in step with has_dacl. The object's other control bits stay, and the
    // caller's control value is not taken over.
    held.control = static_cast<uint16_t>(descriptor.has_dacl ? held.control | kSeDaclPresent
                                                             : held.control & ~kSeDaclPresent);
  }
  return true;
}

void reset_user_objects_for_tests() {
  std::lock_guard<std::mutex> hold(objects_lock);
  // The objects are assigned in place, so handles opened before the reset still point at them.
  station.descriptor = initial_descriptor(kWindowStationAllAccess);
  station.fail_next = false;
  desktop.descriptor = initial_descriptor(kDesktopAllAccess);
  desktop.fail_next = false;
}

void fail_next_user_object_security_call_for_tests(const char* name) {
  std::lock_guard<std::mutex> hold(objects_lock);
  if (UserObjectState* state = object_named(name)) state->fail_next = true;
}

}  // namespace quarlo_platform
