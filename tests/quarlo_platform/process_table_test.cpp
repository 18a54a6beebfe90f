/*
 * Checks the system process table and the one-letter process state against live processes. The
 * table is a chain of variable-length entries, each holding the offset to the next; it is read
 * once with ample room and once with too little. The state test drives a forked child through
 * stop, kill and reap, and waits for each change before it reads the letter.
 */
#include "quarlo_platform/processes/process_table.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarlo_platform::SystemProcessInformation;

// Walks the entries a fill wrote; the pids met, in order.
std::vector<uint32_t> walk(const unsigned char* buffer, uint32_t size) {
  std::vector<uint32_t> pids;
  size_t offset = 0;
  for (;;) {
    EXPECT_LE(offset + sizeof(SystemProcessInformation), size);
    const auto* entry = reinterpret_cast<const SystemProcessInformation*>(buffer + offset);
    pids.push_back(entry->unique_process_id);
    // A zero offset marks the last entry; otherwise it is relative to the current entry, not to
    // the buffer's start.
    if (entry->next_entry_offset == 0) break;
    offset += entry->next_entry_offset;
  }
  return pids;
}

TEST(SystemProcessInformation, WholeTableFitsOrOnlyWholeEntriesAreWritten) {
  std::vector<unsigned char> big(4 << 20);
  uint32_t needed = 0;
  ASSERT_EQ(quarlo_platform::query_system_process_information(big.data(), big.size(), &needed),
            quarlo_platform::kStatusSuccess);
  const std::vector<uint32_t> all = walk(big.data(), big.size());
  ASSERT_GE(all.size(), 2u);

  // The calling process is there, with its parent, its thread and its name.
  const uint32_t self = quarlo_platform::current_process_id();
  size_t offset = 0;
  for (;;) {
    const auto* entry = reinterpret_cast<const SystemProcessInformation*>(big.data() + offset);
    if (entry->unique_process_id == self) {
      EXPECT_EQ(entry->inherited_from_unique_process_id,
                quarlo_platform::current_parent_process_id());
      EXPECT_GE(entry->number_of_threads, 1u);
      // Thread records follow the entry directly, and the image name comes after the last of them,
      // so the thread count is needed to find the name.
      const auto* threads =
          reinterpret_cast<const quarlo_platform::SystemThreadInformation*>(entry + 1);
      // On Linux the main thread's id equals the process id.
      EXPECT_EQ(threads[0].unique_thread, self);
      const char* name = reinterpret_cast<const char*>(threads + entry->number_of_threads);
      // The length bounds the string, so the check does not depend on a terminator.
      EXPECT_EQ(std::string(name, entry->image_name_length),
                "test_quarlo_pla");  // 15 characters kept
      break;
    }
    ASSERT_NE(entry->next_entry_offset, 0u) << "own process missing";
    offset += entry->next_entry_offset;
  }

  // A buffer too small for the table keeps whole entries only.
  const uint32_t small_size = static_cast<uint32_t>(needed / 2);
  std::vector<unsigned char> small(small_size);
  uint32_t needed_again = 0;
  EXPECT_EQ(
      quarlo_platform::query_system_process_information(small.data(), small_size, &needed_again),
      quarlo_platform::kStatusInfoLengthMismatch);
  EXPECT_GT(needed_again, small_size);
  // The walk ends only at a zero offset, so this also shows that the last entry that fitted was
  // closed off properly.
  const std::vector<uint32_t> some = walk(small.data(), small_size);
  EXPECT_LT(some.size(), all.size());
}

// The state a process is in, as a kill waiting on it reads it: running,
// stopped, ended and not yet reaped, gone.
TEST(ProcessStateLetter, TellsRunningStoppedEndedAndGone) {
  EXPECT_EQ(quarlo_platform::process_state_letter(getpid()), 'R');
  const pid_t child = fork();
  if (child == 0) {
    // The child must never return into the test runner; it sleeps here until the parent kills it.
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  const auto pid = static_cast<quarlo_platform::ProcessId>(child);
  ASSERT_EQ(kill(child, SIGSTOP), 0);
  int status = 0;
  // WUNTRACED makes the wait return once the child has stopped, so the letter is not read too
  // early.
  ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
  EXPECT_EQ(quarlo_platform::process_state_letter(pid), 'T');
  ASSERT_EQ(kill(child, SIGKILL), 0);
  // WNOWAIT leaves the ended child unreaped, which is what keeps it visible as 'Z'; the plain
  // waitpid below reaps it and turns the answer into 'X'.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), nullptr, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(quarlo_platform::process_state_letter(pid), 'Z');
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(quarlo_platform::process_state_letter(pid), 'X');
}

}  // namespace
