// The credential store protocol end to end: real clients, after a real
// handshake, against the credential role of the test daemon on loopback.
// The test plays the credential monitor by writing its ".cc" and ".use"
// files; every store lives in the test's temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/credentials/store_cred_client.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/accounts/lsa_mgr.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/secrets/password_credentials.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "tests/e2e/admin_command_clients.h"
#include "tests/support/network_namespace.h"
#include "tests/support/temp_dir.h"

namespace credential_store_test {
namespace {

using namespace quarlo;
using quarlo_test::HandshakeClient;
using quarlo_test::TempDir;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

constexpr int kOauthAdd = STORE_CRED_USER_OAUTH | STORE_CRED_OP_ADD;
constexpr int kKrbAdd = STORE_CRED_USER_KRB | STORE_CRED_OP_ADD;
constexpr int kPwdAdd = STORE_CRED_USER_PWD | STORE_CRED_OP_ADD;
constexpr int kPwdQuery = STORE_CRED_USER_PWD | STORE_CRED_OP_QUERY;
constexpr int kWait = STORE_CRED_WAIT_FOR_CREDMON;
constexpr int64_t kUseTime = 1700000000;
constexpr int64_t kCcTime = 1700000100;

const unsigned char kToken[] = "{\"access_token\":\"tok-7\"}";
const int kTokenLength = static_cast<int>(sizeof(kToken) - 1);
const unsigned char kKrbBytes[] = "krb-cred-bytes";
const int kKrbLength = static_cast<int>(sizeof(kKrbBytes) - 1);

// Writes the monitor's completion file after delay, with mtime, through a
// rename so the daemon never sees it half made.
std::thread play_credmon(const std::string& path, int64_t mtime, int delay_ms) {
  return std::thread([path, mtime, delay_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const std::string temporary = path + ".writing";
    std::ofstream(temporary) << "done\n";
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, temporary.c_str(), times, 0);
    rename(temporary.c_str(), path.c_str());
  });
}

// The credential role with both monitors configured, waits of two retries,
// and the DAEMON level's encryption left to the client.
struct CredentialSetup {
  CredentialSetup() : state_root(make_state_root(files)), daemon(options(files)) {
    client.set("SEC_CLIENT_AUTHENTICATION", "REQUIRED");
    client.set("SEC_CLIENT_ENCRYPTION", "REQUIRED");
    client.set("SEC_CLIENT_INTEGRITY", "REQUIRED");
    claim("alice");
    // The test reads the password store as root, as a daemon does.
    allow_priv_switching();
  }
  ~CredentialSetup() {
    reset_uids_for_tests();
    unsetenv("QUARLO_STATE_ROOT");
  }

  static std::string make_state_root(const TempDir& dir) {
    const std::string root = dir / "state";
    // The daemon inherits it: both ends see one password store.
    setenv("QUARLO_STATE_ROOT", root.c_str(), 1);
    mkdir((dir / "krb").c_str(), 0700);
    mkdir((dir / "oauth").c_str(), 0700);
    return root;
  }
  static TestDaemonOptions options(const TempDir& dir) {
    return quarlo_test::admin_daemon_options(
        {"TESTD_CREDENTIAL_ROLE=true", "SEC_CREDENTIAL_DIRECTORY_KRB=" + (dir / "krb"),
         "SEC_CREDENTIAL_DIRECTORY_OAUTH=" + (dir / "oauth"), "CREDD_POLLING_TIMEOUT=2",
         "CRED_SUPER_USERS=nobody, Adm*", "SEC_DAEMON_ENCRYPTION=OPTIONAL",
         "SEC_DAEMON_INTEGRITY=OPTIONAL", "SEC_WRITE_ENCRYPTION=OPTIONAL",
         "SEC_WRITE_INTEGRITY=OPTIONAL", "TESTD_CHECK_CREDS_TEXT=alice needs scitokens"});
  }

  // A new claimed requester; the sessions of the former one are forgotten.
  void claim(const char* user) {
    client.set("SEC_CLAIMTOBE_USER", user);
    SecMan::forgetAllSessions();
  }
  // Whether the client authenticates and asks for a key at all.
  void encrypt(bool on) {
    client.set("SEC_CLIENT_AUTHENTICATION", on ? "REQUIRED" : "NEVER");
    client.set("SEC_CLIENT_ENCRYPTION", on ? "REQUIRED" : "NEVER");
    client.set("SEC_CLIENT_INTEGRITY", on ? "REQUIRED" : "NEVER");
    SecMan::forgetAllSessions();
  }

  long long store(const char* user, int mode, const unsigned char* bytes, int length,
                  const jovalin::Jovalin* request = nullptr) {
    jovalin::Jovalin reply;
    return store_cred(user, mode, bytes, length, request, reply, target.get());
  }

  // A command started on the daemon (raw: without any handshake).
  std::unique_ptr<Sock> start(int command, bool raw = false,
                              Stream::stream_type type = Stream::reli_sock) {
    return std::unique_ptr<Sock>(
        target->startCommand(command, type, 10, &client.errors, nullptr, raw));
  }

  std::string oauth_file(const char* user, const char* name) const {
    return files / (std::string("oauth/") + user + "/" + name);
  }

  TempDir files;
  std::string state_root;
  HandshakeClient client;
  TestDaemon daemon;
  classy_counted_ptr<Daemon> target{new Daemon(DT_ANY, daemon.loopback_address().c_str())};
};

// The fields of a STORE_CRED request, sent by hand so that a test may cut
// it short or give what no client would.
struct RawStoreRequest {
  const char* user = "alice@LAB";
  int mode = kOauthAdd;
  int announced_size = kTokenLength;
  int sent_bytes = kTokenLength;
  bool record = true;
};

// The reply's result, or -1000 when none came.
long long send_raw_store(CredentialSetup& s, const RawStoreRequest& r) {
  auto sock = s.start(STORE_CRED);
  if (!sock) return -1000;
  sock->encode();
  char* user = const_cast<char*>(r.user);
  char* password = const_cast<char*>("");
  int mode = r.mode;
  int size = r.announced_size;
  jovalin::Jovalin request;
  bool sent = sock->code(user) && sock->code(password) && sock->code(mode) && sock->code(size);
  if (sent && r.sent_bytes > 0) {
    sent = sock->code(const_cast<unsigned char*>(kToken), r.sent_bytes) == r.sent_bytes;
  }
  if (sent && r.record) sent = emitJovalin(*sock, request);
  if (!sent || !sock->end_of_message()) return -1000;
  sock->decode();
  int64_t result = -1000;
  jovalin::Jovalin reply;
  if (!sock->code(result) || !getJovalin(*sock, reply) || !sock->end_of_message()) return -1000;
  return result;
}

size_t count_of(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) {
    ++n;
  }
  return n;
}

// Whether the daemon answered anything at all on the socket.
bool got_any_reply(Sock& sock) {
  sock.decode();
  int value = 0;
  return sock.code(value) != 0;
}

TEST(CredentialStore, OauthAndKerberosAddsAnswerAtOnceOrWhenTheMonitorIsDone) {
  CredentialSetup s;
  ASSERT_TRUE(s.daemon.ok());

  // Without the wait bit: stored, not processed yet.
  EXPECT_EQ(s.store("alice@LAB", kOauthAdd, kToken, kTokenLength), STORE_CRED_NOT_PROCESSED);

  // With it: the ".use" file that appears a second later is the answer.
  std::thread monitor = play_credmon(s.oauth_file("alice", "scitokens.use"), kUseTime, 1000);
  EXPECT_EQ(s.store("alice@LAB", kOauthAdd | kWait, kToken, kTokenLength), kUseTime);
  monitor.join();

  // A monitor that never writes: 10 after the first check and two retries.
  jovalin::Jovalin request;
  request.InsertString("Service", "never");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s.store("alice@LAB", kOauthAdd | kWait, kToken, kTokenLength, &request),
            STORE_CRED_MONITOR_TIMEOUT);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));

  // Kerberos: the ".cc" file's time.
  monitor = play_credmon(s.files / "krb/alice.cc", kCcTime, 1000);
  EXPECT_EQ(s.store("alice@LAB", kKrbAdd | kWait, kKrbBytes, kKrbLength), kCcTime);
  monitor.join();
  EXPECT_TRUE(s.daemon.log_has("Completion file " + (s.files / "krb/alice.cc") +
                               " exists. mtime=1700000100"));

  // What was stored comes back through CREDD_GET_CRED, on an encrypted
  // connection.
  auto sock = s.start(CREDD_GET_CRED);
  ASSERT_NE(sock, nullptr) << s.client.errors.fullText();
  sock->encode();
  std::string user = "alice", domain = "LAB";
  int mode = kKrbAdd;
  ASSERT_TRUE(sock->code(user) && sock->code(domain) && sock->code(mode) && sock->end_of_message());
  sock->decode();
  int size = 0;
  ASSERT_TRUE(sock->code(size));
  ASSERT_EQ(size, kKrbLength);
  std::string bytes(static_cast<size_t>(size), '\0');
  EXPECT_EQ(sock->code(bytes.data(), size), size);
  EXPECT_TRUE(sock->end_of_message());
  EXPECT_EQ(bytes, reinterpret_cast<const char*>(kKrbBytes));
  EXPECT_TRUE(s.daemon.log_has("Fetched user alice@LAB credential requested by alice@", 5000));
  // No credential byte ever reaches the log.
  EXPECT_EQ(s.daemon.log().find("krb-cred-bytes"), std::string::npos);
  EXPECT_EQ(s.daemon.log().find("tok-7"), std::string::npos);
  // Every wait's record and kept connection went with its answer.
  EXPECT_EQ(s.daemon.stop(), 0) << s.daemon.errors();
}

TEST(CredentialStore, AuthorizationBadRequestsAndTheQuery) {
  CredentialSetup s;
  ASSERT_TRUE(s.daemon.ok());

  struct Case {
    const char* requester;
    const char* user;
    int mode;
    long long expected;
  };
  const Case cases[] = {
      {"alice", "bob@LAB", kOauthAdd, STORE_CRED_NOT_ALLOWED},
      {"alice", "alice@OTHER.DOMAIN", kOauthAdd, STORE_CRED_NOT_PROCESSED},
      {"admin7", "bob@LAB", kOauthAdd, STORE_CRED_NOT_PROCESSED},  // "Adm*", any case
      {"ADM", "bob@LAB", kOauthAdd, STORE_CRED_NOT_PROCESSED},
      {"nobodyelse", "bob@LAB", kOauthAdd, STORE_CRED_NOT_ALLOWED},
  };
  for (const Case& c : cases) {
    s.claim(c.requester);
    EXPECT_EQ(s.store(c.user, c.mode, kToken, kTokenLength), c.expected)
        << c.requester << " for " << c.user;
  }
  EXPECT_TRUE(s.daemon.log_has(
      "WARNING: store_cred() for user bob attempted by user alice, rejecting", 5000));

  // The pool user through STORE_CRED: no add, but a query.
  s.claim("admin1");
  RawStoreRequest pool_add;
  pool_add.user = "quarlo_pool@LAB";
  pool_add.mode = kPwdAdd;
  EXPECT_EQ(send_raw_store(s, pool_add), STORE_CRED_NOT_ALLOWED);
  EXPECT_TRUE(s.daemon.log_has(
      "ERROR: attempt to set pool password via STORE_CRED! (must use STORE_POOL_CRED)", 5000));
  RawStoreRequest pool_query = pool_add;
  pool_query.mode = kPwdQuery;
  pool_query.announced_size = pool_query.sent_bytes = 0;
  EXPECT_EQ(send_raw_store(s, pool_query), STORE_CRED_NONE_STORED);

  // Bad requests get their code, and the reply still goes out.
  s.claim("alice");
  struct Bad {
    const char* what;
    RawStoreRequest request;
    long long expected;
  };
  const Bad bad[] = {
      {"mode below 32", {"alice@LAB", 31, kTokenLength, kTokenLength, true}, 8},
      {"mode above 103", {"alice@LAB", 0x100 | kOauthAdd, kTokenLength, kTokenLength, true}, 8},
      {"no domain", {"alice", kOauthAdd, kTokenLength, kTokenLength, true}, 8},
      {"domain sign first", {"@LAB", kOauthAdd, kTokenLength, kTokenLength, true}, 8},
      {"fewer bytes than announced", {"alice@LAB", kOauthAdd, 100, 10, false}, 9},
      {"no record", {"alice@LAB", kOauthAdd, kTokenLength, kTokenLength, false}, 9},
      {"negative size", {"alice@LAB", kOauthAdd, -5, 0, true}, 9},
      {"absurd size", {"alice@LAB", kOauthAdd, 0x64000001, 0, true}, 9},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(send_raw_store(s, b.request), b.expected) << b.what;
  }
  EXPECT_TRUE(s.daemon.log_has("store_cred: 31 is not a valid mode", 5000));
  EXPECT_TRUE(s.daemon.log_has("store_cred: ERROR cred too large (1677721601)", 5000));
  EXPECT_TRUE(s.daemon.log_has("store_cred: did not recieve a valid command", 5000));

  // A client whose connection to the named daemon did not authenticate
  // sends nothing and gets 4.
  s.encrypt(false);
  const size_t stores_before = count_of(s.daemon.log(), "GOT OAUTH STORE CRED");
  EXPECT_EQ(s.store("alice@LAB", kOauthAdd, kToken, kTokenLength), STORE_CRED_NOT_SECURE);
  EXPECT_TRUE(
      s.client.log.has_line("STORE_CRED: blocking attempt to update over insecure channel"));
  EXPECT_EQ(count_of(s.daemon.log(), "GOT OAUTH STORE CRED"), stores_before);
}

// The stored password of user@domain as the store holds it ("" for none),
// read in the test process from the store it shares with the daemon.
std::string stored_password(const char* user, const char* domain) {
  char* password = getStoredPassword(user, domain);
  std::string text = password ? password : "";
  if (password) {
    explicit_bzero(password, strlen(password));
    free(password);
  }
  return text;
}

TEST(CredentialStore, PoolPasswordRefusalsFetchesAndTheCheckQuery) {
  CredentialSetup s;
  ASSERT_TRUE(s.daemon.ok());
  // Secrets are compared, never printed.
  EXPECT_EQ(store_cred_legacy("quarlo_pool@LAB", "pool-secret-1", kPwdAdd, s.target.get(), false),
            STORE_CRED_SUCCESS);
  EXPECT_TRUE(stored_password("quarlo_pool", "LAB") == "pool-secret-1");

  // A request cut short, or one without a domain, changes nothing.
  for (bool null_domain : {false, true}) {
    auto sock = s.start(STORE_POOL_CRED);
    ASSERT_NE(sock, nullptr) << s.client.errors.fullText();
    sock->encode();
    ASSERT_TRUE(null_domain ? sock->emit_nullstr(nullptr) && sock->emit("ignored")
                            : sock->emit("LAB"));
    ASSERT_TRUE(sock->end_of_message());
    sock->decode();
    int result = -1;
    EXPECT_TRUE(sock->code(result) && sock->end_of_message());
    EXPECT_EQ(result, STORE_CRED_FAILURE) << null_domain;
    EXPECT_TRUE(stored_password("quarlo_pool", "LAB") == "pool-secret-1") << null_domain;
  }
  EXPECT_TRUE(s.daemon.log_has("store_pool_cred: failed to receive all parameters", 5000));
  EXPECT_TRUE(s.daemon.log_has("store_pool_cred_handler: domain is NULL", 5000));
  // An empty password deletes it.
  EXPECT_EQ(store_cred_legacy("quarlo_pool@LAB", "", STORE_CRED_USER_PWD | STORE_CRED_OP_DELETE,
                              s.target.get(), false),
            STORE_CRED_SUCCESS);
  EXPECT_TRUE(stored_password("quarlo_pool", "LAB").empty());

  // Refused without a reply: over UDP, and unauthenticated.
  {
    auto sock = s.start(STORE_CRED, false, Stream::safe_sock);
    ASSERT_NE(sock, nullptr) << s.client.errors.fullText();
    sock->encode();
    EXPECT_TRUE(sock->emit("alice@LAB") && sock->end_of_message());
    EXPECT_TRUE(
        s.daemon.log_has("WARNING - credential store attempt via UDP from <127.0.0.1:", 5000));
  }
  {
    auto sock = s.start(STORE_CRED, true);
    ASSERT_NE(sock, nullptr);
    sock->encode();
    EXPECT_TRUE(sock->emit("alice@LAB") && sock->emit("") && sock->end_of_message());
    EXPECT_FALSE(got_any_reply(*sock));
    EXPECT_TRUE(s.daemon.log_has(
        "WARNING - authentication failed for credential store attempt from <127.0.0.1:", 5000));
  }
  lsa_mgr store;
  ASSERT_TRUE(store.storePassword(u"carol@LAB", u"carol-pw-9"));
  // Fetches over an encrypted connection: a stored password, never the pool's.
  auto fetch = [&s](const char* user, std::string& password) {
    auto sock = s.start(CREDD_GET_PASSWD);
    if (!sock) return false;
    sock->encode();
    if (!sock->emit(user) || !sock->emit("LAB") || !sock->end_of_message()) return false;
    sock->decode();
    return sock->code(password) && sock->end_of_message();
  };
  std::string password;
  EXPECT_TRUE(fetch("carol", password));
  EXPECT_TRUE(password == "carol-pw-9");
  EXPECT_FALSE(fetch("quarlo_pool", password));
  EXPECT_TRUE(s.daemon.log_has("Fetched user carol@LAB password requested by alice@", 5000));
  EXPECT_TRUE(
      s.daemon.log_has("Refusing to fetch password for quarlo_pool@LAB requested by alice@", 5000));
  EXPECT_EQ(s.daemon.log().find("carol-pw-9"), std::string::npos);
  EXPECT_EQ(s.daemon.log().find("pool-secret-1"), std::string::npos);

  // The check query sends copies with the three attributes filled in.
  jovalin::Jovalin first, second;
  first.InsertString("Handle", "h1");
  first.InsertString("Scopes", "read");
  second.InsertExprText("Audience", "undefined");
  const jovalin::Jovalin* requests[] = {&first, &second};
  std::string text;
  EXPECT_EQ(check_credd_oauth_creds(requests, 2, text, s.target.get()),
            static_cast<int>(strlen("alice needs scitokens")));
  EXPECT_EQ(text, "alice needs scitokens");
  EXPECT_TRUE(s.daemon.log_has(
      "test daemon: check creds 0 Handle=\"h1\" Scopes=\"read\" Audience=\"\"", 5000));
  EXPECT_TRUE(
      s.daemon.log_has("test daemon: check creds 1 Handle=\"\" Scopes=\"\" Audience=\"\"", 5000));
  EXPECT_FALSE(first.LookupExpr("Audience"));  // the caller's records stay as they were

  // As root and without a target, the legacy store is local: no connection.
  EXPECT_EQ(
      store_cred_legacy("quarlo_pool@HOME", "local-pw", STORE_CRED_LEGACY_PWD, nullptr, false),
      STORE_CRED_SUCCESS);
  EXPECT_TRUE(stored_password("quarlo_pool", "HOME") == "local-pw");
  EXPECT_FALSE(s.client.log.has_line("Storing credential to local schedd"));
  EXPECT_FALSE(s.daemon.log_has("quarlo_pool@HOME"));
}

// CREDD_HOST naming this machine: the pool password is taken only from the
// machine's own address. The other address is a second address of the
// machine inside a private network namespace, so nothing leaves the host.
TEST(CredentialStore, CreddHostTakesThePoolPasswordOnlyFromTheMachinesOwnAddress) {
  const quarlo_test::NetworkNamespaceRun run =
      quarlo_test::run_in_network_namespace("10.77.0.1", [](int out_fd) {
        TempDir files;
        setenv("QUARLO_STATE_ROOT", (files / "state").c_str(), 1);
        TestDaemonOptions options = quarlo_test::admin_daemon_options(
            {"TESTD_CREDENTIAL_ROLE=true", "CREDD_HOST=127.0.0.1"});
        HandshakeClient client;
        client.set("SEC_CLIENT_AUTHENTICATION", "REQUIRED");
        TestDaemon daemon(options);
        if (!daemon.ok()) return 2;
        std::string report;
        // From the other address: a socket bound to it, the request by hand.
        {
          quarlo_sockaddr other;
          ReliSock sock;
          sock.set_timeout_raw(10);
          Daemon target(DT_ANY, daemon.loopback_address().c_str());
          int result = -1;
          if (other.from_ip_string("10.77.0.1") &&
              sock.bind(ADDRESS_PROTOCOL_IPV4, true, 0, true, &other) &&
              sock.connect(daemon.loopback_address().c_str(), 0, false, nullptr) == 1 &&
              target.startCommand(STORE_POOL_CRED, &sock, 10, &client.errors)) {
            sock.encode();
            if (sock.emit("LAB") && sock.emit("pool-secret-2") && sock.end_of_message()) {
              sock.decode();
              result = sock.code(result) && sock.end_of_message() ? result : -2;
            }
          }
          report += std::string("10.77.0.1=") +
                    (result >= 0 ? std::to_string(result) : "no-answer") + " ";
        }
        // From its own: the client as it is.
        SecMan::forgetAllSessions();
        classy_counted_ptr<Daemon> target(new Daemon(DT_ANY, daemon.loopback_address().c_str()));
        report += "127.0.0.1=" +
                  std::to_string(store_cred_legacy("quarlo_pool@LAB", "pool-secret-2", kPwdAdd,
                                                   target.get(), false)) +
                  " ";
        report += daemon.log_has("ERROR: attempt to set pool password remotely", 5000)
                      ? "refused-line"
                      : "no-refused-line";
        {  // The daemon's view of the requests, for a failure's message.
          std::istringstream lines(daemon.log());
          for (std::string line; std::getline(lines, line);) {
            if (line.find("STORE_POOL_CRED") != std::string::npos) report += "\n" + line;
          }
        }
        return write(out_fd, report.data(), report.size()) < 0 ? 3 : 0;
      });
  if (!run.ran) GTEST_SKIP() << run.problem;
  EXPECT_EQ(run.exit_status, 0) << run.output;
  // From the other address the daemon hangs up without an answer; from its
  // own it stores (1).
  EXPECT_EQ(run.output.substr(0, run.output.find('\n')),
            "10.77.0.1=no-answer 127.0.0.1=1 refused-line")
      << "on " << run.interface << ": " << run.output;
}

}  // namespace
}  // namespace credential_store_test
