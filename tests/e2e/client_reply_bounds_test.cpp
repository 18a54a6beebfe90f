// What a reply brings the client library, against the test daemon playing a
// hostile server on 127.0.0.1 (a daemon of its own per case): a collector
// that sends a million records for a query limited to 100 or fails in the
// middle of its answer, token commands that answer success with an empty
// token or list requests without end, an instance id cut short, and a peer
// that takes the connection and never answers. Each call keeps only
// what was asked, never succeeds without its payload, and fails with its
// cause where the caller can read it.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/quarlo_query.h"
#include "quarlo_daemon_client/commands/daemon_types.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/records/matching/compat_jovalin_list.h"
#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/heap_in_use.h"
#include "tests/support/loopback_pair.h"
#include "tests/support/refused_port.h"
#include "tests/support/test_daemon/test_daemon_commands.h"
#include "tests/support/test_daemon_fixture.h"

namespace client_reply_bounds_test {
namespace {

using quarlo::ErrorStack;
using quarlo_test::HandshakeClient;
using quarlo_test::stack_has_error;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

TestDaemonOptions hostile(std::vector<std::string> lies) {
  TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings(std::move(lies));
  options.report = false;
  return options;
}

// A port on 127.0.0.1 whose connections the host completes and nobody ever
// reads or answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = quarlo_test::loopback_address(0);
    socklen_t length = sizeof address;
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(fd_, 8) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    port_ = ntohs(address.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::string address() const { return "<127.0.0.1:" + std::to_string(port_) + ">"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// The records a query hands over, and the most heap the process held
// while they came.
struct Kept {
  quarlo::JovalinList records;
  size_t base = quarlo_test::heap_in_use();
  size_t most = 0;
};

bool keep(void* data, jovalin::Jovalin* record) {
  Kept& kept = *static_cast<Kept*>(data);
  kept.records.appendRecord(record);
  kept.most = std::max(
      kept.most, quarlo_test::heap_in_use() - std::min(kept.base, quarlo_test::heap_in_use()));
  return false;
}

TEST(ClientReplyBounds, AQueryKeepsToItsLimitWhateverTheCollectorSends) {
  HandshakeClient client;
  TestDaemon collector(hostile({"TESTD_COLLECTOR=true"}));
  ASSERT_TRUE(collector.ok());
  quarlo_test::role_record(collector.loopback_address(), quarlo_test::TESTD_COLLECTOR,
                           "fault flood:1000000");

  quarlo::QuarloQuery query(quarlo::QRT_MACHINE);
  query.setResultLimit(100);
  Kept kept;
  ErrorStack errors;
  EXPECT_EQ(quarlo::QUERY_OK,
            query.runQuery(keep, &kept, collector.loopback_address().c_str(), &errors))
      << errors.fullText();
  EXPECT_EQ(100, kept.records.length());
  EXPECT_LT(kept.most, size_t{256} << 20);
  EXPECT_TRUE(client.log.has_line_containing("sent more than the 100 records the query asked for"));
  EXPECT_TRUE(errors.isEmpty()) << errors.fullText();
}

TEST(ClientReplyBounds, AFailedQuerySaysWhatFailedAndWithWhichCollector) {
  HandshakeClient client;
  client.set("QUERY_TIMEOUT", "1");
  TestDaemon collector(hostile({"TESTD_COLLECTOR=true"}));
  ASSERT_TRUE(collector.ok());
  const std::string addr = collector.loopback_address();
  quarlo_test::RefusedPort nobody;
  const struct {
    const char* fault;
    std::string target;
    std::string cause;
  } cases[] = {
      {"none", nobody.address(), "Failed to start the query command on " + nobody.address()},
      {"garbage", addr, "Failed to read record 1 of the answer of " + addr},
      // Last: the collector sleeps on its loop past the query's time-out.
      {"slow:3000", addr, "Failed to read the answer of " + addr + " after 0 records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    quarlo_test::role_record(addr, quarlo_test::TESTD_COLLECTOR, std::string("fault ") + c.fault);
    quarlo::QuarloQuery query(quarlo::QRT_MACHINE);
    quarlo::JovalinList records;
    ErrorStack errors;
    EXPECT_EQ(quarlo::QUERY_COMM_ERROR, query.fetchRecords(records, c.target.c_str(), &errors));
    EXPECT_TRUE(stack_has_error(errors, quarlo::QUERY_COMM_ERROR, c.cause)) << errors.fullText();
  }
}

TEST(ClientReplyBounds, AnEmptyTokenIsNoToken) {
  HandshakeClient client;
  TestDaemon daemon(hostile({"TESTD_TOKEN_FAULT=empty"}));
  ASSERT_TRUE(daemon.ok());
  quarlo::Daemon handle(quarlo::DT_ANY, daemon.loopback_address().c_str());
  const std::string at = "from remote daemon at '" + daemon.loopback_address() + "'";
  // Each call, run on the handle: its result, its token left as given.
  const struct {
    const char* name;
    bool (*call)(quarlo::Daemon&, std::string&, ErrorStack&);
  } callers[] = {
      {"getSessionToken",
       [](quarlo::Daemon& d, std::string& token, ErrorStack& errors) {
         return d.getSessionToken({"READ"}, 60, token, &errors);
       }},
      {"exchangeSciToken",
       [](quarlo::Daemon& d, std::string& token, ErrorStack& errors) {
         return d.exchangeSciToken("a.b.c", token, errors);
       }},
  };
  for (const auto& caller : callers) {
    SCOPED_TRACE(caller.name);
    ErrorStack errors;
    std::string token = "kept";
    EXPECT_FALSE(caller.call(handle, token, errors));
    EXPECT_EQ("kept", token);
    EXPECT_TRUE(stack_has_error(errors, 1,
                                std::string("Daemon::") + caller.name +
                                    "() received a malformed ad containing no resulting token "
                                    "and no error message, " +
                                    at))
        << errors.fullText();
  }
  {
    // The same reply to a start: neither a token nor a request id.
    ErrorStack errors;
    std::string token;
    std::string request_id;
    EXPECT_FALSE(
        handle.startTokenRequest("bob@pool.test", {}, -1, "c1", token, request_id, &errors));
    EXPECT_TRUE(stack_has_error(errors, 1, "Daemon::startTokenRequest() received a malformed ad"))
        << errors.fullText();
  }
  {
    // To a finish it says the request still waits for approval.
    ErrorStack errors;
    std::string token = "unset";
    EXPECT_TRUE(handle.finishTokenRequest("c1", "0000001", token, &errors)) << errors.fullText();
    EXPECT_EQ("", token);
  }
}

TEST(ClientReplyBounds, AListOfTokenRequestsEndsAtWhatADaemonKeeps) {
  HandshakeClient client;
  TestDaemon daemon(hostile({"TESTD_TOKEN_FAULT=endless"}));
  ASSERT_TRUE(daemon.ok());
  quarlo::Daemon handle(quarlo::DT_ANY, daemon.loopback_address().c_str());
  ErrorStack errors;
  std::vector<jovalin::Jovalin> records;
  EXPECT_FALSE(handle.listTokenRequest("", records, &errors));
  EXPECT_EQ(1000u, records.size());
  EXPECT_TRUE(stack_has_error(errors, 2,
                              "Remote daemon at '" + daemon.loopback_address() +
                                  "' listed more token requests than a daemon keeps (1000)"))
      << errors.fullText();
}

TEST(ClientReplyBounds, AnInstanceIdIsSixteenBytesOrAFailureWithItsCause) {
  HandshakeClient client;
  TestDaemon daemon(hostile({"TESTD_INSTANCE_BYTES=8"}));
  ASSERT_TRUE(daemon.ok());
  SilentPeer silent;
  ASSERT_TRUE(silent.ok());
  const struct {
    const char* what;
    std::string target;
    int code;
    std::string cause;
  } cases[] = {
      {"a short id", daemon.loopback_address(), quarlo::CA_INVALID_REPLY,
       "Failed to get the instance ID of the daemon at '" + daemon.loopback_address() +
           "': the reply holds 8 of the 16 bytes of an ID"},
      {"a silent peer", silent.address(), quarlo::CA_COMMUNICATION_ERROR,
       "Failed to get the instance ID of the daemon at '" + silent.address() +
           "': the command DC_QUERY_INSTANCE failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    quarlo::Daemon handle(quarlo::DT_ANY, c.target.c_str());
    std::string id = "kept";
    EXPECT_FALSE(handle.getInstanceID(id));
    EXPECT_EQ("kept", id);
    EXPECT_EQ(c.code, handle.errorCode());
    const std::string error = handle.error() ? handle.error() : "";
    EXPECT_EQ(0u, error.find(c.cause)) << error;
  }
}

}  // namespace
}  // namespace client_reply_bounds_test
