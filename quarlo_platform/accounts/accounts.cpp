/*
 * Changes to the store run in the same order: the superuser check, a StoreLock held for the whole
 * change, then a read and a rewrite of one small text file. Account records pass through
 * parse_record and format_record, and change_record wraps that round trip for the setters. Where
 * the host's own databases must change, a system tool is run and its exit status is turned into a
 * result code. logon_account joins the two sides: a stored record decides if there is one, and the
 * shadow entry is consulted only when the record is absent. Results leave through fail or succeed,
 * which keep the thread's last error in step with the returned code.
 */
#include "quarlo_platform/accounts/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <shadow.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "quarlo_platform/accounts/private_store.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/locks.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/processes.h"

namespace quarlo_platform {

namespace {

constexpr const char* kStoreName = "accounts";
constexpr const char* kUserAdd = "/usr/sbin/useradd";
constexpr const char* kUserDel = "/usr/sbin/userdel";
constexpr const char* kGroupPasswd = "/usr/bin/gpasswd";
constexpr const char* kNoLogin = "/usr/sbin/nologin";
constexpr size_t kDefaultPage = 16;

// Atomic because the test hook may set it while other threads are creating accounts or changing
// passwords.
std::atomic<bool> policy_refuses{false};

// Returns its argument so that a caller can set the last error and leave in one statement. Cleanup
// that might disturb the last error belongs before this call.
uint32_t fail(uint32_t code) {
  set_last_error(code);
  return code;
}

// Clears the last error as well, so a code left by an earlier failure is not mistaken for this
// call's result.
uint32_t succeed() {
  set_last_error(kErrorSuccess);
  return kAccountsOk;
}

// Both ids must be 0: a process that has only its effective or only its real uid at 0 is refused.
bool superuser() { return process_real_uid() == 0 && geteuid() == 0; }

// A name that can be a record's file name and a host login.
bool usable_name(const char* name) {
  // A leading '-' would be read as an option by useradd, userdel or gpasswd, and ruling out a
  // leading '.' also rules out "." and "..".
  if (!name || !*name || name[0] == '-' || name[0] == '.' || strlen(name) > 255) return false;
  // '/' would move the record out of the store directory, and ':' separates the fields of a passwd
  // line. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
  // negative, compare below 0x20 and be refused.
  for (const char* p = name; *p; ++p) {
    if (*p == '/' || static_cast<unsigned char>(*p) < 0x20 || *p == ':' || *p == 0x7f) return false;
  }
  return true;
}

// The account details are optional; callers that only ask whether the user exists leave them out
// and a local scratch takes them.
bool host_user(const char* name, UserAccount* account = nullptr) {
  UserAccount scratch;
  return user_by_name(name, account ? account : &scratch);
}

bool store_path(std::string* directory) { return private_store_directory(kStoreName, directory); }

// The name goes into the path unchanged, so callers must have passed it through usable_name first.
bool record_path(const char* name, std::string* path) {
  std::string directory;
  if (!store_path(&directory)) return false;
  *path = directory + "/user." + name;
  return true;
}

// Serialises changes of the store across threads and processes.
class StoreLock {
 public:
  // The constructor reports no error itself. If the directory, the open or the lock fails, fd_
  // stays or becomes -1, so a caller must test held() before touching the store. The wait for
  // another holder has no time limit here.
  StoreLock() {
    std::string directory;
    if (!store_path(&directory)) return;
    // O_CLOEXEC keeps the descriptor out of the account tools that are run while the lock is held;
    // O_NOFOLLOW makes the open fail if the lock file's name is a symbolic link.
    fd_ = open((directory + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0 && lock_whole_file(fd_, FileLockRequest::Wait, FileLockAccess::Write) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~StoreLock() {
    if (fd_ < 0) return;
    lock_whole_file(fd_, FileLockRequest::Unlock, FileLockAccess::Write);
    close(fd_);
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Writes one "field value" line per item, in the form parse_record reads back. Flags are decimal:
// 0x10040 with logon types 2 and 3 gives "flags 65600" and "logon 2 3".
std::string format_record(const AccountRecord& record) {
  std::string text =
      "hash " + record.password_hash + "\nflags " + std::to_string(record.flags) + "\ncomment ";
  // A line break kept in the comment would start a new line that parse_record could take for a
  // field, for instance a second "hash" that replaces the first.
  for (char c : record.comment) text += (c == '\n' || c == '\r') ? ' ' : c;
  text += "\nlogon";
  for (int type : record.logon_types) {
    text += ' ';
    text += std::to_string(type);
  }
  text += "\n";
  return text;
}

// Fills a local record and copies it out only at the end, so a malformed text leaves the caller's
// record untouched. A hash line is required; other missing fields keep their defaults, unknown
// fields are skipped, and a repeated hash, flags or comment line replaces the earlier one.
bool parse_record(const std::string& text, AccountRecord* record) {
  AccountRecord parsed;
  parsed.logon_types.clear();
  bool have_hash = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // Only the first blank separates field from value, so blanks inside a comment survive. A line
    // without a blank, such as "logon" when no types are granted, is all field with an empty
    // value.
    const size_t blank = line.find(' ');
    const std::string field = line.substr(0, blank);
    const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (field == "hash") {
      parsed.password_hash = value;
      have_hash = true;
    } else if (field == "flags") {
      char* rest = nullptr;
      parsed.flags = static_cast<uint32_t>(strtoul(value.c_str(), &rest, 10));
      if (value.empty() || *rest) return false;
    } else if (field == "comment") {
      parsed.comment = value;
    } else if (field == "logon") {
      // strtol skips the blank before each number. For "2 3" it reads 2 and stops at " 3", then
      // reads 3 and reaches the end. Text with no number left, even a single trailing blank,
      // consumes nothing and rejects the record.
      for (const char* p = value.c_str(); *p;) {
        char* rest = nullptr;
        const long type = strtol(p, &rest, 10);
        if (rest == p) return false;
        parsed.logon_types.push_back(static_cast<int>(type));
        p = rest;
      }
    }
  }
  if (!have_hash) return false;
  *record = parsed;
  return true;
}

// 0, ENOENT for no record, another errno when the record is unusable.
int read_record(const char* name, AccountRecord* record) {
  std::string path;
  // 0 would mean the record was read, so a path failure that left errno at 0 is reported as
  // EACCES.
  if (!record_path(name, &path)) return errno ? errno : EACCES;
  std::string text;
  const int error = read_private_file(path, &text);
  if (error) return error;
  const bool ok = parse_record(text, record);
  // The raw text contains the password hash, so it is wiped whether or not parsing succeeded.
  wipe_text(&text);
  return ok ? 0 : EINVAL;
}

int write_record(const char* name, const AccountRecord& record) {
  std::string path;
  if (!record_path(name, &path)) return errno ? errno : EACCES;
  std::string text = format_record(record);
  const int error = replace_private_file(path, text);
  wipe_text(&text);
  return error;
}

// The crypt(3) hash of a password with a fresh salt; empty on failure.
std::string hash_password(const char* password) {
  unsigned char random[16];
  // Without fresh random bytes there is no salt, and the function gives up rather than hash with a
  // predictable one.
  if (RAND_bytes(random, sizeof random) != 1) return "";
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$6$", 0, reinterpret_cast<const char*>(random), sizeof random, salt,
                        sizeof salt)) {
    return "";
  }
  // crypt_data is tens of kilobytes in common libraries, so it lives on the heap. It holds working
  // state derived from the password, hence the cleanse below; the result must be copied first
  // because hashed can point into it.
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password, salt, data.get());
  // crypt_r may report failure as a string starting with '*' instead of null. Both become the
  // empty string, which callers test for.
  std::string result = (hashed && hashed[0] != '*') ? hashed : "";
  OPENSSL_cleanse(data.get(), sizeof *data);
  return result;
}

// Hashes the candidate with the stored hash as the setting, which carries method and salt, and
// compares the outcomes. An empty hash or one starting with '!' or '*' matches no password, so a
// locked or passwordless entry cannot log on here.
bool password_matches(const char* password, const std::string& hash) {
  if (hash.empty() || hash[0] == '!' || hash[0] == '*') return false;
  auto data = std::make_unique<crypt_data>();
  const char* hashed = crypt_r(password, hash.c_str(), data.get());
  // The lengths must agree before CRYPTO_memcmp reads hash.size() bytes of both; that comparison
  // takes the same time wherever the first difference lies.
  const bool same = hashed && hashed[0] != '*' && strlen(hashed) == hash.size() &&
                    CRYPTO_memcmp(hashed, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof *data);
  return same;
}

// The list becomes a null-terminated argument vector, so each string reaches the program as one
// argument with no shell to split or expand it.
int run(std::initializer_list<const char*> arguments) {
  std::vector<const char*> argv(arguments);
  argv.push_back(nullptr);
  return run_program_and_wait(argv.data());
}

// Looks only at the group's member list; a user who has the group merely as primary group is not
// listed there and counts as no member. *found_group is false when the lookup yields no entry,
// which callers must test before using the result.
bool group_has_member(const char* group, const char* user, bool* found_group) {
  struct group entry {};
  struct group* result = nullptr;
  std::vector<char> buffer(16384);
  // ERANGE means the entry did not fit, so the buffer doubles, 16384 to 32768 and so on, until it
  // does.
  while (getgrnam_r(group, &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  *found_group = result != nullptr;
  if (!result) return false;
  for (char** member = entry.gr_mem; member && *member; ++member) {
    if (strcmp(*member, user) == 0) return true;
  }
  return false;
}

// The record of an existing host account, from defaults when it has none.
uint32_t editable_record(const char* name, AccountRecord* record) {
  if (!superuser()) return kAccountsAccessDenied;
  if (!usable_name(name) || !host_user(name)) return kAccountsUserNotFound;
  const int error = read_record(name, record);
  if (error == ENOENT) {
    *record = AccountRecord{};
    // "!" matches no password. Once such a record is written, logon_account uses it instead of the
    // shadow entry, so logons fail until account_set_password stores a real hash.
    record->password_hash = "!";
    record->logon_types = {kLogonInteractive, kLogonNetwork, kLogonBatch, kLogonService};
    return kAccountsOk;
  }
  return error ? kAccountsInternalError : kAccountsOk;
}

// The lock spans both read and write, so two concurrent changes of different fields cannot undo
// each other. The callable edits the record in place and returns a result code; anything but
// kAccountsOk leaves the stored record as it was. The hash is wiped before the last error is set.
template <typename Change>
uint32_t change_record(const char* name, Change change) {
  StoreLock lock;
  if (!superuser()) return fail(kAccountsAccessDenied);
  if (!lock.held()) return fail(kAccountsInternalError);
  AccountRecord record;
  uint32_t result = editable_record(name, &record);
  if (result == kAccountsOk) result = change(record);
  if (result == kAccountsOk && write_record(name, record) != 0) result = kAccountsInternalError;
  wipe_text(&record.password_hash);
  return result == kAccountsOk ? succeed() : fail(result);
}

// The rights file: one "<identifier> <right>" line per grant.
bool rights_path(std::string* path) {
  std::string directory;
  if (!store_path(&directory)) return false;
  *path = directory + "/rights";
  return true;
}

}  // namespace

uint32_t account_create(const char* name, const char* password, const char* comment,
                        uint32_t flags) {
  if (!superuser()) return fail(kAccountsAccessDenied);
  if (!usable_name(name) || !password) return fail(kAccountsInvalidParameter);
  if (host_user(name)) return fail(kAccountsUserExists);
  if (policy_refuses) return fail(kAccountsPasswordRefused);
  AccountRecord record;
  // Hashing is deliberately slow work, and here it is finished before the lock is taken, so other
  // store users do not wait for it.
  record.password_hash = hash_password(password);
  record.flags = flags;
  record.comment = comment ? comment : "";
  record.logon_types = {kLogonInteractive, kLogonNetwork, kLogonBatch, kLogonService};
  if (record.password_hash.empty()) return fail(kAccountsInternalError);
  StoreLock lock;
  if (!lock.held()) return fail(kAccountsInternalError);
  const std::string host_comment = record.comment;
  const int status = run({kUserAdd, "-M", "-s", kNoLogin, "-c", host_comment.c_str(), name});
  // useradd exits with 9 when the name is already in use, which covers an account that appeared
  // after the host_user check, and with 3 for an invalid option argument such as a comment it
  // refuses.
  if (status == 9) return fail(kAccountsUserExists);
  if (status == 3) return fail(kAccountsInvalidParameter);
  if (status != 0) return fail(kAccountsInternalError);
  if (write_record(name, record) != 0) {
    // Takes back the host account just added, so that a failed creation does not leave an account
    // without its record.
    run({kUserDel, name});
    return fail(kAccountsInternalError);
  }
  wipe_text(&record.password_hash);
  return succeed();
}

uint32_t account_delete(const char* name) {
  if (!superuser()) return fail(kAccountsAccessDenied);
  if (!usable_name(name)) return fail(kAccountsUserNotFound);
  StoreLock lock;
  if (!lock.held()) return fail(kAccountsInternalError);
  std::string path;
  // The path is worked out before userdel runs, so a store failure is reported while the host
  // account still exists.
  if (!record_path(name, &path)) return fail(kAccountsInternalError);
  if (!host_user(name)) {
    // If the record stayed, a later host account of the same name would be checked against the old
    // password hash.
    unlink(path.c_str());  // a record left without its account
    return fail(kAccountsUserNotFound);
  }
  const int status = run({kUserDel, name});
  if (status == 6) return fail(kAccountsUserNotFound);
  if (status != 0) return fail(kAccountsInternalError);
  // ENOENT is no failure: a host account that was not created here may never have had a record.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail(kAccountsInternalError);
  return succeed();
}

uint32_t account_set_flags(const char* name, uint32_t flags) {
  return change_record(name, [&](AccountRecord& record) {
    record.flags = flags;
    return kAccountsOk;
  });
}

uint32_t account_set_password(const char* name, const char* password) {
  if (!password) return fail(kAccountsInvalidParameter);
  return change_record(name, [&](AccountRecord& record) {
    // Tested inside the change, so a missing privilege or an unknown user is reported ahead of a
    // refused password.
    if (policy_refuses) return kAccountsPasswordRefused;
    std::string hash = hash_password(password);
    if (hash.empty()) return kAccountsInternalError;
    // After the swap the local string holds the old hash, which is what the next line wipes;
    // change_record wipes the new one after writing it.
    record.password_hash.swap(hash);
    wipe_text(&hash);
    return kAccountsOk;
  });
}

uint32_t account_set_logon_types(const char* name, const std::vector<int>& types) {
  return change_record(name, [&](AccountRecord& record) {
    record.logon_types = types;
    return kAccountsOk;
  });
}

uint32_t account_get_record(const char* name, AccountRecord* record) {
  if (!superuser()) return fail(kAccountsAccessDenied);
  if (!usable_name(name) || !host_user(name)) return fail(kAccountsUserNotFound);
  const int error = read_record(name, record);
  if (error == ENOENT) return fail(kErrorFileNotFound);
  return error ? fail(kAccountsInternalError) : succeed();
}

uint32_t account_enumerate(uint32_t* resume, size_t page_size, std::vector<std::string>* names) {
  // getpwent keeps one position for the whole process, so two enumerations running at once would
  // take entries from each other.
  static std::mutex database;
  std::lock_guard<std::mutex> hold(database);
  if (page_size == 0) page_size = kDefaultPage;
  names->clear();
  setpwent();
  uint32_t index = 0;
  bool more = false;
  errno = 0;
  while (struct passwd* entry = getpwent()) {
    if (index++ < *resume) continue;
    // Tested only when a further entry has been read, so a full last page is not reported as
    // having more. With 20 users and pages of 16, the first call returns 16 names and
    // kAccountsMoreData with *resume at 16; the second skips those, returns 4 and leaves *resume
    // at 20.
    if (names->size() == page_size) {
      more = true;
      break;
    }
    names->push_back(entry->pw_name);
  }
  // Saved before endpwent can change it. getpwent returns null both at the end and on error, and
  // only errno tells them apart; ENOENT is accepted as an ordinary end.
  const int error = errno;
  endpwent();
  if (!more && error != 0 && error != ENOENT) return fail(kAccountsInternalError);
  *resume += static_cast<uint32_t>(names->size());
  return more ? fail(kAccountsMoreData) : succeed();
}

uint32_t local_group_add_member(const char* group, const char* user) {
  if (!superuser()) return fail(kAccountsAccessDenied);
  if (!usable_name(user) || !host_user(user)) return fail(kAccountsUserNotFound);
  bool found = false;
  // An unusable or null group name skips the lookup and leaves found false, so it ends as
  // kAccountsGroupNotFound and never reaches gpasswd.
  const bool member = usable_name(group) && group_has_member(group, user, &found);
  if (!found) return fail(kAccountsGroupNotFound);
  if (member) return fail(kAccountsMemberInGroup);
  if (run({kGroupPasswd, "-a", user, group}) != 0) return fail(kAccountsInternalError);
  return succeed();
}

uint32_t local_group_remove_member(const char* group, const char* user) {
  if (!superuser()) return fail(kAccountsAccessDenied);
  if (!usable_name(user) || !host_user(user)) return fail(kAccountsUserNotFound);
  bool found = false;
  const bool member = usable_name(group) && group_has_member(group, user, &found);
  if (!found) return fail(kAccountsGroupNotFound);
  if (!member) return fail(kAccountsMemberNotInGroup);
  if (run({kGroupPasswd, "-d", user, group}) != 0) return fail(kAccountsInternalError);
  return succeed();
}

namespace {

// What the shadow entry's dates say of a logon today (days since the epoch
// by the settable wall clock): an account past its expiry date has
// expired; one whose password is older than its maximum age and the
// inactivity period after it may no longer use it. -1 (or 0 for the last
// change, "change at next logon") leaves a field out, as for the host's own
// logons.
uint32_t shadow_age_error(const struct spwd& entry) {
  const long today = static_cast<long>(wall_clock_seconds() / 86400);
  if (entry.sp_expire > 0 && today >= entry.sp_expire) return kAccountsAccountExpired;
  // With a last change on day 20000, a maximum age of 90 and an inactivity period of 7, logons are
  // refused from day 20097 on.
  if (entry.sp_lstchg > 0 && entry.sp_max >= 0 && entry.sp_inact >= 0 &&
      today >= entry.sp_lstchg + entry.sp_max + entry.sp_inact) {
    return kAccountsPasswordExpired;
  }
  return kAccountsOk;
}

}  // namespace

uint32_t logon_account(const char* name, const char* password, int logon_type, Token** token) {
  *token = nullptr;
  if (!superuser()) return fail(kAccountsAccessDenied);
  UserAccount account;
  // An unknown name gets the same code as a wrong password, so the result does not reveal which
  // accounts exist.
  if (!usable_name(name) || !password || !host_user(name, &account)) {
    return fail(kAccountsLogonFailure);
  }
  AccountRecord record;
  const int error = read_record(name, &record);
  if (error == 0) {
    const bool good = password_matches(password, record.password_hash);
    wipe_text(&record.password_hash);
    if (!good || (record.flags & kAccountDisabled)) return fail(kAccountsLogonFailure);
    // Checked after the password, so only a caller who knows it learns that the logon type is not
    // granted.
    if (std::find(record.logon_types.begin(), record.logon_types.end(), logon_type) ==
        record.logon_types.end()) {
      return fail(kAccountsLogonTypeNotGranted);
    }
  } else if (error == ENOENT) {
    struct spwd entry {};
    struct spwd* result = nullptr;
    std::vector<char> buffer(16384);
    while (getspnam_r(name, &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    // sp_pwdp points into the buffer, so the comparison has to come before the cleanse. The age is
    // worked out only for a matching password, and an expired account with a wrong password
    // therefore yields the plain logon failure.
    const bool good = result && result->sp_pwdp && password_matches(password, result->sp_pwdp);
    const uint32_t aged = good ? shadow_age_error(*result) : kAccountsOk;
    OPENSSL_cleanse(buffer.data(), buffer.size());
    if (!good) return fail(kAccountsLogonFailure);
    if (aged != kAccountsOk) return fail(aged);
  } else {
    // A record that exists but cannot be read or parsed refuses the logon; falling back to the
    // shadow entry would bypass its disabled flag and logon types.
    return fail(kAccountsLogonFailure);
  }
  *token = token_for_user(account.uid);
  return *token ? succeed() : fail(kAccountsLogonFailure);
}

uint32_t account_rights_add(const Sid& account, const char* right) {
  if (!superuser()) return fail(kAccountsAccessDenied);
  // A blank or line break inside the right would break the one-line, two-part form the other
  // rights functions rely on.
  if (!right || !*right || strchr(right, '\n') || strchr(right, ' ')) {
    return fail(kAccountsInvalidParameter);
  }
  StoreLock lock;
  std::string path;
  if (!lock.held() || !rights_path(&path)) return fail(kAccountsInternalError);
  std::string text;
  const int error = read_private_file(path, &text);
  if (error && error != ENOENT) return fail(kAccountsInternalError);
  const std::string line = account.text() + " " + right + "\n";
  // The match is anchored at both ends, by the start of the text or a line break before it and the
  // line's own break after it. "A1 read" is thus not found in "BA1 read" or "A1 readall". A right
  // already present succeeds without a write.
  if (text.find(line) == 0 || text.find("\n" + line) != std::string::npos) return succeed();
  text += line;
  return replace_private_file(path, text) == 0 ? succeed() : fail(kAccountsInternalError);
}

uint32_t account_rights_remove_all(const Sid& account) {
  if (!superuser()) return fail(kAccountsAccessDenied);
  StoreLock lock;
  std::string path;
  if (!lock.held() || !rights_path(&path)) return fail(kAccountsInternalError);
  std::string text;
  const int error = read_private_file(path, &text);
  // An account that holds no rights has none to remove.
  if (error == ENOENT) return succeed();
  if (error) return fail(kAccountsInternalError);
  // The trailing blank ends the identifier, so removing "A1" leaves the lines of "A12" alone.
  const std::string prefix = account.text() + " ";
  std::string kept;
  bool removed = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, prefix.size(), prefix) == 0) {
      removed = true;
    } else if (!line.empty()) {
      kept += line + "\n";
    }
  }
  // With nothing removed the file is left unwritten.
  if (!removed) return succeed();
  return replace_private_file(path, kept) == 0 ? succeed() : fail(kAccountsInternalError);
}

uint32_t account_rights_list(const Sid& account, std::vector<std::string>* rights) {
  rights->clear();
  if (!superuser()) return fail(kAccountsAccessDenied);
  std::string path;
  if (!rights_path(&path)) return fail(kAccountsInternalError);
  std::string text;
  const int error = read_private_file(path, &text);
  if (error == ENOENT) return succeed();
  if (error) return fail(kAccountsInternalError);
  const std::string prefix = account.text() + " ";
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The prefix holds the identifier and its blank, so what remains up to the line break is the
    // right. Rights come out in file order, which is the order they were added.
    if (text.compare(start, prefix.size(), prefix) == 0) {
      rights->push_back(text.substr(start + prefix.size(), end - start - prefix.size()));
    }
    start = end + 1;
  }
  return succeed();
}

void set_password_policy_refuses_for_tests(bool refuses) { policy_refuses = refuses; }

}  // namespace quarlo_platform
