/*
 * Checks the text form of an RLB contact, which is an address and a decimal id joined by '#':
 * building it, reading the id back and splitting it into its two parts. The tables seed the
 * outputs with a sentinel, 12345 or "old", so a parser that writes before it fails is caught.
 * Building and parsing are also run against each other, so a change to one side alone breaks the
 * round trip.
 */
#include "quarlo_utils/addresses/rlb_contact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/log_capture.h"

namespace {

using namespace quarlo;

TEST(RlbContact, MakesTheContactText) {
  EXPECT_EQ(make_rlb_contact("10.0.0.9:9620?sock=b", 17), "10.0.0.9:9620?sock=b#17");
  // The largest uint32_t; formatted as a signed number it would come out as -1.
  EXPECT_EQ(make_rlb_contact("h", 4294967295u), "h#4294967295");
}

TEST(RlbContact, ParsesIdsOfAtMost32Bits) {
  // Leading blanks, a plus sign and text after the digits are tolerated, but there must be a digit
  // to start from, and a minus sign is refused rather than wrapped.
  const struct {
    const char* text;
    bool ok;
    uint32_t id;
  } cases[] = {
      {"17", true, 17},
      {"  \t17", true, 17},
      {"17abc", true, 17},
      {"+5", true, 5},
      {"4294967295", true, 4294967295u},
      {"0", true, 0},
      {"4294967296", false, 0},  // refused, never wrapped
      {"99999999999999999999999", false, 0},
      {"-1", false, 0},
      {"", false, 0},
      {"#17", false, 0},
      {"abc", false, 0},
      {nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    uint32_t id = 12345;
    EXPECT_EQ(parse_rlb_id(c.text, id), c.ok);
    EXPECT_EQ(id, c.ok ? c.id : 12345u);  // untouched on failure
  }
}

TEST(RlbContact, IdsRoundTripThroughTheirTextAndTheContact) {
  // 2147483648 is 2^31, the first id that a signed 32-bit step on the way would turn negative.
  for (uint32_t id : {0u, 1u, 17u, 2147483648u, 4294967295u}) {
    SCOPED_TRACE(id);
    uint32_t back = 12345;
    ASSERT_TRUE(parse_rlb_id(format_rlb_id(id).c_str(), back));
    EXPECT_EQ(back, id);
    // Reset, so that the second parse cannot pass on the value left by the first.
    back = 12345;
    ASSERT_TRUE(parse_rlb_contact_id(make_rlb_contact("127.0.0.1:9620?sock=b", id).c_str(), back));
    EXPECT_EQ(back, id);
  }
  EXPECT_EQ(format_rlb_id(4294967295u), "4294967295");
}

TEST(RlbContact, ContactIdIsTheNumberAfterTheFirstHash) {
  // "a#17#5" leaves "17#5" after the first '#', which reads as 17, while "a##17" leaves "#17",
  // which has no leading digit and fails.
  const struct {
    const char* contact;
    bool ok;
    uint32_t id;
  } cases[] = {
      {"10.0.0.9:9620#17", true, 17}, {"a#17#5", true, 17},  // only the first '#' splits
      {"a# 17x", true, 17},                                  // as parse_rlb_id reads it
      {"10.0.0.9:9620", false, 0},    {"a#", false, 0},     {"a##17", false, 0},
      {"a#4294967296", false, 0},     {nullptr, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contact ? c.contact : "(null)");
    uint32_t id = 12345;
    EXPECT_EQ(parse_rlb_contact_id(c.contact, id), c.ok);
    EXPECT_EQ(id, c.ok ? c.id : 12345u);
  }
}

TEST(RlbContact, SplitsAtTheFirstHash) {
  const struct {
    const char* contact;
    const char* address;
    // Compared as text: splitting does not ask for a number, so "b#c" and an empty id both
    // succeed.
    const char* id;
  } cases[] = {
      {"10.0.0.9:9620#17", "10.0.0.9:9620", "17"},
      {"a#b#c", "a", "b#c"},
      {"#", "", ""},
      {"h?sock=x#", "h?sock=x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.contact);
    std::string address = "old";
    std::string id = "old";
    EXPECT_TRUE(split_rlb_contact(c.contact, address, id, "target", nullptr));
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(id, c.id);
  }
}

TEST(RlbContact, ContactWithoutHashIsReportedOnTheStackOrInTheLog) {
  std::string address = "old";
  std::string id = "old";
  ErrorStack errors;
  EXPECT_FALSE(split_rlb_contact("10.0.0.9:9620", address, id, "the schedd", &errors));
  EXPECT_EQ(errors.fullText(),
            "RLBClient:6001:Bad RLB contact '10.0.0.9:9620' when connecting "
            "to the schedd.");
  EXPECT_EQ(address, "old");
  EXPECT_EQ(id, "old");

  // Capturing starts after the first call, so the single expected line belongs to the call without
  // an error stack.
  quarlo_test::LogCapture log;
  EXPECT_FALSE(split_rlb_contact("nohash", address, id, "x", nullptr));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"Bad RLB contact 'nohash' when connecting to x."});
}

}  // namespace
