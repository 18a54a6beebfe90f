// Floods of authorized requests against the test daemon's credential role
// and its token commands, over CLAIMTOBE with AES on loopback, one command
// a connection and the session resumed: 400 credential stores of 64 KiB
// from one client, and 400 token requests that no one approves. What the
// daemon holds is taken before the flood, after its first quarter and at
// its end: resident memory and its peak (/proc/PID/status), the bytes
// under the daemon's folders (its log, lock and spool folders, the
// credential directories), and its log (at the daemon's default
// verbosity). Each flood must level off: the last three quarters add no
// more memory than a bound far below what they sent, and nothing on disk or
// in the table beyond the bounds. Each run prints its figures.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/credentials/credmon_completion_poll.h"
#include "quarlo_daemon_client/credentials/store_cred_client.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/support/machine_speed.h"
#include "tests/support/temp_dir.h"

namespace credential_token_flood_test {
namespace {

using namespace quarlo;
using quarlo_test::HandshakeClient;
using quarlo_test::TempDir;
using quarlo_test::TestDaemon;

constexpr int kFlood = 400;
constexpr int kCredentialBytes = 64 * 1024;
// What the last three quarters of a flood may add to the daemon's resident
// memory: the allocator's slack and the caches' warm-up (a fraction of a
// MiB when measured), far below the 19 MiB those quarters send.
constexpr int64_t kMostGrowthKib = 8 * 1024;

int64_t status_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// The bytes of the regular files under a folder, links not followed.
int64_t bytes_under(const std::string& folder) {
  namespace fs = std::filesystem;
  int64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_regular_file(error) && !it->is_symlink(error)) total += it->file_size(error);
  }
  return total;
}

struct Usage {
  int64_t rss_kib;
  int64_t peak_kib;
  int64_t disk_bytes;
  int64_t log_bytes;
};

Usage usage_of(const TestDaemon& daemon, const std::vector<std::string>& folders) {
  Usage usage{status_kib(daemon.pid(), "VmRSS:"), status_kib(daemon.pid(), "VmHWM:"), 0,
              static_cast<int64_t>(daemon.log().size())};
  for (const std::string& folder : folders) usage.disk_bytes += bytes_under(folder);
  return usage;
}

void print(const char* flood, const char* when, const Usage& usage) {
  std::printf("%s, %s: VmRSS %lld KiB, VmHWM %lld KiB, disk %lld bytes, log %lld bytes\n", flood,
              when, static_cast<long long>(usage.rss_kib), static_cast<long long>(usage.peak_kib),
              static_cast<long long>(usage.disk_bytes), static_cast<long long>(usage.log_bytes));
}

// The credential role with its two credential directories, and a pool
// signing key for the token commands; the daemon's default verbosity.
struct FloodSetup {
  FloodSetup() : daemon(options(files)) {
    claim_client.set("SEC_CLAIMTOBE_USER", "alice");
    SecMan::forgetAllSessions();
  }
  ~FloodSetup() { SecMan::forgetAllSessions(); }

  static quarlo_test::TestDaemonOptions options(const TempDir& dir) {
    mkdir((dir / "krb").c_str(), 0700);
    mkdir((dir / "oauth").c_str(), 0700);
    mkdir((dir / "keys").c_str(), 0700);
    const std::string key(32, 'k');
    write_scrambled_secure_file((dir / "keys/POOL").c_str(), key.data(), key.size());
    quarlo_test::TestDaemonOptions options = quarlo_test::admin_daemon_options(
        {"TESTD_CREDENTIAL_ROLE=true", "SEC_CREDENTIAL_DIRECTORY_KRB=" + (dir / "krb"),
         "SEC_CREDENTIAL_DIRECTORY_OAUTH=" + (dir / "oauth"), "CREDD_POLLING_TIMEOUT=60",
         "SEC_PASSWORD_DIRECTORY=" + (dir / "keys"),
         "SEC_TOKEN_POOL_SIGNING_KEY_FILE=" + (dir / "keys/POOL"), "TRUST_DOMAIN=pool.test",
         "UID_DOMAIN=pool.test", "TESTD_DEBUG="});
    options.report = false;
    // Freed memory goes back to use at once: the sanitizer's quarantine
    // would count as growth.
    const char* own = std::getenv("ASAN_OPTIONS");
    options.environment = {std::string("ASAN_OPTIONS=") +
                           (own && *own ? own + std::string(":") : "") +
                           "quarantine_size_mb=1:thread_local_quarantine_size_kb=64"};
    return options;
  }

  std::vector<std::string> folders() const {
    return {daemon.dir() / "log", daemon.dir() / "lock", daemon.dir() / "spool", files / "krb",
            files / "oauth"};
  }

  TempDir files;
  HandshakeClient claim_client;
  TestDaemon daemon;
  classy_counted_ptr<Daemon> target{new Daemon(DT_ANY, daemon.loopback_address().c_str())};
};

size_t occurrences(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++n;
  }
  return n;
}

TEST(CredentialTokenFlood, StoresOfSixtyFourKibLevelOff) {
  FloodSetup s;
  ASSERT_TRUE(s.daemon.ok());
  std::string credential(kCredentialBytes, '\0');
  for (int i = 0; i < kCredentialBytes; ++i) credential[i] = static_cast<char>('a' + i % 26);
  const auto* bytes = reinterpret_cast<const unsigned char*>(credential.data());

  const Usage before = usage_of(s.daemon, s.folders());
  Usage quarter{};
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    if (i == kFlood / 4) quarter = usage_of(s.daemon, s.folders());
    jovalin::Jovalin reply;
    ASSERT_EQ(store_cred("alice@LAB", STORE_CRED_USER_OAUTH | STORE_CRED_OP_ADD, bytes,
                         kCredentialBytes, nullptr, reply, s.target.get()),
              STORE_CRED_NOT_PROCESSED)
        << "store " << i << ": " << s.claim_client.errors.fullText();
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count() /
                       1000.0;
  const Usage after = usage_of(s.daemon, s.folders());
  print("stores", "before", before);
  print("stores", "after a quarter", quarter);
  print("stores", "after all", after);
  std::printf("stores: %d in %.1f s\n", kFlood, seconds);

  // One credential is kept, the latest, whole.
  std::ifstream stored(s.files / "oauth/alice/scitokens.top", std::ios::binary);
  const std::string kept((std::istreambuf_iterator<char>(stored)), {});
  EXPECT_TRUE(kept == credential);
  EXPECT_LT(after.disk_bytes - before.disk_bytes - (after.log_bytes - before.log_bytes),
            2 * kCredentialBytes);
  EXPECT_LT(after.rss_kib - quarter.rss_kib, kMostGrowthKib);
  // The log grows by the same few lines a store, none holding a byte of it.
  const std::string log = s.daemon.log();
  EXPECT_EQ(occurrences(log, "GOT OAUTH STORE CRED"), static_cast<size_t>(kFlood));
  EXPECT_EQ(log.find(credential.substr(0, 64)), std::string::npos);
  EXPECT_LT(after.log_bytes - before.log_bytes, int64_t{kFlood} * 512);
  EXPECT_TRUE(s.daemon.running());
}

// Requests no one approves, each with a 64 KiB client id: the table stops
// at its bytes, long before a thousand of them would hold 64 MiB. (Small
// requests stop at its count, 1,001: "more than 1000 pending" refuses; the
// unit tests of the table show it.)
TEST(CredentialTokenFlood, PendingTokenRequestsStopAtTheTablesBytes) {
  constexpr size_t kIdBytes = 64 * 1024;
  FloodSetup s;
  ASSERT_TRUE(s.daemon.ok());
  const std::string padding(kIdBytes, 'i');
  const Usage before = usage_of(s.daemon, s.folders());
  Usage quarter{};
  int pending = 0;
  int refused = 0;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) {
    if (i == kFlood / 4) quarter = usage_of(s.daemon, s.folders());
    ErrorStack errors;
    std::string token, request_id;
    if (s.target->startTokenRequest("alice@pool.test", {"READ"}, 3600,
                                    "client-" + std::to_string(i) + padding, token, request_id,
                                    &errors)) {
      ASSERT_TRUE(token.empty());
      ASSERT_FALSE(request_id.empty());
      ++pending;
    } else {
      ASSERT_NE(errors.fullText().find("Too many requests in the system."), std::string::npos)
          << "request " << i << ": " << errors.fullText();
      ++refused;
    }
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count() /
                       1000.0;
  const Usage after = usage_of(s.daemon, s.folders());
  print("token requests", "before", before);
  print("token requests", "after a quarter", quarter);
  print("token requests", "after all", after);
  std::printf("token requests: %d in %.1f s, %d pending, %d refused\n", kFlood, seconds, pending,
              refused);

  // Each holds a little more than its id: the bytes stop the table a few
  // short of their quotient.
  EXPECT_LE(pending, static_cast<int>(kMostPendingTokenRequestBytes / kIdBytes));
  EXPECT_GE(pending, static_cast<int>(kMostPendingTokenRequestBytes / kIdBytes) - 4);
  EXPECT_EQ(refused, kFlood - pending);
  EXPECT_LT(after.rss_kib - quarter.rss_kib, kMostGrowthKib);
  EXPECT_LT(after.disk_bytes - after.log_bytes, before.disk_bytes - before.log_bytes + 4096);
  // The refusals cost the log a line in ten seconds, not one each.
  const std::string log = s.daemon.log();
  const std::string full = "Token requests: " + std::to_string(pending) + " pending hold ";
  EXPECT_GE(occurrences(log, full), 1u);
  EXPECT_LE(occurrences(log, full), static_cast<size_t>(seconds / 10 + 2));
  EXPECT_LT(after.log_bytes - before.log_bytes, 64 * 1024);
  EXPECT_TRUE(s.daemon.running());
}

// Stores that wait for the credential monitor each hold their connection
// until it answers: past the bound a store hears at once that its
// credential is not processed yet, and the daemon's descriptors stay
// bounded; the held ones are answered when the monitor is done. The daemon
// may read the requests in another order than they were sent, so which
// stores are held is its choice: the test counts, and never assumes.
TEST(CredentialTokenFlood, StoresWaitingForTheMonitorAreBounded) {
  FloodSetup s;
  ASSERT_TRUE(s.daemon.ok());
  const int descriptors_before = s.daemon.open_descriptors();
  const unsigned char krb[] = "krb-bytes";
  const int waiters = 70;
  std::vector<std::unique_ptr<Sock>> stores;
  for (int i = 0; i < waiters; ++i) {
    std::unique_ptr<Sock> sock(
        s.target->startCommand(STORE_CRED, Stream::reli_sock, 20, &s.claim_client.errors));
    ASSERT_NE(sock, nullptr) << s.claim_client.errors.fullText();
    char* user = const_cast<char*>("alice@LAB");
    char* password = const_cast<char*>("");
    int mode = STORE_CRED_USER_KRB | STORE_CRED_OP_ADD | STORE_CRED_WAIT_FOR_CREDMON;
    int size = static_cast<int>(sizeof krb - 1);
    jovalin::Jovalin request;
    sock->encode();
    ASSERT_TRUE(sock->code(user) && sock->code(password) && sock->code(mode) && sock->code(size) &&
                sock->code(const_cast<unsigned char*>(krb), size) == size &&
                emitJovalin(*sock, request) && sock->end_of_message());
    stores.push_back(std::move(sock));
  }
  // Those past the bound hear now; the held ones stay silent while the
  // monitor has not written its completion file.
  const size_t answered_at_once = static_cast<size_t>(waiters - kMostCredmonWaits);
  std::vector<size_t> answered;
  quarlo_test::PeerDeadline deadline(20000);
  while (answered.size() < answered_at_once && !deadline.passed()) {
    std::vector<pollfd> fds;
    for (const auto& sock : stores) fds.push_back({sock->get_file_desc(), POLLIN, 0});
    if (poll(fds.data(), fds.size(), 100) <= 0) continue;
    answered.clear();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) answered.push_back(i);
    }
  }
  ASSERT_EQ(answered.size(), answered_at_once);
  for (size_t i : answered) {
    Sock& sock = *stores[i];
    sock.decode();
    sock.set_io_timeout(20);
    int64_t result = 0;
    jovalin::Jovalin reply;
    ASSERT_TRUE(sock.code(result) && getJovalin(sock, reply) && sock.end_of_message()) << i;
    EXPECT_EQ(result, STORE_CRED_NOT_PROCESSED) << i;
    stores[i].reset();
  }
  EXPECT_LE(s.daemon.open_descriptors(), descriptors_before + kMostCredmonWaits + 8);
  EXPECT_TRUE(s.daemon.log_has(std::to_string(kMostCredmonWaits) +
                               " stores already wait for the credential monitor, the limit"));

  // The monitor is done: each held store hears the completion file's time.
  std::ofstream(s.files / "krb/alice.cc") << "done\n";
  struct stat status {};
  ASSERT_EQ(0, stat((s.files / "krb/alice.cc").c_str(), &status));
  int held = 0;
  for (auto& sock : stores) {
    if (!sock) continue;
    ++held;
    sock->decode();
    sock->set_io_timeout(20);
    int64_t result = 0;
    jovalin::Jovalin reply;
    ASSERT_TRUE(sock->code(result) && getJovalin(*sock, reply) && sock->end_of_message());
    EXPECT_EQ(result, status.st_mtime);
  }
  EXPECT_EQ(held, kMostCredmonWaits);
  EXPECT_TRUE(s.daemon.running());
}

}  // namespace
}  // namespace credential_token_flood_test
