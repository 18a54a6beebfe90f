/*
 * Reads and writes file security descriptors in an extended attribute and, where none is stored,
 * builds one from the file's owner, group and host access list. A stored descriptor takes
 * precedence over the host's list when read. Changing the owner updates the host first and then
 * rewrites a stored descriptor through the same read and write path. Granting host access is
 * separate: it edits the host's own lists and leaves the attribute alone. The public functions
 * return an error number and put the same number in the thread's last error, on success too.
 */
#include "quarlo_platform/security/file_security.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {

// The header's extern declaration gives this constant external linkage; a const pointer at
// namespace scope would otherwise be private to its source file.
const char* const kSecurityAttributeName = "trusted.quarlo.security";

namespace {

constexpr size_t kMostStoredBytes = 65536;

uint32_t fail_errno(int error) { return set_last_error_from_errno(error); }
uint32_t fail_code(uint32_t code) {
  set_last_error(code);
  return code;
}
uint32_t security_succeed() {
  // Success is written too, so that a caller who looks only at the last error does not find an
  // older failure there.
  set_last_error(kErrorSuccess);
  return kErrorSuccess;
}

// The stored bytes: 0 with them, ENODATA (or ENOTSUP) when there are none,
// else the errno of the read.
int read_stored(const char* path, bool follow_links, std::vector<uint8_t>* bytes) {
  auto get = follow_links ? getxattr : lgetxattr;
  // The size is asked first and the value read second, and it may grow in between. The read then
  // fails with ERANGE and both steps are repeated, four times at most. A value above
  // kMostStoredBytes fails that way on each attempt, and ERANGE is returned.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = get(path, kSecurityAttributeName, nullptr, 0);
    if (size < 0) return errno;
    bytes->resize(static_cast<size_t>(size) < kMostStoredBytes ? static_cast<size_t>(size)
                                                               : kMostStoredBytes);
    const ssize_t got = get(path, kSecurityAttributeName, bytes->data(), bytes->size());
    if (got >= 0) {
      bytes->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;  // ERANGE: it grew meanwhile
  }
  return ERANGE;
}

uint32_t mask_for_permissions(acl_permset_t permissions) {
  uint32_t mask = 0;
  // acl_get_perm gives 1 for set, 0 for not set and -1 for an error, so comparing with 1 counts an
  // error as not granted. Read and execute together give 0x120089 | 0x1200A0 = 0x1200A9.
  if (acl_get_perm(permissions, ACL_READ) == 1) mask |= kFileGenericRead;
  if (acl_get_perm(permissions, ACL_WRITE) == 1) mask |= kFileGenericWrite;
  if (acl_get_perm(permissions, ACL_EXECUTE) == 1) mask |= kFileGenericExecute;
  return mask;
}

// The owner's, the named and the others' entries of the host list, in the
// list's order, as allow entries of at most 64 entries' room.
bool entries_from_host_list(acl_t list, const struct stat& status, AccessList* dacl) {
  // The mask is looked up in a pass of its own, because it has to be known before the first entry
  // it limits. A list without one keeps this starting value, which limits nothing.
  uint32_t class_mask = kFileGenericRead | kFileGenericWrite | kFileGenericExecute;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_MASK &&
        acl_get_permset(entry, &permissions) == 0) {
      class_mask = mask_for_permissions(permissions);
    }
  }
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(list, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t permissions;
    if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) {
      return false;
    }
    uint32_t mask = mask_for_permissions(permissions);
    Sid trustee;
    const void* qualifier = nullptr;
    switch (tag) {
      case ACL_USER_OBJ: trustee = Sid::for_uid(status.st_uid); break;
      case ACL_GROUP_OBJ:
        trustee = Sid::for_gid(status.st_gid);
        // The mask limits the owning group and named entries, but not the owner or the others. A
        // named user with rwx (0x1201BF) under a mask of r-x (0x1200A9) gets 0x1200A9.
        mask &= class_mask;
        break;
      case ACL_USER:
      case ACL_GROUP:
        // The library returns an allocated copy of the id, which has to be freed once the
        // identifier is made from it.
        qualifier = acl_get_qualifier(entry);
        if (qualifier == nullptr) return false;
        trustee = tag == ACL_USER ? Sid::for_uid(*static_cast<const uid_t*>(qualifier))
                                  : Sid::for_gid(*static_cast<const gid_t*>(qualifier));
        acl_free(const_cast<void*>(qualifier));
        mask &= class_mask;
        break;
      case ACL_OTHER: trustee = Sid::everyone(); break;
      default: continue;
    }
    // A class that grants nothing adds no entry: mode 0640 gives one for the owner and one for the
    // group, and none for everyone.
    if (mask != 0 && !dacl->append_allowed(0, mask, trustee)) return false;
  }
  return true;
}

uint32_t default_descriptor(const char* path, bool follow_links, SecurityDescriptor* descriptor) {
  struct stat status {};
  if ((follow_links ? stat(path, &status) : lstat(path, &status)) != 0) return fail_errno(errno);
  // acl_get_file follows symbolic links, so a link's list is made from its own mode instead of
  // being read from its target.
  acl_t list =
      S_ISLNK(status.st_mode) ? acl_from_mode(status.st_mode) : acl_get_file(path, ACL_TYPE_ACCESS);
  // A file system without access lists still has mode bits, and those give the three basic
  // entries.
  if (list == nullptr && (errno == ENOTSUP || errno == ENOSYS))
    list = acl_from_mode(status.st_mode);
  if (list == nullptr) return fail_errno(errno);
  const int entries = acl_entries(list);
  *descriptor = SecurityDescriptor{};
  descriptor->control = kSeDaclPresent;
  descriptor->owner = Sid::for_uid(status.st_uid);
  descriptor->group = Sid::for_gid(status.st_gid);
  descriptor->has_dacl = true;
  // Room is 24 bytes for each host entry, 8 for the entry's start and 16 for its identifier. A
  // plain mode has three entries, so 8 + 3 * 24 = 80. Mask entries and classes that grant nothing
  // are counted too, which leaves some room unused.
  const size_t room = kAclHeaderSize + static_cast<size_t>(entries < 0 ? 0 : entries) * 24;
  const bool made = descriptor->dacl.initialize(room, kAclRevision) &&
                    entries_from_host_list(list, status, &descriptor->dacl);
  acl_free(list);
  return made ? security_succeed() : fail_code(kErrorInvalidAcl);
}

// The path of an open descriptor, which names that very file whatever
// happens to the path meanwhile.
std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Sets read, write and execute in the list's entry for (tag, id), adding one
// when it has none, and recomputes the mask.
bool grant_in_list(acl_t* list, acl_tag_t tag, uint32_t id) {
  acl_entry_t entry;
  bool found = false;
  // The found test comes before acl_get_entry, so after a match the loop ends without moving on
  // and entry still refers to the matching one.
  for (int which = ACL_FIRST_ENTRY; !found && acl_get_entry(*list, which, &entry) == 1;
       which = ACL_NEXT_ENTRY) {
    acl_tag_t entry_tag;
    if (acl_get_tag_type(entry, &entry_tag) != 0 || entry_tag != tag) continue;
    // The owner's entry has no qualifier to compare, so the tag alone decides.
    if (tag == ACL_USER_OBJ) {
      found = true;
      break;
    }
    void* qualifier = acl_get_qualifier(entry);
    if (qualifier == nullptr) return false;
    found = *static_cast<const uint32_t*>(qualifier) == id;
    acl_free(qualifier);
  }
  if (!found) {
    // acl_create_entry may move the list to new storage and update the pointer, which is why the
    // list is passed by address.
    if (acl_create_entry(list, &entry) != 0 || acl_set_tag_type(entry, tag) != 0) return false;
    if (tag == ACL_USER) {
      const uid_t uid = id;
      if (acl_set_qualifier(entry, &uid) != 0) return false;
    } else if (tag == ACL_GROUP) {
      const gid_t gid = id;
      if (acl_set_qualifier(entry, &gid) != 0) return false;
    }
  }
  acl_permset_t permissions;
  // The order matters: the permissions go in first, so that acl_calc_mask includes them. A mask
  // left at r-x would cut the new rwx entry down to r-x. The finished list is validated before the
  // caller applies it.
  return acl_get_permset(entry, &permissions) == 0 && acl_add_perm(permissions, ACL_READ) == 0 &&
         acl_add_perm(permissions, ACL_WRITE) == 0 && acl_add_perm(permissions, ACL_EXECUTE) == 0 &&
         acl_set_permset(entry, permissions) == 0 && acl_calc_mask(list) == 0 &&
         acl_valid(*list) == 0;
}

}  // namespace

uint32_t read_file_security(const char* path, SecurityDescriptor* descriptor, bool follow_links) {
  if (path == nullptr || path[0] == '\0') return fail_code(kErrorInvalidParameter);
  std::vector<uint8_t> bytes;
  const int error = read_stored(path, follow_links, &bytes);
  // Having no attribute and having a file system that does not support it are treated alike: the
  // descriptor is built from the host. Other read errors are reported, not replaced by a default.
  if (error == ENODATA || error == ENOTSUP)
    return default_descriptor(path, follow_links, descriptor);
  if (error != 0) return fail_errno(error);
  if (!descriptor->parse(bytes.data(), bytes.size())) return fail_code(last_error());
  return security_succeed();
}

uint32_t write_file_security(const char* path, const SecurityDescriptor& descriptor) {
  if (path == nullptr || path[0] == '\0') return fail_code(kErrorInvalidParameter);
  const std::vector<uint8_t> bytes = descriptor.bytes();
  // With flags 0 the attribute is created or replaced, whichever applies.
  if (lsetxattr(path, kSecurityAttributeName, bytes.data(), bytes.size(), 0) != 0) {
    return fail_errno(errno);
  }
  return security_succeed();
}

uint32_t set_file_owner(const char* path, const Sid& owner) {
  if (path == nullptr || path[0] == '\0') return fail_code(kErrorInvalidParameter);
  bool is_group = false;
  uint32_t uid = 0;
  // The identifier must map to a host user; a group is refused before anything is changed.
  if (!sid_host_id(owner, &is_group, &uid) || is_group) return fail_code(kErrorInvalidOwner);
  // A group of -1 tells lchown to leave the group as it is.
  if (lchown(path, uid, static_cast<gid_t>(-1)) != 0) return fail_errno(errno);
  std::vector<uint8_t> bytes;
  const int error = read_stored(path, false, &bytes);
  // Nothing needs rewriting here, since a default descriptor takes its owner from the file's
  // status each time it is built.
  if (error == ENODATA || error == ENOTSUP) return security_succeed();
  if (error != 0) return fail_errno(error);
  SecurityDescriptor descriptor;
  if (!descriptor.parse(bytes.data(), bytes.size())) return fail_code(last_error());
  descriptor.owner = owner;
  return write_file_security(path, descriptor);
}

uint32_t volume_keeps_acls(const char* path, bool* keeps) {
  std::string candidate = path ? path : "";
  if (candidate.empty()) return fail_code(kErrorInvalidParameter);
  for (;;) {
    // Size 0 asks only for the attribute's length. ENODATA also counts as yes: the attribute is
    // absent, but the file system handles its name.
    if (getxattr(candidate.c_str(), kSecurityAttributeName, nullptr, 0) >= 0 || errno == ENODATA) {
      *keeps = true;
      return security_succeed();
    }
    if (errno == ENOTSUP) {
      *keeps = false;
      return security_succeed();
    }
    // Only a missing path leads to its parent. Stopping at the root or at "." ends the loop, as
    // neither has a shorter form to try.
    if ((errno != ENOENT && errno != ENOTDIR) || candidate == "/" || candidate == ".") {
      return fail_errno(errno);
    }
    const size_t cut = candidate.find_last_of('/');
    // From /srv/a/b the search goes to /srv/a, /srv and then /, while a bare name such as b goes
    // to ".".
    candidate = cut == std::string::npos ? "." : cut == 0 ? "/" : candidate.substr(0, cut);
  }
}

uint32_t grant_host_access(const char* path, bool is_group, uint32_t id) {
  if (path == nullptr || path[0] == '\0') return fail_code(kErrorInvalidParameter);
  // O_PATH pins the file without needing read access to it, and O_NOFOLLOW opens a link itself.
  // The type check and the list changes below then concern the same file, even if the path is
  // replaced meanwhile.
  const int fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  struct stat status {};
  uint32_t result = kErrorSuccess;
  if (fstat(fd, &status) != 0) {
    result = fail_errno(errno);
  } else if (!S_ISLNK(status.st_mode)) {
    const std::string file = descriptor_path(fd);
    // The host checks the owner by the owner class before it looks at named entries, so a named
    // entry would have no effect for the owner.
    const acl_tag_t tag = is_group ? ACL_GROUP : (status.st_uid == id ? ACL_USER_OBJ : ACL_USER);
    acl_t list = acl_get_file(file.c_str(), ACL_TYPE_ACCESS);
    bool done = list != nullptr && grant_in_list(&list, tag, id) &&
                acl_set_file(file.c_str(), ACL_TYPE_ACCESS, list) == 0;
    if (done && S_ISDIR(status.st_mode)) {
      // What is made below gets the grant whoever makes it: a named entry
      // even for the owner, on top of the directory's own classes when it
      // has no default list yet.
      acl_t inherited = acl_get_file(file.c_str(), ACL_TYPE_DEFAULT);
      // A directory without a default list yields an empty one. The copy is taken from the access
      // list after the grant was added, so it already has the owner, group and other entries a
      // default list needs.
      if (inherited != nullptr && acl_entries(inherited) == 0) {
        acl_free(inherited);
        inherited = acl_dup(list);
      }
      done = inherited != nullptr &&
             grant_in_list(&inherited, is_group ? ACL_GROUP : ACL_USER, id) &&
             acl_set_file(file.c_str(), ACL_TYPE_DEFAULT, inherited) == 0;
      if (inherited) acl_free(inherited);
    }
    // Saved before the frees and close below, which may change errno.
    const int error = errno;
    if (list) acl_free(list);
    // The EINVAL fallback keeps a failure from being reported with errno 0.
    result = done ? security_succeed() : fail_errno(error ? error : EINVAL);
  }
  close(fd);
  // A symbolic link gets here without any call having set the last error, so success is recorded
  // now. After a failure the last error already holds the result.
  return result == kErrorSuccess ? security_succeed() : result;
}

}  // namespace quarlo_platform
