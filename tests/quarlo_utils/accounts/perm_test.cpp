// File permissions of an account, on real files in a temporary directory
// with accounts and groups made on the test accounts' private /etc (root
// only). Whether access was really granted is asked of the host by a child
// process running as the account.
#include "quarlo_utils/accounts/perm.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/security/file_security.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_accounts.h"

namespace perm_test {
namespace {

using namespace quarlo;
using namespace quarlo_platform;
using quarlo_test::TempDir;
using quarlo_test::TestAccounts;

// Builds one access entry. Object types also get a type identifier and the flag that says it is
// present, so that the larger layout of such entries is exercised as well.
AccessEntry entry(uint8_t type, uint32_t mask, const Sid& sid, uint8_t flags = 0) {
  AccessEntry e;
  e.type = type;
  e.mask = mask;
  e.sid = sid;
  e.flags = flags;
  if (e.is_object_entry()) {
    e.object_flags = kAceObjectTypePresent;
    e.object_type.fill(0x5A);
  }
  return e;
}

// Stores a descriptor with exactly these entries on the path.
void store(const std::string& path, const std::vector<AccessEntry>& entries,
           uint16_t control = kSeDaclPresent) {
  SecurityDescriptor descriptor;
  descriptor.control = control;
  descriptor.owner = Sid::local_system();
  descriptor.has_dacl = true;
  // The list is created at its exact size, the header plus every entry, so the sum has to be
  // complete before initialize(). A single object entry raises the revision of the whole list.
  size_t room = kAclHeaderSize;
  uint8_t revision = kAclRevision;
  for (const AccessEntry& e : entries) {
    room += e.size();
    if (e.is_object_entry()) revision = kAclRevisionDs;
  }
  ASSERT_TRUE(descriptor.dacl.initialize(room, revision));
  for (const AccessEntry& e : entries) ASSERT_TRUE(descriptor.dacl.append(e));
  ASSERT_EQ(write_file_security(path.c_str(), descriptor), 0u);
}

// Reads the entries back in stored order, calling get() with rising indexes until it fails. The
// control flags are handed out only when asked for.
std::vector<AccessEntry> stored_entries(const std::string& path, uint16_t* control = nullptr) {
  SecurityDescriptor descriptor;
  EXPECT_EQ(read_file_security(path.c_str(), &descriptor), 0u);
  if (control) *control = descriptor.control;
  std::vector<AccessEntry> entries;
  AccessEntry e;
  for (uint32_t i = 0; descriptor.dacl.get(i, &e); ++i) entries.push_back(e);
  return entries;
}

// Sets up two accounts for comparison: quarlopa, a member of quarlopg, and quarlopb, which is not.
// The tests expect a right for one and its absence for the other.
class Perm : public quarlo_test::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // A skip or fatal failure in the base SetUp() only returns from that function, so it has to be
    // checked here before any account is made.
    if (IsSkipped() || HasFatalFailure()) return;
    // Made once per process (ctest runs each test in its own).
    UserAccount made;
    if (!user_by_name("quarlopa", &made)) {
      ASSERT_TRUE(TestAccounts::add_group("quarlopg"));
      ASSERT_TRUE(TestAccounts::add_user("quarlopa"));
      ASSERT_TRUE(TestAccounts::add_to_group("quarlopa", "quarlopg"));
      ASSERT_TRUE(TestAccounts::add_user("quarlopb"));
    }
    // Looked up again whether or not the accounts were just made, so the ids are filled in on both
    // paths.
    ASSERT_TRUE(user_by_name("quarlopa", &made));
    member_uid = made.uid;
    ASSERT_TRUE(user_by_name("quarlopb", &made));
    other_uid = made.uid;
    ASSERT_TRUE(group_by_name("quarlopg", &group_gid));
    // The accounts must reach the files: the directory is searchable.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    bool keeps = false;
    // The return value says whether the question could be answered, and keeps holds the answer. A
    // volume that cannot hold the lists skips the test instead of failing it.
    ASSERT_EQ(volume_keeps_acls(dir.path().c_str(), &keeps), 0u);
    if (!keeps) GTEST_SKIP() << dir.path() << " is on a file system without trusted attributes";
  }

  // A root-owned file with the given mode.
  std::string root_file(const std::string& name, mode_t mode, const std::string& text = "x") {
    const std::string path = dir / name;
    quarlo_test::write_file(path, text);
    // An explicit chmod() gives exactly this mode, since the umask applies only when a file is
    // created.
    chmod(path.c_str(), mode);
    return path;
  }

  // Runs body in a child acting as the host user (its groups too); the
  // child's exit status, 0 when body answered true.
  static int as_user(const char* name, const std::function<bool()>& body) {
    // Results: 0 when body answered true, 1 when false, 2 when the identity could not be changed,
    // 128 when the child did not exit normally, -1 for an unknown name.
    UserAccount user;
    if (!user_by_name(name, &user)) return -1;
    const pid_t child = fork();
    if (child == 0) {
      // The order matters: groups and gid are changed while the process is still root, because
      // after setuid() it would no longer be allowed to. Keeping root's groups would falsify the
      // answer.
      if (initgroups(name, user.gid) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
        _exit(2);
      }
      // Leaves without running destructors, so the child does not remove the directory that the
      // parent is still using.
      _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

  // Tries real I/O as well as the open. The file needs at least one byte, or the read returns 0
  // and the answer is false; its first byte becomes "y".
  static bool read_and_write(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return false;
    char c;
    const bool ok = read(fd, &c, 1) == 1 && pwrite(fd, "y", 1, 0) == 1;
    close(fd);
    return ok;
  }

  TempDir dir;
  uint32_t member_uid = 0, other_uid = 0, group_gid = 0;
};

TEST_F(Perm, AccessTableCountsGroupsDeniesAndObjectEntries) {
  // Makes an account and deletes it again to get a uid that was valid but now belongs to nobody.
  uint32_t gone_uid = 0;
  ASSERT_TRUE(TestAccounts::add_user("quarlopx", &gone_uid));
  ASSERT_TRUE(TestAccounts::remove_user("quarlopx"));
  const Sid group = Sid::for_gid(group_gid);
  const Sid member = Sid::for_uid(member_uid);
  const Sid gone = Sid::for_uid(gone_uid);
  constexpr uint32_t kDenyWrite = 0x116;  // the write rights without the shared ones
  // Kept in a variable because the cases hold only its c_str() pointer, which has to stay valid
  // until the loop is done.
  const std::string domain = local_domain_name();

  // The three expected answers use 1 for granted, 0 for not granted and -1 for no answer.
  struct Case {
    const char* what;
    std::vector<AccessEntry> entries;
    const char* account;
    const char* domain;
    int read, write, execute;
  };
  // Group entries count for members: quarlopa reads through quarlopg, and the deny for the same
  // group leaves write at 0. In the object case the read bits are taken out of the denied mask,
  // because execute shares bits with read and the deny would otherwise spoil read too. An unknown
  // account in a deny entry makes the result undecidable, so all three answers are -1, while in an
  // allow entry it grants nobody here anything and can be passed over.
  const std::vector<Case> cases = {
      {"member of G: allowed read, denied write",
       {entry(kAceAccessAllowed, kFileGenericRead, group),
        entry(kAceAccessDenied, kDenyWrite, group)},
       "quarlopa",
       nullptr,
       1,
       0,
       0},
      {"member named with the local domain",
       {entry(kAceAccessAllowed, kFileGenericRead, group),
        entry(kAceAccessDenied, kDenyWrite, group)},
       "quarlopa",
       domain.c_str(),
       1,
       0,
       0},
      {"not a member",
       {entry(kAceAccessAllowed, kFileGenericRead, group)},
       "quarlopb",
       nullptr,
       0,
       0,
       0},
      {"Everyone allowed all (generic)",
       {entry(kAceAccessAllowed, kGenericAll, Sid::everyone())},
       "quarlopb",
       nullptr,
       1,
       1,
       1},
      {"object entries count",
       {entry(kAceAccessAllowedObject, kFileGenericRead | kFileGenericExecute, member),
        entry(kAceAccessDeniedObject, kFileGenericExecute & ~kFileGenericRead, group)},
       "quarlopa",
       nullptr,
       1,
       0,
       0},
      {"inherit-only entries do not apply here",
       {entry(kAceAccessAllowed, kFileAllAccess, member, kInheritOnlyAce | kObjectInheritAce)},
       "quarlopa",
       nullptr,
       0,
       0,
       0},
      {"a deleted account's deny entry: no answer",
       {entry(kAceAccessAllowed, kFileAllAccess, Sid::everyone()),
        entry(kAceAccessDenied, kDenyWrite, gone)},
       "quarlopb",
       nullptr,
       -1,
       -1,
       -1},
      {"a deleted account's allow entry is skipped",
       {entry(kAceAccessAllowed, kFileAllAccess, gone),
        entry(kAceAccessAllowed, kFileGenericRead, member)},
       "quarlopa",
       nullptr,
       1,
       0,
       0},
  };
  // Root's file with mode 0600 gives neither account anything, so each 1 in the table has to come
  // from the stored descriptor. Every store() replaces the list of the case before.
  const std::string file = root_file("table", 0600);
  for (const Case& c : cases) {
    store(file, c.entries);
    perm p;
    ASSERT_TRUE(p.init(c.account, c.domain));
    EXPECT_EQ(p.read_access(file.c_str()), c.read) << c.what;
    EXPECT_EQ(p.write_access(file.c_str()), c.write) << c.what;
    EXPECT_EQ(p.execute_access(file.c_str()), c.execute) << c.what;
  }
}

TEST_F(Perm, FilesWithoutADescriptorAnswerFromTheirModeAndList) {
  const std::string file = root_file("plain", 0640);
  // Makes quarlopg the file's group, so the middle digit of 0640 applies to quarlopa: 4 is read
  // without write. quarlopb falls under the last digit, 0.
  ASSERT_EQ(chown(file.c_str(), 0, group_gid), 0);
  perm member, other;
  ASSERT_TRUE(member.init("quarlopa", nullptr));
  ASSERT_TRUE(other.init("quarlopb", nullptr));
  EXPECT_EQ(member.read_access(file.c_str()), 1);
  EXPECT_EQ(member.write_access(file.c_str()), 0);
  EXPECT_EQ(other.read_access(file.c_str()), 0);
}

TEST_F(Perm, MissingPathsAreJudgedByTheirDirectory) {
  const std::string sandbox = dir / "sandbox";
  ASSERT_EQ(mkdir(sandbox.c_str(), 0700), 0);
  store(sandbox, {entry(kAceAccessAllowed, kFileAllAccess, Sid::for_uid(member_uid))});
  perm member, other;
  ASSERT_TRUE(member.init("quarlopa", nullptr));
  ASSERT_TRUE(other.init("quarlopb", nullptr));
  // Neither "not" nor "yet" exists, so the search has to climb more than one level, to sandbox,
  // whose list names only quarlopa.
  const std::string missing = sandbox + "/not/yet";
  EXPECT_EQ(member.write_access(missing.c_str()), 1);
  EXPECT_EQ(other.write_access(missing.c_str()), 0);
  // Without a separator there is no directory part to fall back on, so the result is no answer
  // rather than a refusal.
  EXPECT_EQ(member.read_access("no-such-name-without-a-separator"), -1);
  // A descriptor that does not parse is no answer, not an open door.
  const std::string garbage = root_file("garbage", 0644);
  // The length 9 is given because the value contains a zero byte: 2 bytes plus the 7 letters. Mode
  // 0644 would allow reading, so falling back to the mode would give 1 instead of -1.
  ASSERT_EQ(setxattr(garbage.c_str(), kSecurityAttributeName, "\x01\x00garbage", 9, 0), 0);
  EXPECT_EQ(member.read_access(garbage.c_str()), -1);
}

TEST_F(Perm, AVolumeWithoutListsGrantsEverythingAndIsLeftAlone) {
  const std::string mount_point = dir / "ram";
  ASSERT_EQ(mkdir(mount_point.c_str(), 0755), 0);
  // ramfs serves as the file system that cannot hold access lists. Mounting it needs root.
  ASSERT_EQ(mount("quarlo-ramfs", mount_point.c_str(), "ramfs", 0, nullptr), 0) << errno;
  const std::string file = mount_point + "/closed";
  quarlo_test::write_file(file, "x");
  chmod(file.c_str(), 0000);
  perm p;
  ASSERT_TRUE(p.init("quarlopb", nullptr));
  EXPECT_FALSE(p.volume_has_acls(file.c_str()));
  EXPECT_EQ(p.read_access(file.c_str()), 1);
  EXPECT_EQ(p.write_access(file.c_str()), 1);
  EXPECT_EQ(p.execute_access(file.c_str()), 1);
  // Reports success although there is nothing to set. The mode checked below is still 0000, so no
  // permission bits were changed in its place.
  EXPECT_TRUE(p.set_acls(file.c_str()));
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0u);
  // The host still refuses, since 1 means body answered false. On such a volume the three answers
  // describe the missing lists and not what the mode lets the account do.
  EXPECT_EQ(as_user("quarlopb", [&] { return read_and_write(file); }), 1);
  // Detaches the mount so that the temporary directory below it can be removed.
  umount2(mount_point.c_str(), MNT_DETACH);
}

TEST_F(Perm, SetAclsGrantsOnceInTheDescriptorAndOnTheHost) {
  const std::string file = root_file("secret", 0600);
  EXPECT_EQ(as_user("quarlopa", [&] { return read_and_write(file); }), 1);  // the mode denies

  perm p;
  ASSERT_TRUE(p.init("quarlopa", nullptr));
  EXPECT_TRUE(p.set_acls(file.c_str()));
  // The second call has to recognise the existing grant. Both the descriptor and the host's list
  // are then checked for exactly one entry.
  EXPECT_TRUE(p.set_acls(file.c_str()));
  int granted = 0;
  for (const AccessEntry& e : stored_entries(file)) {
    granted += e.sid == Sid::for_uid(member_uid);
  }
  EXPECT_EQ(granted, 1);
  // -n prints numeric ids, which the search text below relies on, and -p keeps the leading slash
  // of the path.
  const quarlo_test::RunResult listing = quarlo_test::run_program({"getfacl", "-n", "-p", file});
  ASSERT_EQ(listing.exit_status, 0) << listing.err;
  const std::string wanted = "user:" + std::to_string(member_uid) + ":rwx";
  size_t seen = 0;
  // Counts every occurrence, starting each search one character after the last hit, so a doubled
  // grant gives 2 and not just "found".
  for (size_t at = listing.out.find(wanted); at != std::string::npos;
       at = listing.out.find(wanted, at + 1)) {
    ++seen;
  }
  EXPECT_EQ(seen, 1u) << listing.out;

  // The same attempt that was refused before the grant now works for quarlopa, while quarlopb
  // stays shut out. This asks the host itself, apart from what perm reports.
  EXPECT_EQ(as_user("quarlopa", [&] { return read_and_write(file); }), 0);
  EXPECT_EQ(as_user("quarlopb", [&] { return read_and_write(file); }), 1);
  EXPECT_EQ(p.read_access(file.c_str()), 1);
  EXPECT_EQ(p.write_access(file.c_str()), 1);
  EXPECT_EQ(p.execute_access(file.c_str()), 1);
}

TEST_F(Perm, SetAclsOnADirectoryReachesWhatIsMadeBelowIt) {
  const std::string sandbox = dir / "sandbox";
  ASSERT_EQ(mkdir(sandbox.c_str(), 0700), 0);
  perm p;
  ASSERT_TRUE(p.init("quarlopa", nullptr));
  ASSERT_TRUE(p.set_acls(sandbox.c_str()));
  const std::string later = sandbox + "/made-later";
  // Created by root after the grant, without another set_acls(). quarlopa can use it only if the
  // directory passes its entry on to new files.
  const int fd = open(later.c_str(), O_CREAT | O_WRONLY, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  close(fd);
  EXPECT_EQ(as_user("quarlopa", [&] { return read_and_write(later); }), 0);
  EXPECT_EQ(as_user("quarlopb", [&] { return read_and_write(later); }), 1);
}

TEST_F(Perm, SetAclsProtectsThePathFromInheritedEntries) {
  const std::string file = root_file("inheriting", 0600);
  // One entry is marked as inherited and one is explicit. Only the inherited one may disappear
  // when the path is protected.
  store(file, {entry(kAceAccessAllowed, kFileAllAccess, Sid::for_uid(other_uid), kInheritedAce),
               entry(kAceAccessAllowed, kFileGenericRead, Sid::local_system())});
  perm other;
  ASSERT_TRUE(other.init("quarlopb", nullptr));
  // Shows that the inherited entry really gives quarlopb access first, so the 0 at the end proves
  // a loss and not that it never had any.
  EXPECT_EQ(other.read_access(file.c_str()), 1);

  perm p;
  ASSERT_TRUE(p.init("quarlopa", nullptr));
  ASSERT_TRUE(p.set_acls(file.c_str()));
  uint16_t control = 0;
  const std::vector<AccessEntry> entries = stored_entries(file, &control);
  // Protected means that entries from the parent no longer flow in. Two entries remain: the
  // explicit one first, then the new grant, which carries both inheritance flags even though the
  // path is a file.
  EXPECT_TRUE(control & kSeDaclProtected);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].sid, Sid::local_system());  // explicit entries stay, in order
  EXPECT_EQ(entries[1].sid, Sid::for_uid(member_uid));
  EXPECT_EQ(entries[1].flags, kObjectInheritAce | kContainerInheritAce);
  EXPECT_EQ(entries[1].mask, kGenericAll);
  EXPECT_EQ(other.read_access(file.c_str()), 0);
}

TEST_F(Perm, OwnersAndUnknownAccounts) {
  const std::string file = root_file("owned", 0644);
  perm p;
  ASSERT_TRUE(p.init("quarlopa", nullptr));
  // Changes the owner and nothing else: the uid becomes quarlopa's while the gid stays 0.
  ASSERT_TRUE(p.assign_owner(file.c_str()));
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, member_uid);
  EXPECT_EQ(status.st_gid, 0u);  // the group stays

  // A domain this host does not know: the account is looked up alone.
  quarlo_test::LogCapture log;
  perm elsewhere;
  // An unknown domain does not make init() fail. The log line names the local domain instead, and
  // assign_owner() then works as usual.
  ASSERT_TRUE(elsewhere.init("quarlopa", "OTHERDOM"));
  EXPECT_TRUE(log.has_line_containing("perm::init: Using Account Name quarlopa (in domain " +
                                      local_domain_name() + ")"));
  EXPECT_TRUE(elsewhere.assign_owner(file.c_str()));

  // Nobody knows this account: it stands for everyone, and is given nothing.
  const std::string other = root_file("others", 0644);
  perm stranger;
  // init() succeeds even for an unknown name and falls back to Everyone. That is enough to answer
  // questions, but the calls that change a file must refuse, or they would open it to all
  // accounts.
  ASSERT_TRUE(stranger.init("quarlo-nobody-knows", nullptr));
  EXPECT_TRUE(log.has_line_containing("failed (err=1332), using Everyone"));
  // Everyone is judged by the last digit of 0644, where 4 gives read and not write.
  EXPECT_EQ(stranger.read_access(other.c_str()), 1);
  EXPECT_EQ(stranger.write_access(other.c_str()), 0);
  EXPECT_FALSE(stranger.set_acls(other.c_str()));
  EXPECT_TRUE(log.has_line_containing("perm::set_acls(" + other + "): do not have SID for user"));
  EXPECT_FALSE(stranger.assign_owner(other.c_str()));
  ASSERT_EQ(stat(other.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  // The refused calls must not leave a descriptor behind. ENODATA says the attribute does not
  // exist, as opposed to some other read error.
  EXPECT_EQ(getxattr(other.c_str(), kSecurityAttributeName, nullptr, 0), -1);
  EXPECT_EQ(errno, ENODATA);
}

TEST_F(Perm, PrivilegesCanBeEnabledByTheSuperuserOnly) {
  Token* token = open_process_token();
  EXPECT_TRUE(set_token_privilege(token, kSeSecurityPrivilege, true));
  {
    // The inner block limits the capture to the one call that should log an unknown privilege
    // name.
    quarlo_test::LogCapture log;
    EXPECT_FALSE(set_token_privilege(token, "SeMadeUpPrivilege", true));
    EXPECT_TRUE(log.has_line_containing("LookupPrivilegeValue error: 1313"));
  }
  close_token(token);
  // A second token shows the privilege enabled through the first, so the state belongs to the
  // process and outlives close_token(). A privilege that was not asked for stays off.
  Token* later = open_process_token();
  EXPECT_TRUE(token_privilege_enabled(*later, kSeSecurityPrivilege));
  EXPECT_FALSE(token_privilege_enabled(*later, kSeTakeOwnershipPrivilege));
  close_token(later);

  // Runs in a child without root's rights and expects 0, meaning body answered true because the
  // request was refused.
  EXPECT_EQ(as_user("quarlopb",
                    [] {
                      Token* own = open_process_token();
                      const bool enabled =
                          set_token_privilege(own, kSeTakeOwnershipPrivilege, true);
                      // The error is read before close_token(), so that no later call can replace
                      // it.
                      const bool refused = !enabled && last_error() == kErrorNotAllAssigned;
                      close_token(own);
                      return refused;
                    }),
            0);
}

TEST_F(Perm, DomainGroupsHaveNoControllerToAsk) {
  perm p;
  ASSERT_TRUE(p.init("quarlopa", nullptr));
  // With no controller to ask, the result is -1 and an error code, not 0: "could not find out"
  // must not pass for "not a member".
  EXPECT_EQ(p.processGlobalGroupTrustee("quarlopa", nullptr, "Domain Users", "CORP"), -1);
  EXPECT_EQ(last_error(), 2453u);
  // Local groups can be answered: 1 for a member, 0 for an account outside the group, and -1 when
  // the group itself does not exist.
  EXPECT_EQ(p.userInLocalGroup("quarlopa", nullptr, "quarlopg"), 1);
  EXPECT_EQ(p.userInLocalGroup("quarlopb", nullptr, "quarlopg"), 0);
  EXPECT_EQ(p.userInLocalGroup("quarlopa", nullptr, "quarlo-no-such-group"), -1);
}

// Only parses path text, so it needs neither root nor the test accounts and uses a plain TEST.
TEST(PermVolumeRoot, DrivesAndNetworkPaths) {
  struct Case {
    const char* path;
    bool parsed;
    bool current;
    const char* root;
  } cases[] = {
      {"C:\\x", true, false, "C:\\"},
      {"\\\\srv\\share\\x", true, false, "\\\\srv\\share\\"},
      {"\\\\srv\\share", true, false, "\\\\srv\\share\\"},
      {"\\\\srv", false, false, ""},
      {"/tmp/x", true, true, ""},
  };
  for (const Case& c : cases) {
    std::string root;
    bool current = false;
    EXPECT_EQ(volume_root_of(c.path, &root, &current), c.parsed) << c.path;
    // After a failed parse the two outputs are not compared, since only the return value counts
    // then.
    if (!c.parsed) continue;
    EXPECT_EQ(current, c.current) << c.path;
    EXPECT_EQ(root, c.root) << c.path;
  }
  quarlo_test::LogCapture log;
  perm p;
  // A path whose volume cannot be determined gives no answer, and the log names the incomplete
  // path. An empty path is likewise refused by set_acls().
  EXPECT_EQ(p.read_access("\\\\srv"), -1);
  EXPECT_TRUE(log.has_line_containing("incomplete UNC volume path: \\\\srv"));
  EXPECT_FALSE(p.set_acls(""));
}

}  // namespace
}  // namespace perm_test
