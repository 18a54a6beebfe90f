/*
 * Keeps up a file-based exchange with the credential monitor: it reads and caches the monitor's
 * pid, polls for files the monitor writes, and creates, removes or acts on mark files. A mark's
 * modification time is the clock for sweeping: credmon_mark_for_sweep starts it,
 * credmon_clear_mark withdraws it, and the two sweep functions remove credentials once the
 * configured delay has passed. Both ways of waiting end in one polling loop. The pid caches and
 * the test probe are plain globals shared by these calls, and reset_credmon_for_tests puts them
 * back to their starting values.
 */
#include "quarlo_utils/secrets/credmon_interface.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/directories/stat_info.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/cred_name.h"
#include "quarlo_utils/secrets/root_scope.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

constexpr char kSeparator = '/';
// Both caches count the last second in: a pid read at time 100 is still used at 120 and read again
// at 121.
constexpr int kPidTrustSeconds = 20;
constexpr size_t kMarkSuffixLength = 5;  // ".mark"

struct TypedPid {
  int pid = -1;
  int64_t trusted_until = 0;
};
// The type value is the index, so a caller has to rule out other values first, as credmon_signal
// does.
TypedPid typed_pids[3];  // by type; Password never gets one

struct GeneralPid {
  int pid = -1;
  int64_t read_at = 0;
};
GeneralPid general_pid;

// Borrowed from the test that sets it; it must stay alive until it is replaced or reset, since
// every wait writes through it.
CredmonWaitProbe* wait_probe = nullptr;

const char* directory_knob(int type) {
  switch (type) {
    case credmon_type_KRB: return "SEC_CREDENTIAL_DIRECTORY_KRB";
    case credmon_type_OAUTH: return "SEC_CREDENTIAL_DIRECTORY_OAUTH";
    default: return nullptr;
  }
}

// A positive decimal pid from the start of the text (blanks skipped); -1
// when there are no digits, the number is not positive or does not fit.
int parse_pid_text(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  int64_t value = 0;
  int digits = 0;
  for (; *text >= '0' && *text <= '9'; ++text, ++digits) {
    value = value * 10 + (*text - '0');
    // Checked after each digit, so value is at most 0x7FFFFFFF before the next multiplication and
    // the 64-bit sum cannot overflow. "2147483647" is accepted, "2147483648" gives -1.
    if (value > 0x7FFFFFFF) return -1;
  }
  // Text after the digits is ignored, so a trailing newline does no harm: "412\n" gives 412, while
  // "0" and an empty text give -1.
  return digits > 0 && value > 0 ? static_cast<int>(value) : -1;
}

// Reads the type's pid file: at most 255 bytes, an existing file only.
int read_typed_pid(const char* directory) {
  std::string path = std::string(directory) + kSeparator + "pid";
  FILE* fp = safe_fopen_existing(path.c_str(), "r");
  if (!fp) return -1;
  char text[256];
  // One byte of the buffer is held back for the terminator that parse_pid_text relies on to stop.
  const size_t used = fread(text, 1, sizeof text - 1, fp);
  fclose(fp);
  text[used] = '\0';
  return parse_pid_text(text);
}

bool file_exists_as_root(const char* path) {
  // Root is held until the function returns, so it covers the stat call and nothing of the
  // caller's loop.
  RootScope root(true);
  quarlo_platform::FileStat status{};
  return stat_tz(path, &status) == 0;
}

// Polls once a second, testing before each sleep and once more after the last one. With seconds =
// 2, n runs 2, 1, 0, -1: four tests and three sleeps before false. A file that is already there
// returns true without a sleep.
bool wait_for(int type, const char* path, int seconds) {
  for (int n = seconds;; --n) {
    if (wait_probe) ++wait_probe->file_tests;
    if (file_exists_as_root(path)) return true;
    if (n < 0) return false;
    // Logs on multiples of ten only, 0 included: a wait of 25 seconds logs at n = 20, 10 and 0.
    if (n % 10 == 0) {
      dprintf(D_ALWAYS, "%s User credentials not up-to-date.  Will wait up to %d more seconds.\n",
              credmon_type_name(type), n);
    }
    if (wait_probe) ++wait_probe->sleeps;
    quarlo_platform::sleep_seconds(1);
  }
}

int sweep_delay() { return config_int("SEC_CREDENTIAL_SWEEP_DELAY", 3600); }

// The user part of a mark file name ("<user>.mark"), when it is one.
bool user_of_mark_name(const std::string& mark_name, std::string& user) {
  // The size test comes first because the compare below subtracts the suffix length; it also turns
  // away a bare ".mark", which would leave an empty user.
  if (mark_name.size() <= kMarkSuffixLength ||
      mark_name.compare(mark_name.size() - kMarkSuffixLength, kMarkSuffixLength, ".mark") != 0) {
    dprintf(D_ALWAYS, "CREDMON: ERROR: \"%s\" is not a mark file name\n", mark_name.c_str());
    return false;
  }
  // "alice.mark" leaves "alice", which still has to pass the name check before a sweep may use it.
  user = mark_name.substr(0, mark_name.size() - kMarkSuffixLength);
  return is_valid_cred_name(user.c_str());
}

}  // namespace

const char* credmon_type_name(int type) {
  switch (type) {
    case credmon_type_PWD: return "Password";
    case credmon_type_KRB: return "Kerberos";
    case credmon_type_OAUTH: return "OAuth";
    default: return "!error";
  }
}

bool credmon_user_file_name(std::string& path, const char* directory, const char* user,
                            const char* extension) {
  path.clear();
  if (!directory || !user) return false;
  const char* at = strchr(user, '@');
  // Only the part before the first "@" is checked and used, so "alice@pool" with ".mark" ends in
  // "/alice.mark".
  const std::string user_part = at ? std::string(user, static_cast<size_t>(at - user)) : user;
  if (!is_valid_cred_name(user_part.c_str())) return false;
  path = std::string(directory) + kSeparator + user_part + (extension ? extension : "");
  return true;
}

int get_credmon_pid() {
  const int64_t now = quarlo_platform::wall_clock_seconds();
  // Within the trust period the file is not opened at all, so a new pid in it can go unnoticed for
  // up to 20 seconds.
  if (general_pid.pid != -1 && now - general_pid.read_at <= kPidTrustSeconds) {
    return general_pid.pid;
  }
  char* directory = config_string("SEC_CREDENTIAL_DIRECTORY");
  if (!directory) return -1;
  MyString path;
  path.assignFormatted("%s%cpid", directory, kSeparator);
  free(directory);
  FILE* fp = safe_fopen_existing(path.c_str(), "r");
  // A failed open leaves the cache untouched; its old read time means the next call tries the file
  // again.
  if (!fp) {
    dprintf(D_FULLDEBUG, "CREDMON: unable to open %s (%i)\n", path.c_str(), errno);
    return -1;
  }
  int pid = -1;
  const int fields = fscanf(fp, "%i", &pid);
  fclose(fp);
  // fscanf gives 0 for text that is no number and EOF for an empty file, so anything but 1 means
  // no pid was read. The cached pid is dropped too.
  if (fields != 1) {
    dprintf(D_FULLDEBUG, "CREDMON: contents of %s unreadable\n", path.c_str());
    general_pid.pid = -1;
    return -1;
  }
  dprintf(D_FULLDEBUG, "CREDMON: get_credmon_pid %s == %i\n", path.c_str(), pid);
  general_pid.pid = pid;
  general_pid.read_at = now;
  return pid;
}

bool credmon_signal(int type) {
  // This test must stay ahead of the array access: it limits the index to 1 or 2 and also ensures
  // that directory_knob returns a name, not null.
  if (type != credmon_type_KRB && type != credmon_type_OAUTH) return false;
  TypedPid& cached = typed_pids[type];
  const int64_t now = quarlo_platform::wall_clock_seconds();
  if (cached.pid == -1 || now > cached.trusted_until) {
    // A pid no longer trusted is not used again unless the file still names it.
    cached.pid = -1;
    // setting: SEC_CREDENTIAL_DIRECTORY_KRB, SEC_CREDENTIAL_DIRECTORY_OAUTH
    if (char* directory = config_string(directory_knob(type))) {
      const int pid = read_typed_pid(directory);
      free(directory);
      // When the read fails the cache keeps the -1 set above, so the next call reads again instead
      // of remembering the failure for 20 seconds.
      if (pid > 0) {
        cached.pid = pid;
        cached.trusted_until = now + kPidTrustSeconds;
      }
    }
  }
  if (cached.pid == -1) return false;
  dprintf(D_ALWAYS, "Windows %s credmon: handle=%d (can't send signal)\n", credmon_type_name(type),
          cached.pid);
  return true;
}

bool credmon_wait_for_file(int type, const char* path, int seconds) {
  // The result is ignored on purpose of the wait: even with no known pid, the file may exist
  // already or still appear.
  credmon_signal(type);
  return wait_for(type, path, seconds);
}

bool credmon_wait_for_completion(int type, const char* directory, int seconds) {
  if (!directory) return true;
  MyString path;
  path.assignFormatted("%s%cCREDMON_COMPLETE", directory, kSeparator);
  return wait_for(type, path.c_str(), seconds);
}

void credmon_clear_completion(const char* directory) {
  if (!directory) return;
  MyString path;
  path.assignFormatted("%s%cCREDMON_COMPLETE", directory, kSeparator);
  dprintf(D_SECURITY, "CREDMON: removing %s.", path.c_str());
  quarlo_platform::remove_file(path.c_str());
}

bool credmon_mark_for_sweep(const char* directory, const char* user) {
  if (!directory) return false;
  std::string path;
  if (!credmon_user_file_name(path, directory, user, ".mark")) return false;
  FILE* fp = nullptr;
  {
    // Root is needed only to create the file; the open stream stays usable after the scope ends.
    RootScope root(true);
    fp = safe_fcreate_replace_if_exists(path.c_str(), "w", 0600);
  }
  if (!fp) {
    dprintf(D_ALWAYS, "CREDMON: ERROR: safe_fcreate_replace_if_exists(%s) failed!\n", path.c_str());
    return false;
  }
  // The mark stays empty, since the sweeps look only at its name and modification time. Marking a
  // user again replaces the file and so restarts the delay.
  fclose(fp);
  return true;
}

bool credmon_clear_mark(const char* directory, const char* user) {
  if (!directory) return false;
  std::string path;
  if (!credmon_user_file_name(path, directory, user, ".mark")) return false;
  int result = 0;
  int error = 0;
  {
    RootScope root(true);
    result = quarlo_platform::remove_file(path.c_str());
    // Saved before the scope closes, because switching privileges back may change errno.
    error = errno;
  }
  if (result == 0) {
    dprintf(D_FULLDEBUG, "CREDMON: cleared mark file %s\n", path.c_str());
  } else if (error != ENOENT) {
    dprintf(D_FULLDEBUG, "CREDMON: warning! unlink(%s) got error %i (%s)\n", path.c_str(), error,
            strerror(error));
  }
  // A mark that was absent or could not be removed still counts as true; false means only that no
  // path could be built from the arguments.
  return true;
}

void credmon_sweep_user_directory(const char* credential_directory, const char* mark_name) {
  if (!credential_directory || !mark_name) {
    dprintf(D_ALWAYS, "CREDMON: SWEEPING, but SEC_CREDENTIAL_DIRECTORY_OAUTH not defined!\n");
    return;
  }
  // The one Directory object serves both removals: FindEntry selects an entry and RemoveCurrent
  // then acts on that selection, so each removal must directly follow its own lookup.
  Directory dir(credential_directory, PRIV_ROOT);
  dprintf(D_FULLDEBUG, "CREDMON: CRED_DIR: %s, MARK: %s\n", credential_directory, mark_name);
  if (!dir.FindEntry(mark_name)) {
    dprintf(D_ALWAYS, "CREDMON: Couldn't find dir \"%s\" in %s\n", mark_name, credential_directory);
    return;
  }
  if (dir.IsDirectory()) {
    dprintf(D_FULLDEBUG, "SKIPPING DIRECTORY \"%s\" in %s\n", mark_name, credential_directory);
    return;
  }
  std::string user;
  if (!user_of_mark_name(mark_name, user)) return;
  const int delay = sweep_delay();
  int64_t mtime = 0;
  {
    StatInfo status(dir.GetFullPath());
    mtime = status.GetModifyTime();
  }
  // An age equal to the delay is old enough here: with 3600, a mark aged 3599 is skipped and one
  // aged 3600 is swept. credmon_sweep_mark_file waits one second longer.
  if (quarlo_platform::wall_clock_seconds() - mtime < delay) {
    dprintf(D_FULLDEBUG,
            "CREDMON: File %s has mtime %i which is less than %i seconds old. Skipping...\n",
            mark_name, static_cast<int>(mtime), delay);
    return;
  }
  dprintf(D_FULLDEBUG,
          "CREDMON: File %s has mtime %i which is at least %i seconds old. Sweeping...\n",
          mark_name, static_cast<int>(mtime), delay);
  dprintf(D_FULLDEBUG, "Removing %s%c%s\n", credential_directory, kSeparator, mark_name);
  // The mark goes first, and failing to remove it ends the sweep with the user's directory
  // untouched.
  if (!dir.RemoveCurrent()) {
    dprintf(D_ALWAYS, "CREDMON: ERROR REMOVING %s%c%s\n", credential_directory, kSeparator,
            mark_name);
    return;
  }
  dprintf(D_FULLDEBUG, "CREDMON: CRED_DIR: %s, USERNAME: %s\n", credential_directory, user.c_str());
  // Moves the selection from the mark to the user's directory, so that the next RemoveCurrent
  // removes that.
  if (dir.FindEntry(user.c_str())) {
    dprintf(D_FULLDEBUG, "Removing %s%c%s\n", credential_directory, kSeparator, user.c_str());
    if (!dir.RemoveCurrent()) {
      dprintf(D_ALWAYS, "CREDMON: ERROR REMOVING %s%c%s\n", credential_directory, kSeparator,
              user.c_str());
    }
  } else {
    dprintf(D_ALWAYS, "CREDMON: Couldn't find dir \"%s\" in %s\n", user.c_str(),
            credential_directory);
  }
}

void credmon_sweep_mark_file(const char* mark_path) {
  if (!mark_path) return;
  const std::string mark = mark_path;
  const size_t slash = mark.find_last_of('/');
  std::string user;
  // The name check applies to the last path component only, since the directory part holds slashes
  // that no valid name may contain.
  if (!user_of_mark_name(slash == std::string::npos ? mark : mark.substr(slash + 1), user)) return;
  int64_t mtime = 0;
  {
    StatInfo status(mark_path);
    // Without this test a mark that cannot be examined would have no usable time to compare with
    // the delay.
    if (status.Error() != SIGood) {
      dprintf(D_ALWAYS, "CREDMON: Error %i trying to stat %s\n", status.Errno(), mark_path);
      return;
    }
    mtime = status.GetModifyTime();
  }
  const int delay = sweep_delay();
  // An age equal to the delay is still too young: with 3600, sweeping starts at 3601.
  if (quarlo_platform::wall_clock_seconds() - mtime <= delay) return;
  dprintf(D_FULLDEBUG,
          "CREDMON: File %s has mtime %i which is more than %i seconds old. Sweeping...\n",
          mark_path, static_cast<int>(mtime), delay);
  // "/creds/alice.mark" becomes "/creds/alice"; user_of_mark_name has already established that the
  // suffix is there to cut.
  const std::string base = mark.substr(0, mark.size() - kMarkSuffixLength);
  // The mark comes last, so a sweep that is interrupted leaves it in place and can be run again.
  // Removal results are not looked at, and a missing ".cc" does not stop the rest.
  for (const char* extension : {".cred", ".cc", ".mark"}) {
    const std::string target = base + extension;
    dprintf(D_FULLDEBUG, "CREDMON: %li: FOUND %s UNLINK %s\n",
            static_cast<long>(quarlo_platform::wall_clock_seconds()), mark_path, target.c_str());
    RootScope root(true);
    quarlo_platform::remove_file(target.c_str());
  }
}

// Drops the probe as well, so a test has to install its probe after the reset, not before.
void reset_credmon_for_tests() {
  for (TypedPid& cached : typed_pids) cached = TypedPid{};
  general_pid = GeneralPid{};
  wait_probe = nullptr;
}

void set_credmon_wait_probe(CredmonWaitProbe* probe) { wait_probe = probe; }

}  // namespace quarlo
