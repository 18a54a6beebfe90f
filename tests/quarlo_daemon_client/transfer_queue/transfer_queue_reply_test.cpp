// A transfer-queue manager's reply as the client reads it: a grant, with or
// without a report interval; a negative interval, which would have a report
// sent with every block of a transfer, is no grant.
#include "quarlo_daemon_client/transfer_queue/transfer_queue_reply.h"

#include <gtest/gtest.h>

#include <string>

#include "jovalin/expressions/jovalin.h"

namespace {

using quarlo::TransferQueueReply;

struct ReplyCase {
  const char* name;
  int interval;  // -1000: no ReportInterval
  TransferQueueReply::Outcome outcome;
  const char* reason;
};

const ReplyCase kReplies[] = {
    {"interval", 10, TransferQueueReply::GRANTED, ""},
    {"no_interval", -1000, TransferQueueReply::GRANTED, ""},
    {"zero_interval", 0, TransferQueueReply::GRANTED, ""},
    {"negative_interval", -5, TransferQueueReply::INVALID, "ReportInterval -5 is negative"},
};

TEST(TransferQueueReplyTest, AGrantKeepsOnlyAnIntervalThatCanBe) {
  for (const ReplyCase& c : kReplies) {
    jovalin::Jovalin reply;
    reply.InsertInt("Result", 1);
    if (c.interval != -1000) reply.InsertInt("ReportInterval", c.interval);
    const TransferQueueReply out =
        quarlo::interpret_transfer_queue_reply(&reply, "manager at <127.0.0.1:1>", "1.0", "f");
    EXPECT_EQ(c.outcome, out.outcome) << c.name;
    if (*c.reason) {
      EXPECT_NE(out.reason.find(c.reason), std::string::npos) << c.name << ": " << out.reason;
      EXPECT_NE(out.reason.find("manager at <127.0.0.1:1>"), std::string::npos) << out.reason;
    } else {
      EXPECT_TRUE(out.reason.empty()) << c.name << ": " << out.reason;
    }
  }
}

}  // namespace
