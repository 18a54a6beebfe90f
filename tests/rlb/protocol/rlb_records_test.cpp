#include "rlb/protocol/rlb_records.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "rlb/protocol/connect_id.h"

namespace rlb_records_test {
namespace {

using namespace quarlo;

TEST(RlbRecords, RegistrationIsAReconnectOnlyWithAContactIdAndACookie) {
  const struct {
    const char* contact;
    const char* cookie;
    bool reconnect;
    uint32_t id;
    uint32_t cookie_value;
  } cases[] = {
      {nullptr, nullptr, false, 0, 0},
      {"127.0.0.1:9618#17", "99", true, 17, 99},
      {"127.0.0.1:9618?sock=b#4294967295", " 4294967295", true, 4294967295u, 4294967295u},
      {"127.0.0.1:9618", "99", false, 0, 0},    // no '#'
      {"127.0.0.1:9618#x", "99", false, 0, 0},  // no id after it
      {"127.0.0.1:9618#17", "abc", false, 0, 0},
      {"127.0.0.1:9618#17", "4294967296", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.contact ? c.contact : "(none)") + " / " +
                 (c.cookie ? c.cookie : ""));
    jovalin::Jovalin record;
    build_rlb_registration(record, "TESTD <127.0.0.1:5>", c.contact, c.cookie);
    int32_t command = 0;
    EXPECT_TRUE(record.ComputeAttrIntExact("Command", command));
    EXPECT_EQ(command, 67);
    RLBRegistration read;
    read_rlb_registration(record, read);
    EXPECT_TRUE(read.has_name);
    EXPECT_EQ(read.name, "TESTD <127.0.0.1:5>");
    EXPECT_EQ(read.reconnect, c.reconnect);
    if (c.reconnect) {
      EXPECT_EQ(read.id, c.id);
      EXPECT_EQ(read.cookie, c.cookie_value);
    }
  }
}

TEST(RlbRecords, RegistrationReplyCarriesTheWholeContactAndTheCookie) {
  jovalin::Jovalin reply;
  build_rlb_registration_reply(reply, "127.0.0.1:9618#3", 4000000000u);
  std::string contact;
  uint32_t cookie = 0;
  ASSERT_TRUE(read_rlb_registration_reply(reply, contact, cookie));
  EXPECT_EQ(contact, "127.0.0.1:9618#3");
  EXPECT_EQ(cookie, 4000000000u);
  std::string cookie_text;
  EXPECT_TRUE(reply.ComputeAttrString("ClaimId", cookie_text));
  EXPECT_EQ(cookie_text, "4000000000");

  jovalin::Jovalin without_id;
  build_rlb_registration_reply(without_id, "127.0.0.1:9618", 1);
  EXPECT_FALSE(read_rlb_registration_reply(without_id, contact, cookie));
}

TEST(RlbRecords, RequestNeedsIdAddressAndConnectId) {
  const struct {
    const char* id;
    const char* connect_id;
    const char* my_address;
    RLBRequestCheck check;
  } cases[] = {
      {"17", "ab", "<127.0.0.1:5>", RLBRequestCheck::ok},
      {" 17junk", "ab", "<127.0.0.1:5>", RLBRequestCheck::ok},
      {"17", "ab", nullptr, RLBRequestCheck::missing_attributes},  // refused, though allowed
      {nullptr, "ab", "<127.0.0.1:5>", RLBRequestCheck::missing_attributes},
      {"17", nullptr, "<127.0.0.1:5>", RLBRequestCheck::missing_attributes},
      {"#17", "ab", "<127.0.0.1:5>", RLBRequestCheck::invalid_id},
      {"-1", "ab", "<127.0.0.1:5>", RLBRequestCheck::invalid_id},
      {"4294967296", "ab", "<127.0.0.1:5>", RLBRequestCheck::invalid_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id ? c.id : "(none)");
    jovalin::Jovalin record;
    build_rlb_request(record, c.id, c.connect_id, "TOOL", c.my_address);
    RLBRequest request;
    EXPECT_EQ(check_rlb_request(record, request), c.check);
    if (c.check == RLBRequestCheck::ok) {
      EXPECT_EQ(request.id, 17u);
      EXPECT_EQ(request.connect_id, "ab");
      EXPECT_EQ(request.my_address, "<127.0.0.1:5>");
      EXPECT_EQ(request.name, "TOOL");
    }
  }
  // An attribute of the wrong type counts as missing.
  jovalin::Jovalin typed;
  typed.InsertInt("RLBID", 17);
  typed.InsertString("ClaimId", "ab");
  typed.InsertString("MyAddress", "<127.0.0.1:5>");
  RLBRequest request;
  EXPECT_EQ(check_rlb_request(typed, request), RLBRequestCheck::missing_attributes);
}

TEST(RlbRecords, ForwardedRequestHelloAndResultCarryTheSameIds) {
  jovalin::Jovalin forwarded;
  build_rlb_forwarded_request(forwarded, "<127.0.0.1:5>", "c0ffee", "TOOL on <127.0.0.1:6>", 42);
  RLBForwardedRequest request;
  ASSERT_TRUE(read_rlb_forwarded_request(forwarded, request));
  EXPECT_EQ(request.my_address, "<127.0.0.1:5>");
  EXPECT_EQ(request.connect_id, "c0ffee");
  EXPECT_EQ(request.name, "TOOL on <127.0.0.1:6>");
  EXPECT_EQ(request.request_id_text, "42");

  jovalin::Jovalin hello;
  build_rlb_hello(hello, request);
  RLBForwardedRequest greeted;
  ASSERT_TRUE(read_rlb_hello(hello, greeted));
  EXPECT_EQ(greeted.connect_id, "c0ffee");
  EXPECT_EQ(greeted.request_id_text, "42");
  EXPECT_EQ(greeted.my_address, "<127.0.0.1:5>");

  jovalin::Jovalin failed;
  build_rlb_result(failed, request, false, "failed to connect");
  RLBResult result;
  read_rlb_result(failed, result);
  EXPECT_FALSE(result.result);
  EXPECT_EQ(result.error, "failed to connect");
  EXPECT_TRUE(result.request_id_valid);
  EXPECT_EQ(result.request_id, 42u);
  EXPECT_EQ(result.connect_id, "c0ffee");

  // Without Command 68, or with a RequestID that is no id, it is no request.
  jovalin::Jovalin wrong = forwarded;
  wrong.InsertInt("Command", 67);
  EXPECT_FALSE(read_rlb_forwarded_request(wrong, request));
  wrong = forwarded;
  wrong.InsertString("RequestID", "x");
  EXPECT_FALSE(read_rlb_forwarded_request(wrong, request));
}

TEST(RlbRecords, AResultWithNothingInItIsAFailureWithoutARequestId) {
  jovalin::Jovalin empty;
  RLBResult result;
  read_rlb_result(empty, result);
  EXPECT_FALSE(result.result);
  EXPECT_EQ(result.error, "");
  EXPECT_FALSE(result.request_id_valid);
  // Result of another type is not a success.
  jovalin::Jovalin typed;
  typed.InsertInt("Result", 1);
  typed.InsertString("RequestID", "7");
  read_rlb_result(typed, result);
  EXPECT_FALSE(result.result);
  EXPECT_TRUE(result.request_id_valid);
}

TEST(RlbRecords, ReplyAndHeartbeat) {
  bool success = true;
  std::string error;
  bool has_error = true;
  jovalin::Jovalin refused;
  build_rlb_reply(refused, false, "");
  ASSERT_TRUE(read_rlb_reply(refused, success, error, has_error));
  EXPECT_FALSE(success);
  EXPECT_TRUE(has_error);  // an empty text is still given
  jovalin::Jovalin granted;
  build_rlb_reply(granted, true, nullptr);
  ASSERT_TRUE(read_rlb_reply(granted, success, error, has_error));
  EXPECT_TRUE(success);
  EXPECT_FALSE(has_error);
  EXPECT_FALSE(read_rlb_reply(jovalin::Jovalin(), success, error, has_error));

  jovalin::Jovalin heartbeat;
  build_rlb_heartbeat(heartbeat);
  EXPECT_TRUE(is_rlb_heartbeat(heartbeat));
  jovalin::Jovalin text_command;
  text_command.InsertString("Command", "441");
  EXPECT_FALSE(is_rlb_heartbeat(text_command));
}

TEST(RlbConnectId, FortyLowerCaseHexCharactersEachTimeNew) {
  const std::regex form("^[0-9a-f]{40}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = make_rlb_connect_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace rlb_records_test
