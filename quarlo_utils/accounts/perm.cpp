/*
 * Binds an account to a SID, then works out what the account may do with a file, or changes the
 * file's entries or owner in its favour. init comes first, since the other steps use the SID,
 * account and domain it leaves behind. The access tests ask volume_state whether the file system
 * keeps ACLs, then get_permissions adds up the DACL entries that userInAce finds to apply, by name
 * or by group membership. set_acls and assign_owner write instead, and try once more with a
 * privilege enabled when access is denied. The tests answer 1 for yes, 0 for no and -1 for
 * undecided.
 */
#include "quarlo_utils/accounts/perm.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/security/file_security.h"
#include "quarlo_utils/accounts/domain_tools.h"
#include "quarlo_utils/accounts/dynuser.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

using namespace quarlo_platform;

// init measures a name against this only when a domain is joined on; assign_owner measures the
// bare account as well.
constexpr size_t kMostNameLength = 1022;
constexpr uint32_t kDcNotFound = 2453;

const char* text_or_null(const std::string& text, bool present) {
  return present ? text.c_str() : "NULL";
}

// A malloc'd name from the well-known lookups, as a string ("" for none).
std::string take(char* text) {
  std::string result = text ? text : "";
  free(text);
  return result;
}

bool is_deny(uint8_t type) { return type == kAceAccessDenied || type == kAceAccessDeniedObject; }
bool is_allow(uint8_t type) { return type == kAceAccessAllowed || type == kAceAccessAllowedObject; }

}  // namespace

// Works on the text alone: "C:\dir\f" and "C:f" both give "C:\", and "\\srv\share\f" gives
// "\\srv\share\". A server with no backslash after it names no volume, so the answer is false and
// root is left as it was. Anything else, a null path included, counts as the current volume and
// gives an empty root.
bool volume_root_of(const char* path, std::string* root, bool* current_volume) {
  const std::string text = path ? path : "";
  *current_volume = false;
  if (text.size() >= 2 && text[1] == ':') {
    *root = text.substr(0, 1) + ":\\";
    return true;
  }
  if (text.rfind("\\\\", 0) == 0) {
    const size_t server_end = text.find('\\', 2);
    if (server_end == std::string::npos) return false;
    const size_t share_end = text.find('\\', server_end + 1);
    *root = share_end == std::string::npos ? text + "\\" : text.substr(0, share_end + 1);
    return true;
  }
  root->clear();
  *current_volume = true;
  return true;
}

bool set_token_privilege(Token* token, const char* name, bool enable) {
  if (!privilege_known(name)) {
    set_last_error(kErrorNoSuchPrivilege);
    dprintf(D_ALWAYS, "LookupPrivilegeValue error: %u\n", static_cast<unsigned>(last_error()));
    return false;
  }
  if (!adjust_token_privilege(token, name, enable)) {
    dprintf(D_ALWAYS, "AdjustTokenPrivileges error: %u\n", static_cast<unsigned>(last_error()));
    return false;
  }
  return true;
}

// ---- binding ----------------------------------------------------------------------

bool perm::init(const char* account, const char* domain) {
  // Drops an earlier binding first, so a call that returns false below does not leave the old SID
  // in place.
  sid_ = Sid();
  const bool local = domain == nullptr || strcmp(domain, ".") == 0;
  dprintf(D_FULLDEBUG, "perm::init() starting up for account (%s) domain (%s)\n",
          account ? account : "NULL", domain ? domain : "NULL");
  account_ = account ? account : "";
  has_domain_ = !local;
  domain_ = local ? "" : domain;
  std::string name = account_;
  if (has_domain_) {
    name = domain_ + "\\" + account_;
    if (name.size() > kMostNameLength) {
      dprintf(D_ALWAYS, "Perm object: domain\\account (%s\\%s) string too long!\n", domain_.c_str(),
              account_.c_str());
      return false;
    }
  }
  SidAccount found;
  if (lookup_account_name(name.c_str(), &sid_, &found)) {
    dprintf(D_FULLDEBUG, "perm::init: Found Account Name %s\n", name.c_str());
    return true;
  }
  // A name not found with its domain is tried again without it. Clearing the domain matters later
  // too: userInAce then gets a null domain, and assign_owner looks up the bare account.
  if (has_domain_) {
    dprintf(D_ALWAYS, "perm::init: Lookup Account Name %s failed (err=%lu), trying %s\n",
            name.c_str(), static_cast<unsigned long>(last_error()), account_.c_str());
    has_domain_ = false;
    domain_.clear();
    if (lookup_account_name(account_.c_str(), &sid_, &found)) {
      dprintf(D_ALWAYS, "perm::init: Using Account Name %s (in domain %s)\n", account_.c_str(),
              found.domain.c_str());
      return true;
    }
    name = account_;
  }
  dprintf(D_ALWAYS, "perm::init: Lookup Account Name %s failed (err=%lu), using Everyone\n",
          name.c_str(), static_cast<unsigned long>(last_error()));
  // An unknown account still makes init succeed; false comes back only for a joined name that is
  // too long. A caller that needs the account itself has to check bound_to_world(), as set_acls
  // and assign_owner do.
  sid_ = Sid::everyone();
  return true;
}

// ---- the access tests --------------------------------------------------------------

int perm::read_access(const char* path) { return test_access(path, kFileGenericRead); }
int perm::write_access(const char* path) { return test_access(path, kFileGenericWrite); }
int perm::execute_access(const char* path) { return test_access(path, kFileGenericExecute); }

// A volume without ACLs holds nothing to refuse access with, so the answer there is 1. Elsewhere
// every bit of wanted must be in the mask: if wanted were 0x6, a mask of 0x7 would give 1 and 0x4
// would give 0.
int perm::test_access(const char* path, uint32_t wanted) {
  const int volume = volume_state(path);
  if (volume <= 0) return volume == 0 ? 1 : -1;
  uint32_t mask = 0;
  if (get_permissions(path, &mask) != 1) return -1;
  return (mask & wanted) == wanted ? 1 : 0;
}

// Writes mask only when it returns 1. For a missing path it climbs one directory at a time:
// "C:\a\b" asks "C:\a", then "C:". It stops with -1 when no separator is left, or when the parent
// equals the path, as for "/", which would otherwise recurse without end.
int perm::get_permissions(const char* path, uint32_t* mask) {
  if (path == nullptr) return -1;
  SecurityDescriptor descriptor;
  const uint32_t error = read_file_security(path, &descriptor);
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) {
    // Not made yet: what the account may do there is what its directory allows.
    const std::string text = path;
    const size_t cut = text.find_last_of("\\/");
    if (cut == std::string::npos) return -1;
    const std::string parent = cut == 0 ? text.substr(0, 1) : text.substr(0, cut);
    if (parent == text) return -1;
    return get_permissions(parent.c_str(), mask);
  }
  if (error == kErrorInvalidAcl || error == kErrorInvalidSecurityDescriptor) {
    dprintf(D_ALWAYS, "perm::GetFileSecurity(%s) failed (err=%d)\n", path, static_cast<int>(error));
    return -1;
  }
  if (error != kErrorSuccess) {
    dprintf(D_ALWAYS, "perm::GetFileSecurity failed (err=%d)\n", static_cast<int>(error));
    return -1;
  }
  if (!descriptor.has_dacl) {
    dprintf(D_ALWAYS, "Perm::GetAclInformation failed with error %d\n",
            static_cast<int>(kErrorInvalidAcl));
    return -1;
  }
  // Allow and deny rights are gathered apart and combined after the loop, so the order of the
  // entries does not matter and a deny wins even over an earlier allow: allowed 0x7 with denied
  // 0x2 leaves 0x5.
  uint32_t allowed = 0;
  uint32_t denied = 0;
  for (uint32_t i = 0; i < descriptor.dacl.count(); ++i) {
    AccessEntry entry;
    if (!descriptor.dacl.get(i, &entry)) {
      dprintf(D_ALWAYS, "Perm::GetAce() failed! Error code %d\n", static_cast<int>(last_error()));
      return -1;
    }
    // An entry kept only for what is made below does not apply here.
    if (entry.flags & kInheritOnlyAce) continue;
    dprintf(D_FULLDEBUG, "Calling Perm::userInAce() for %s\\%s\n",
            text_or_null(domain_, has_domain_), text_or_null(account_, !account_.empty()));
    const int holds = userInAce(entry, account_.c_str(), has_domain_ ? domain_.c_str() : nullptr);
    // A deny entry that cannot be judged might be the account's: no answer.
    if (holds == -1 && is_deny(entry.type)) return -1;
    // An allow entry that cannot be judged is passed over like one that does not apply; at worst
    // the account is credited with too few rights.
    if (holds != 1) continue;
    // An entry may carry generic bits, while the tests compare file rights, so the mask is
    // translated before it is added.
    const uint32_t rights = map_generic_file_rights(entry.mask);
    if (is_allow(entry.type)) allowed |= rights;
    if (is_deny(entry.type)) denied |= rights;
  }
  *mask = allowed & ~denied;
  return 1;
}

// ---- trustees ----------------------------------------------------------------------

int perm::userInAce(const AccessEntry& entry, const char* account, const char* domain) {
  SidAccount trustee;
  if (!lookup_sid(entry.sid, &trustee)) {
    dprintf(D_ALWAYS, "perm::LookupAccountSid failed (err=%d)\n", static_cast<int>(last_error()));
    return -1;
  }
  dprintf(D_FULLDEBUG, "perm::UserInAce: Checking %s\\%s\n", trustee.domain.c_str(),
          trustee.name.c_str());
  if (trustee.kind == SidKind::User) {
    return domain_and_name_match(account, trustee.name.c_str(), domain, trustee.domain.c_str()) ? 1
                                                                                                : 0;
  }
  if (trustee.kind != SidKind::Group && trustee.kind != SidKind::Alias &&
      trustee.kind != SidKind::WellKnownGroup) {
    return -1;
  }
  const std::string computer = local_domain_name();
  if (computer.empty()) {
    dprintf(D_ALWAYS, "perm::GetComputerName failed: (Err: %d)", static_cast<int>(last_error()));
    return -1;
  }
  if (trustee.name == "Everyone") return 1;
  // Groups with no domain, or in the built-in, NT authority or this computer's own domain, are
  // searched on this host; those of other domains go to the global group path.
  if (!trustee.domain.empty() && trustee.domain != take(builtin_domain_name()) &&
      trustee.domain != take(nt_authority_domain_name()) && trustee.domain != computer) {
    return processGlobalGroupTrustee(account, domain, trustee.name.c_str(), trustee.domain.c_str());
  }
  return userInLocalGroup(account, domain, trustee.name.c_str());
}

// Members are taken as local names, so each gets the computer's name as its domain before
// matching: on HOST, "ann" becomes "HOST\ann". A group that cannot be listed gives -1 and not 0,
// which keeps get_permissions from passing over a deny entry for it.
int perm::userInLocalGroup(const char* account, const char* domain, const char* group) {
  dprintf(D_FULLDEBUG, "in perm::userInLocalGroup() looking at group '%s'\n", group);
  std::vector<std::string> members;
  if (!group_members(group, &members)) {
    dprintf(D_ALWAYS, "perm::NetLocalGroupGetMembers failed: ERROR_NO_SUCH_ALIAS\n");
    dprintf(D_ALWAYS,
            "perm::NetLocalGroupGetMembers failed: (total entries: %d, entries read: %d )\n", 0, 0);
    return -1;
  }
  const std::string computer = local_domain_name();
  for (const std::string& member : members) {
    std::string qualified = computer + "\\" + member;
    char* member_domain = nullptr;
    char* member_name = nullptr;
    split_domain_name(qualified.data(), &member_domain, &member_name);
    if (domain_and_name_match(account, member_name, domain, member_domain)) return 1;
  }
  return 0;
}

// In get_permissions this -1 skips an allow entry for such a group, while a deny entry for one
// leaves the whole question undecided.
int perm::processGlobalGroupTrustee(const char* account, const char* domain, const char* group,
                                    const char* group_domain) {
  (void)account;
  (void)domain;
  dprintf(D_FULLDEBUG, "in perm::processGlobalGroupTrustee() looking at group '%s\\%s'\n",
          group_domain ? group_domain : "", group ? group : "");
  // This host belongs to no domain: no controller answers for any.
  dprintf(D_ALWAYS, "perm::NetGetDCName() failed: DCNotFound (domain looked up: %s)\n",
          group_domain ? group_domain : "");
  set_last_error(kDcNotFound);
  return -1;
}

// ---- volumes -----------------------------------------------------------------------

int perm::volume_state(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    dprintf(D_ALWAYS, "perm::volume_has_acls(): NULL or zero-length input\n");
    return -1;
  }
  std::string root;
  bool current = false;
  if (!volume_root_of(path, &root, &current)) {
    dprintf(D_ALWAYS, "perm::volume_had_acls(): incomplete UNC volume path: %s\n", path);
    return -1;
  }
  // Whatever the root, the volume asked is the file system the path is on.
  bool keeps = false;
  const uint32_t error = volume_keeps_acls(path, &keeps);
  if (error != kErrorSuccess) {
    dprintf(D_ALWAYS, "perm: GetVolumeInformation on volume %s FAILED err=%d\n",
            current ? "(null)" : root.c_str(), static_cast<int>(error));
    return -1;
  }
  if (!keeps) dprintf(D_FULLDEBUG, "perm: file %s on volume with no ACLS\n", path);
  return keeps ? 1 : 0;
}

// False covers both a volume without ACLs and one that could not be asked; volume_state tells the
// two apart.
bool perm::volume_has_acls(const char* path) { return volume_state(path) == 1; }

// ---- changes -----------------------------------------------------------------------

bool perm::set_acls(const char* path) {
  const int volume = volume_state(path);
  if (volume == -1) return false;
  if (volume == 0) {
    dprintf(D_FULLDEBUG, "perm::set_acls(%s): volume has no ACLS\n", path);
    return true;
  }
  // init may have fallen back to Everyone, and the grant below would then give full rights to all
  // accounts.
  if (bound_to_world()) {
    dprintf(D_ALWAYS, "perm::set_acls(%s): do not have SID for user\n", path);
    return false;
  }
  SecurityDescriptor descriptor;
  // A link gets its own entry; what it points at is not the account's.
  uint32_t error = read_file_security(path, &descriptor, false);
  if (error != kErrorSuccess) {
    dprintf(D_FULLDEBUG, "perm::set_acls(%s): failed to get security info. err=%d\n", path,
            static_cast<int>(error));
    return false;
  }
  bool is_group = false;
  uint32_t host_id = 0;
  // Asked before anything is written, so an account without a host id leaves the file as it was;
  // the id is needed for the host grant at the end.
  if (!sid_host_id(sid_, &is_group, &host_id)) {
    dprintf(D_ALWAYS, "perm::set_acls(%s): do not have SID for user\n", path);
    return false;
  }

  // The explicit entries, and whether one already gives the account all.
  std::vector<AccessEntry> explicit_entries;
  bool present = false;
  for (uint32_t i = 0; descriptor.has_dacl && i < descriptor.dacl.count(); ++i) {
    AccessEntry entry;
    if (!descriptor.dacl.get(i, &entry)) {
      dprintf(D_ALWAYS, "perm::set_acls(%s): failed to get entries from ACL. err=%d\n", path,
              static_cast<int>(last_error()));
      return false;
    }
    // Inherited entries stay out of the new list, and because that list is written as protected,
    // the parent's entries do not flow back in: the file ends up with its explicit entries plus
    // the grant.
    if (entry.flags & kInheritedAce) continue;
    // Only an explicit plain allow entry with the generic-all bit for this very SID counts. Rights
    // held through a group, or spelled out as single file rights, still lead to a new entry.
    present = present ||
              (entry.type == kAceAccessAllowed && (entry.mask & kGenericAll) && entry.sid == sid_);
    explicit_entries.push_back(entry);
  }
  if (present) {
    dprintf(D_FULLDEBUG,
            "set_acls() found a matching ACE already in the ACL, so skipping the add\n");
  } else {
    AccessEntry grant;
    grant.type = kAceAccessAllowed;
    grant.flags = kObjectInheritAce | kContainerInheritAce;
    grant.mask = kGenericAll;
    grant.sid = sid_;
    // The room has to cover the header and every entry appended below. One object entry is enough
    // to call for the DS revision, as the plain revision does not provide for such entries.
    size_t room = kAclHeaderSize + grant.size();
    uint8_t revision = kAclRevision;
    for (const AccessEntry& entry : explicit_entries) {
      room += entry.size();
      if (entry.is_object_entry()) revision = kAclRevisionDs;
    }
    AccessList list;
    bool built = list.initialize(room, revision);
    for (const AccessEntry& entry : explicit_entries) built = built && list.append(entry);
    // The grant goes last, so explicit deny entries stay ahead of it.
    built = built && list.append(grant);
    if (!built) {
      dprintf(D_ALWAYS, "perm::set_acls(%s): failed to add new ACE (err=%d)\n", path,
              static_cast<int>(last_error()));
      return false;
    }
    descriptor.dacl = list;
    descriptor.has_dacl = true;
    descriptor.control |= kSeDaclPresent | kSeDaclProtected;
    error = write_file_security(path, descriptor);
    if (error == kErrorAccessDenied) {
      dprintf(D_FULLDEBUG,
              "SetFileSecurity() failed; adding SE_SECURITY_NAME priv and trying again.\n");
      Token* token = open_process_token();
      const bool enabled = set_token_privilege(token, kSeSecurityPrivilege, true);
      close_token(token);
      // When the privilege cannot be enabled, error still holds the access denial, and the check
      // after this block reports it and returns false.
      if (!enabled) {
        dprintf(D_ALWAYS, "perm: can't set SE_SECURITY_NAME privs to set ACLs.\n");
      } else {
        error = write_file_security(path, descriptor);
      }
    }
    if (error != kErrorSuccess) {
      dprintf(D_ALWAYS, "perm::set_acls(%s): Unable to set file ACL (err=%d).\n", path,
              static_cast<int>(error));
      return false;
    }
  }
  // The host must grant it too, or a process running as the account could
  // not use what the descriptor says it may.
  error = grant_host_access(path, is_group, host_id);
  // The descriptor is already in place here and is not rolled back on failure. A repeated call
  // that finds the entry present skips the rewrite and comes straight to this step.
  if (error != kErrorSuccess) {
    dprintf(D_ALWAYS, "perm::set_acls(%s): Unable to set file ACL (err=%d).\n", path,
            static_cast<int>(error));
    return false;
  }
  return true;
}

bool perm::assign_owner(const char* path) {
  if (path == nullptr) return false;
  if (bound_to_world()) {
    dprintf(D_ALWAYS, "perm::assign_owner(%s): do not have SID for user\n", path);
    return false;
  }
  // Where init dropped the domain, this is the bare account. The lookup below writes into sid_, so
  // the owner set is the SID the name has now and not the one found by init.
  const std::string name = has_domain_ ? domain_ + "\\" + account_ : account_;
  if (name.size() > kMostNameLength) {
    dprintf(D_ALWAYS, "Perm: domain\\account (%s\\%s) string too long!\n", domain_.c_str(),
            account_.c_str());
    return false;
  }
  SidAccount found;
  if (!lookup_account_name(name.c_str(), &sid_, &found)) {
    dprintf(D_ALWAYS, "perm: LookupAccountName(%s, size) failed (err=%d)\n", name.c_str(),
            static_cast<int>(last_error()));
    return false;
  }
  uint32_t error = set_file_owner(path, sid_);
  // One more try with the take-ownership privilege; if that cannot be enabled, error keeps the
  // denial and the call fails below.
  if (error == kErrorAccessDenied) {
    Token* token = open_process_token();
    if (set_token_privilege(token, kSeTakeOwnershipPrivilege, true)) {
      error = set_file_owner(path, sid_);
    } else {
      dprintf(D_ALWAYS, "perm: lacking Administrator privs to set owner.\n");
    }
    close_token(token);
  }
  if (error != kErrorSuccess) {
    dprintf(D_ALWAYS, "perm: SetNamedSecurityInfo(%s) failed (err=%d)\n", path,
            static_cast<int>(error));
    return false;
  }
  dprintf(D_FULLDEBUG, "perm: successfully set owner on %s to %s\n", path, name.c_str());
  return true;
}

}  // namespace quarlo
