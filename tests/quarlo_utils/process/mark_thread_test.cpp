/*
 * Checks thread_safe_transition through its two visible effects: the hook it runs, tallied in a
 * shared counter, and the lines it writes to a log in a temporary directory. The calls run in a
 * fixed order, before and after the hooks are installed and the verbose bit is set, so the two
 * effects can be told apart.
 */
#include "quarlo_utils/process/mark_thread.h"

#include <gtest/gtest.h>

#include "quarlo_utils/logging/dprintf.h"
#include "tests/support/log_test_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;

int hook_calls = 0;
void count_hook() { ++hook_calls; }

TEST(ThreadMarkers, HooksAndTheirLogLines) {
  EXPECT_EXIT(thread_safe_transition(3, false, nullptr, nullptr, nullptr, 0),
              testing::ExitedWithCode(4), "unexpected mode: 3");
  quarlo_test::TempDir dir;
  DebugOutputConfig row;
  row.path = dir / "log";
  row.categories = 3 | (1u << D_THREADS);
  row.header_flags = D_NOHEADER;
  dprintf_install_outputs(&row, 1);

  thread_safe_transition(1, true, "quiet", nullptr, "a/b/file.cpp", 7);  // no hook yet
  set_thread_safe_hooks(count_hook, count_hook);
  thread_safe_transition(2, true, "not verbose", nullptr, "a/b/file.cpp", 7);
  dprintf_verbose_categories |= 1u << D_THREADS;
  thread_safe_transition(1, true, "read", nullptr, "a/b/file.cpp", 9);
  thread_safe_transition(2, false, "unlogged", nullptr, "file.cpp", 9);
  // The call made before the hooks were installed adds nothing; the three later ones add one each,
  // whether or not they log.
  EXPECT_EQ(hook_calls, 3);
  const auto lines = quarlo_test::lines_of(quarlo_test::read_file(dir / "log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Entering thread safe start [read] in file.cpp:9 ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("Leaving thread safe start [read] in file.cpp:9 ", 0), 0u) << lines[1];
}

}  // namespace
