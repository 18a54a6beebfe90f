#include "tests/support/test_accounts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quarlo_test {

namespace {

// What the namespace was when this helper made it: the namespace's inode
// and the device of the copy mounted on /etc.
bool entered = false;
ino_t namespace_inode = 0;
dev_t copy_device = 0;

bool namespace_of_self(ino_t* inode) {
  struct stat st {};
  if (stat("/proc/self/ns/mnt", &st) != 0) return false;
  *inode = st.st_ino;
  return true;
}

bool device_of(const char* path, dev_t* device) {
  struct stat st {};
  if (stat(path, &st) != 0) return false;
  *device = st.st_dev;
  return true;
}

// Runs a program by absolute path with an argument vector, feeding input on
// its standard input. The exit status, or -1; what it wrote goes to output.
int run(const std::vector<std::string>& argv, const std::string& input, std::string* output) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return -1;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return -1;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(out_pipe[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (pid > 0 && !input.empty()) {
    // Short texts only: they fit in the pipe, so this never blocks.
    if (write(in_pipe[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
      output->append("(short write to the child)\n");
    }
  }
  close(in_pipe[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    if (n > 0) {
      output->append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(out_pipe[0]);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs an account tool on the copy, failing the test when it is refused.
bool run_tool(const std::vector<std::string>& argv, const std::string& input = "") {
  if (!TestAccounts::inside()) {
    ADD_FAILURE() << "refusing to run " << argv[0] << " outside the test accounts' private /etc";
    return false;
  }
  std::string output;
  const int status = run(argv, input, &output);
  if (status != 0) {
    ADD_FAILURE() << argv[0] << " failed with status " << status << ": " << output;
    return false;
  }
  return true;
}

// Names resolve from the copy's files only.
constexpr const char* kFilesOnlyNsswitch =
    "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n"
    "hosts: files\nnetworks: files\nprotocols: files\nservices: files\n"
    "ethers: files\nrpc: files\nnetgroup: files\n";

// Points UID_MIN..UID_MAX and GID_MIN..GID_MAX of the copy's login.defs at
// 100 ids chosen by the process id, far above the host's own accounts.
bool own_id_range() {
  const unsigned long first = 100000 + (static_cast<unsigned long>(getpid()) % 40000) * 100;
  const std::map<std::string, unsigned long> wanted = {
      {"UID_MIN", first}, {"UID_MAX", first + 99}, {"GID_MIN", first}, {"GID_MAX", first + 99}};
  std::string kept;
  {
    std::ifstream in("/etc/login.defs");
    std::string line;
    while (std::getline(in, line)) {
      const std::string key = line.substr(0, line.find_first_of(" \t"));
      if (!wanted.count(key)) kept += line + "\n";
    }
  }
  std::ofstream out("/etc/login.defs", std::ios::trunc);
  out << kept;
  for (const auto& [key, value] : wanted) out << key << " " << value << "\n";
  return static_cast<bool>(out);
}

}  // namespace

bool TestAccounts::enter(std::string* why_not) {
  if (entered) {
    if (inside()) return true;
    *why_not = "the process left the test accounts' namespace";
    return false;
  }
  if (geteuid() != 0) {
    *why_not = "account tests need root";
    return false;
  }
  auto fail = [why_not](const char* step) {
    *why_not = std::string(step) + ": " + strerror(errno);
    return false;
  };
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
  // Nothing mounted from here on may reach the host's namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("making every mount private");
  }
  // The host's /etc stays reachable through a descriptor once the copy
  // hides it.
  const int host_etc = open("/etc", O_PATH | O_DIRECTORY);
  if (host_etc < 0) return fail("opening /etc");
  if (mount("quarlo-test-etc", "/etc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    close(host_etc);
    return fail("mounting a private /etc");
  }
  std::string output;
  const std::string source =
      "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(host_etc) + "/.";
  const int status = run({"/bin/cp", "-a", source, "/etc/"}, "", &output);
  close(host_etc);
  if (status != 0) {
    *why_not = "copying /etc failed: " + output;
    return false;
  }
  {
    std::ofstream nsswitch("/etc/nsswitch.conf", std::ios::trunc);
    nsswitch << kFilesOnlyNsswitch;
    if (!nsswitch) return fail("writing nsswitch.conf");
  }
  // userdel refuses an account while any process on the host runs under its
  // uid, and every test process's copy would otherwise hand out the same
  // uids: give this process a range of its own.
  if (!own_id_range()) return fail("writing login.defs");
  if (!namespace_of_self(&namespace_inode) || !device_of("/etc", &copy_device)) {
    return fail("reading the namespace");
  }
  entered = true;
  return true;
}

bool TestAccounts::inside() {
  if (!entered) return false;
  ino_t inode = 0;
  dev_t device = 0;
  return namespace_of_self(&inode) && inode == namespace_inode && device_of("/etc", &device) &&
         device == copy_device;
}

bool TestAccounts::add_user(const std::string& name, uint32_t* uid) {
  // No home, no login shell, no lastlog or faillog entries outside /etc.
  if (!run_tool({"/usr/sbin/useradd", "--no-log-init", "--no-create-home", "--user-group",
                 "--shell", "/usr/sbin/nologin", name})) {
    return false;
  }
  if (uid != nullptr) {
    const struct passwd* entry = getpwnam(name.c_str());
    if (entry == nullptr) {
      ADD_FAILURE() << "useradd made no passwd entry for " << name;
      return false;
    }
    *uid = entry->pw_uid;
  }
  return true;
}

bool TestAccounts::remove_user(const std::string& name) {
  return run_tool({"/usr/sbin/userdel", name});
}

bool TestAccounts::set_password(const std::string& name, const std::string& password) {
  return run_tool({"/usr/sbin/chpasswd"}, name + ":" + password + "\n");
}

bool TestAccounts::set_home(const std::string& name, const std::string& home) {
  return run_tool({"/usr/sbin/usermod", "--home", home, name});
}

bool TestAccounts::add_to_group(const std::string& user, const std::string& group) {
  return run_tool({"/usr/bin/gpasswd", "-a", user, group});
}

bool TestAccounts::change_aging(const std::string& name, const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"/usr/bin/chage"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(name);
  return run_tool(argv);
}

bool TestAccounts::lock_password(const std::string& name) {
  return run_tool({"/usr/sbin/usermod", "-L", name});
}

bool TestAccounts::add_group(const std::string& name) {
  return run_tool({"/usr/sbin/groupadd", name});
}

void AccountsTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "account tests need root (they run as root in CI)";
  std::string why_not;
  ASSERT_TRUE(TestAccounts::enter(&why_not)) << "cannot make test accounts: " << why_not;
}

}  // namespace quarlo_test
