// The texts for unnamed command numbers are made under a lock: threads
// that log the same numbers at once share one text per number.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"

namespace unnamed_command_texts_test {
namespace {

TEST(UnnamedCommandTexts, ThreadsMakingThemAtOnceShareOnePerNumber) {
  constexpr int kThreads = 4;
  constexpr int kNumbers = 200;
  std::vector<std::vector<const char*>> seen(kThreads, std::vector<const char*>(kNumbers));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] {
      for (int n = 0; n < kNumbers; ++n) seen[t][n] = quarlo::command_name_or_number(100000 + n);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n = 0; n < kNumbers; ++n) {
    EXPECT_EQ("command " + std::to_string(100000 + n), seen[0][n]);
    for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[0][n], seen[t][n]) << n;
  }
}

}  // namespace
}  // namespace unnamed_command_texts_test
