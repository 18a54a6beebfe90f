/*
 * Edits the access lists of the interactive window station and its desktop for one logon session.
 * Grant and revoke both open the two objects, find the logon identifier in the token, and then
 * handle the station before the desktop. Each edit reads the current list, builds a complete new
 * one and writes it back in a single call. Two flags set by the adding side tell the revoke which
 * objects to rewrite.
 */
#include "quarlo_utils/accounts/access_desktop.h"

#include <algorithm>
#include <vector>

#include "quarlo_platform/security/access_lists.h"

namespace quarlo {

namespace {

using namespace quarlo_platform;

constexpr int kFailed = 13;  // ERROR_INVALID_DATA, the one failure callers see
// Each edit reads the list and writes it back, hence both the read-control and the write-DAC right
// on each object.
constexpr uint32_t kStationOpenRights = kReadControl | kWriteDac;
constexpr uint32_t kDesktopOpenRights =
    kReadControl | kWriteDac | kDesktopReadObjects | kDesktopWriteObjects;

bool station_entries_added = false;
bool desktop_entry_was_added = false;

struct NewEntry {
  uint8_t flags;
  uint32_t mask;
};
// The first entry is inherit-only: it does not apply to the station itself but passes generic
// rights on to objects created in it. The second gives full rights on the station and is not
// passed further down.
const std::vector<NewEntry> kStationEntries = {
    {kObjectInheritAce | kContainerInheritAce | kInheritOnlyAce,
     kGenericRead | kGenericWrite | kGenericExecute | kGenericAll},
    {kNoPropagateInheritAce, kWindowStationAllAccess},
};
// No inheritance flags, so this entry applies to the desktop itself.
const std::vector<NewEntry> kDesktopEntries = {{0, kDesktopAllAccess}};

// Copies the object's list, appends the entries for the identifier and
// writes it back. The new list has room for the old one's used bytes (at
// least a header, when the object has no list) and each new entry.
bool add_entries(UserObject* object, const Sid& sid, const std::vector<NewEntry>& entries,
                 bool* added) {
  *added = false;
  SecurityDescriptor old_descriptor;
  if (!get_user_object_security(object, kDaclSecurityInformation, &old_descriptor)) return false;
  const size_t old_used = old_descriptor.has_dacl ? old_descriptor.dacl.bytes_in_use() : 0;
  const size_t room = std::max(old_used, kAclHeaderSize) + entries.size() * access_entry_size(sid);
  SecurityDescriptor descriptor;
  if (!descriptor.dacl.initialize(room, kAclRevision)) return false;
  // Existing entries go in first and the new ones after them. Access checks walk a list in order,
  // so reordering could change who is let in.
  for (uint32_t i = 0; old_descriptor.has_dacl && i < old_descriptor.dacl.count(); ++i) {
    AccessEntry entry;
    if (!old_descriptor.dacl.get(i, &entry) || !descriptor.dacl.append(entry)) return false;
  }
  // There is no search for an earlier entry of the same identifier, so a second grant appends the
  // same entries again; a single revoke takes them all out.
  for (const NewEntry& entry : entries) {
    if (!descriptor.dacl.append_allowed(entry.flags, entry.mask, sid)) return false;
  }
  descriptor.has_dacl = true;
  // Windows treats a descriptor without the present bit as having no list, so the bit has to go
  // with the list.
  descriptor.control = kSeDaclPresent;
  // The object changes only here, so a failure in any step before this leaves its old list in
  // place.
  if (!set_user_object_security(object, kDaclSecurityInformation, descriptor)) return false;
  *added = true;
  return true;
}

// Rewrites the object's list without any entry for the identifier. An
// object without a list has nothing to remove (an empty list in its place
// would shut everyone out).
bool remove_entries(UserObject* object, const Sid& sid) {
  SecurityDescriptor old_descriptor;
  if (!get_user_object_security(object, kDaclSecurityInformation, &old_descriptor)) return false;
  if (!old_descriptor.has_dacl) return true;
  SecurityDescriptor descriptor;
  // The result can only be as long as the old list or shorter, so the old list's used bytes are
  // room enough. The old revision is kept so that the copied entries stay under the one they had.
  if (!descriptor.dacl.initialize(std::max(old_descriptor.dacl.bytes_in_use(), kAclHeaderSize),
                                  old_descriptor.dacl.revision())) {
    return false;
  }
  for (uint32_t i = 0; i < old_descriptor.dacl.count(); ++i) {
    AccessEntry entry;
    if (!old_descriptor.dacl.get(i, &entry)) return false;
    // Only the identifier is compared, not the rights or flags, so entries that were there before
    // the grant go too. A list of A, L, B, L becomes A, B when L is removed.
    if (entry.sid == sid) continue;
    if (!descriptor.dacl.append(entry)) return false;
  }
  descriptor.has_dacl = true;
  descriptor.control = kSeDaclPresent;
  return set_user_object_security(object, kDaclSecurityInformation, descriptor);
}

// The two objects, open for a grant or a revoke; closed with the object.
struct OpenObjects {
  UserObject* station = nullptr;
  UserObject* desktop = nullptr;
  // Closes in the reverse order of opening, the desktop before the station that holds it.
  ~OpenObjects() {
    close_user_object(desktop);
    close_user_object(station);
  }
  // The order matters: a desktop name is looked up in the process's current window station, so
  // "winsta0" must be made current before "default" is opened. On failure, whatever was opened is
  // left to the destructor.
  bool open() {
    station = open_window_station("winsta0", kStationOpenRights);
    if (station == nullptr || !set_process_window_station(station)) return false;
    desktop = open_desktop("default", kDesktopOpenRights);
    return desktop != nullptr;
  }
};

}  // namespace

bool logon_sid_of_token(const Token* token, Sid* sid) {
  if (token == nullptr) return false;
  for (const TokenGroup& group : token_groups(*token)) {
    // Compares against the whole mask, so a group that carries just some of the logon-identifier
    // bits does not match. The first matching group wins.
    if ((group.attributes & kGroupLogonId) == kGroupLogonId) {
      *sid = group.sid;
      return true;
    }
  }
  return false;
}

bool add_ace_to_window_station(UserObject* station, const Sid& sid) {
  return add_entries(station, sid, kStationEntries, &station_entries_added);
}

bool add_ace_to_desktop(UserObject* desktop, const Sid& sid) {
  return add_entries(desktop, sid, kDesktopEntries, &desktop_entry_was_added);
}

bool remove_ace_from_window_station(UserObject* station, const Sid& sid) {
  return remove_entries(station, sid);
}

bool remove_ace_from_desktop(UserObject* desktop, const Sid& sid) {
  return remove_entries(desktop, sid);
}

// The objects are opened and the identifier found before any list is touched, so a null token or
// one without a logon identifier changes no list. If the desktop step fails, the station keeps its
// new entries and its flag stays set, so a later revoke still removes them.
int grant_interactive_desktop_access(const Token* token) {
  OpenObjects objects;
  Sid logon;
  if (!objects.open() || !logon_sid_of_token(token, &logon)) return kFailed;
  if (!add_ace_to_window_station(objects.station, logon)) return kFailed;
  if (!add_ace_to_desktop(objects.desktop, logon)) return kFailed;
  return 0;
}

// With neither flag set this changes no list, yet it still needs both objects to open and the
// token to have a logon identifier before it returns 0. The flags are read here but not cleared,
// so a repeated revoke rewrites the lists again.
int revoke_interactive_desktop_access(const Token* token) {
  OpenObjects objects;
  Sid logon;
  if (!objects.open() || !logon_sid_of_token(token, &logon)) return kFailed;
  if (station_entries_added && !remove_ace_from_window_station(objects.station, logon)) {
    return kFailed;
  }
  if (desktop_entry_was_added && !remove_ace_from_desktop(objects.desktop, logon)) return kFailed;
  return 0;
}

bool window_station_entries_added() { return station_entries_added; }
bool desktop_entry_added() { return desktop_entry_was_added; }

// Clears only the flags, not the entries on the objects; a revoke right after this would leave
// those in place.
void reset_desktop_access_flags_for_tests() {
  station_entries_added = false;
  desktop_entry_was_added = false;
}

}  // namespace quarlo
