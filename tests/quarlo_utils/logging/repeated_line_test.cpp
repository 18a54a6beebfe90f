#include "quarlo_utils/logging/repeated_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace repeated_line_test {
namespace {

using quarlo::D_ALWAYS;

const std::string kNote = "more lines like the next were left out since the last one written)";

// The first line is written, those within the interval are left out, and
// the next one due is written after a note of how many were left out.
TEST(RepeatedLine, AFloodCostsALineAnIntervalWithTheCountLeftOut) {
  quarlo_test::LogCapture log;
  quarlo::RepeatedLine line(1000);
  EXPECT_TRUE(quarlo::dprintf_repeated(line, D_ALWAYS, "peer %d said no\n", 1));
  for (int i = 2; i <= 50; ++i) {
    EXPECT_FALSE(quarlo::dprintf_repeated(line, D_ALWAYS, "peer %d said no\n", i));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(quarlo::dprintf_repeated(line, D_ALWAYS, "peer %d said no\n", 51));
  EXPECT_EQ((std::vector<std::string>{"peer 1 said no", "(49 " + kNote, "peer 51 said no"}),
            log.lines());
}

// A line with a burst writes that many as they come, then is limited; an
// interval gives one back.
TEST(RepeatedLine, ABurstIsWrittenWholeThenTheLimitHolds) {
  quarlo_test::LogCapture log;
  quarlo::RepeatedLine line(1000, 3);
  for (int i = 1; i <= 10; ++i) quarlo::dprintf_repeated(line, D_ALWAYS, "refusal %d\n", i);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  quarlo::dprintf_repeated(line, D_ALWAYS, "refusal %d\n", 11);
  EXPECT_EQ((std::vector<std::string>{"refusal 1", "refusal 2", "refusal 3", "(7 " + kNote,
                                      "refusal 11"}),
            log.lines());
}

// While the peer is not yet authorized the line is kept to its limit; once
// it is, every line is written and none counts as left out.
TEST(RepeatedLine, OnlyLinesOfPeersNotYetAuthorizedAreLimited) {
  quarlo_test::LogCapture log;
  quarlo::RepeatedLine line(60000);
  for (int i = 0; i < 3; ++i) {
    quarlo::dprintf_repeated_if(true, line, D_ALWAYS, "unauthorized %d\n", i);
    EXPECT_TRUE(quarlo::dprintf_repeated_if(false, line, D_ALWAYS, "authorized %d\n", i));
  }
  EXPECT_EQ(
      (std::vector<std::string>{"unauthorized 0", "authorized 0", "authorized 1", "authorized 2"}),
      log.lines());
}

}  // namespace
}  // namespace repeated_line_test
