// Access of a logon session to the interactive window station "winsta0"
// and its desktop "default".
//
// Before a job's process is started on the visible desktop, its user's
// logon session is granted use of both objects; the entries are removed
// again afterwards. The grant appends entries for the token's logon
// identifier to each object's list, keeping the existing entries in order;
// the revoke removes every entry of that identifier from the objects this
// process added to (two process-wide flags remember which, unguarded: the
// daemon core calls these from its main thread).
#pragma once

#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/security/window_stations.h"

namespace quarlo {

// 0 on success, 13 on any failure (objects already changed stay changed).
int grant_interactive_desktop_access(const quarlo_platform::Token* token);
int revoke_interactive_desktop_access(const quarlo_platform::Token* token);

// The token's logon identifier: the group whose attributes carry the
// logon-identifier bits. False when it has none.
bool logon_sid_of_token(const quarlo_platform::Token* token, quarlo_platform::Sid* sid);

// True when the object's list holds the new entries afterwards.
bool add_ace_to_window_station(quarlo_platform::UserObject* station,
                               const quarlo_platform::Sid& sid);
bool add_ace_to_desktop(quarlo_platform::UserObject* desktop, const quarlo_platform::Sid& sid);
// True when the object's list was rewritten without any entry for the
// identifier.
bool remove_ace_from_window_station(quarlo_platform::UserObject* station,
                                    const quarlo_platform::Sid& sid);
bool remove_ace_from_desktop(quarlo_platform::UserObject* desktop, const quarlo_platform::Sid& sid);

// What the flags say this process added (tests read and clear them).
bool window_station_entries_added();
bool desktop_entry_added();
void reset_desktop_access_flags_for_tests();

}  // namespace quarlo
