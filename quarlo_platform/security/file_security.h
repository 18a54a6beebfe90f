// Security descriptors of files, and the host access that goes with them.
//
// A file's descriptor is stored in its extended attribute
// "trusted.quarlo.security" in the self-relative layout of access_lists.h.
// The trusted namespace takes the superuser to write (and to see), so the
// owner of a file cannot plant a descriptor that grants what the host
// would not; a descriptor read back is parsed like any outside input.
//
// A file without a stored descriptor has a default one made from the host:
// owner and group as identifiers, and one allow entry for each class of the
// file's host access list that grants something (the owner, named users and
// groups, the owning group, "Everyone" for the others), named entries and
// the owning group limited by the list's mask. Entries only allow, so a
// class that has less than another (mode 0604) is not denied what the other
// has.
//
// A volume keeps descriptors when the file system holding the path (its
// nearest existing ancestor) takes trusted attributes; ramfs, for one, does
// not.
//
// Results are 0 or the platform's error numbers (last_error.h), which the
// calling thread's last error holds as well.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_platform/security/access_lists.h"

namespace quarlo_platform {

// The name of the attribute a descriptor is stored in.
extern const char* const kSecurityAttributeName;

// The path's descriptor: the stored one or the default. Without
// follow_links a symbolic link answers for itself (its default allows
// everyone everything, as the host never checks a link's own access).
// 2 or 3 when the path or a directory on it is missing, 1338 or 1336 for a
// stored one that does not parse, 5 when the caller may not look.
uint32_t read_file_security(const char* path, SecurityDescriptor* descriptor,
                            bool follow_links = true);

// Stores a descriptor on the path itself: a symbolic link gets its own, its
// target is never touched.
uint32_t write_file_security(const char* path, const SecurityDescriptor& descriptor);

// Whether the path's volume keeps descriptors. 0 with the answer, or the
// error of a volume that could not be asked.
uint32_t volume_keeps_acls(const char* path, bool* keeps);

// Makes the account the path's owner: the path itself changes owner (a
// symbolic link, not its target), its group stays, and a stored descriptor
// names the new owner. 1307 for an identifier that is not a host user.
constexpr uint32_t kErrorInvalidOwner = 1307;
uint32_t set_file_owner(const char* path, const Sid& owner);

// Grants a user (or, with is_group, a group) read, write and execute through
// the path's host access list, replacing an entry it has, and on a
// directory through its default list too, so that what is made below it
// inherits the grant. The owner's grant goes to the owner class. Nothing is
// done for a symbolic link, whose own access the host never checks.
uint32_t grant_host_access(const char* path, bool is_group, uint32_t id);

}  // namespace quarlo_platform
