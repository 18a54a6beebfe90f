/*
 * Keeps and compares the ancestor entries that identify a process's family. fromEnvironment loads
 * entries from an environment list, while appendChild builds a new one with formatEntry and stores
 * it through add. make_ancestor_stamp supplies a time and a counter value of the kind such an
 * entry holds, and matchAll decides whether one table's entries all occur in another. The active
 * flags say which slots hold text, and the count limits how many slots add, matchAll and dump
 * visit.
 */
#include "quarlo_utils/process/pid_env_id.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/random/random_numbers.h"

namespace quarlo {
namespace {

// The slots to look at: the count, kept within the table.
int slots_in_use(int32_t num) { return num < 0 ? 0 : (num > PIDENVID_MAX ? PIDENVID_MAX : num); }

}  // namespace

void PidEnvID::reset() {
  memset(static_cast<void*>(this), 0, sizeof *this);
  // Set after the memset, which clears the count along with the slots and their padding.
  num = PIDENVID_MAX;
}

void PidEnvID::copyFrom(const PidEnvID& other) {
  // Without this test, copying a table onto itself would wipe it in reset before anything was
  // read.
  if (&other == this) return;
  reset();
  // The count is taken as it stands, even out of range; the loop below does not depend on it.
  num = other.num;
  for (int i = 0; i < PIDENVID_MAX; ++i) {
    ancestors[i].active = other.ancestors[i].active;
    if (other.ancestors[i].active) {
      memcpy(ancestors[i].envid, other.ancestors[i].envid, PIDENVID_ENVID_SIZE);
      ancestors[i].envid[PIDENVID_ENVID_SIZE - 1] = '\0';
    }
  }
}

int PidEnvID::matchAll(const PidEnvID& other) const {
  if (num <= 0) return 1;
  const int mine = slots_in_use(num);
  const int theirs = slots_in_use(other.num);
  int wanted = 0;
  int found = 0;
  for (int i = 0; i < mine && ancestors[i].active; ++i) {
    ++wanted;
    for (int j = 0; j < theirs && other.ancestors[j].active; ++j) {
      if (strncmp(ancestors[i].envid, other.ancestors[j].envid, PIDENVID_ENVID_SIZE) == 0) {
        // One entry of the other table is enough: counting every equal
        // pair would let duplicates there stand in for an entry missing.
        ++found;
        // With A and B here and A twice in the other table, found is 1 and wanted 2, so there is
        // no match.
        break;
      }
    }
  }
  // An empty table would otherwise match everything, as 0 found equals 0 wanted.
  return wanted >= 1 && found == wanted ? 0 : 1;
}

int PidEnvID::add(const char* text) {
  const int slots = slots_in_use(num);
  for (int i = 0; i < slots; ++i) {
    if (ancestors[i].active) continue;
    // The length is looked at only once a free slot is found, so a full table answers 1 even for a
    // text that is too long.
    if (strlen(text) >= PIDENVID_ENVID_SIZE - 1) return 2;
    // strncpy fills the rest with zeros, so nothing of an earlier text remains behind the new one.
    strncpy(ancestors[i].envid, text, PIDENVID_ENVID_SIZE - 1);
    ancestors[i].envid[PIDENVID_ENVID_SIZE - 1] = '\0';
    ancestors[i].active = 1;
    return 0;
  }
  return 1;
}

int PidEnvID::formatEntry(char* buffer, size_t size, int forker_pid, int forked_pid, uint32_t time,
                          uint32_t stamp) {
  // Any entry fits in PIDENVID_ENVID_SIZE bytes; a smaller buffer is
  // refused whole rather than written past.
  if (!buffer || size < static_cast<size_t>(PIDENVID_ENVID_SIZE)) return 2;
  // The longest entry has 17 + 11 + 1 + 11 + 1 + 10 + 1 + 10 = 62 characters. Pids 100 and 200,
  // time 5 and stamp 7 give "_QUARLO_ANCESTOR_100=200:5:7".
  const int written = snprintf(buffer, size, "%s%d=%d:%" PRIu32 ":%" PRIu32, PIDENVID_PREFIX,
                               forker_pid, forked_pid, time, stamp);
  return written < 0 || static_cast<size_t>(written) >= size ? 2 : 0;
}

int PidEnvID::appendChild(int forker_pid, int forked_pid, uint32_t time, uint32_t stamp) {
  char entry[PIDENVID_ENVID_SIZE];
  if (formatEntry(entry, sizeof entry, forker_pid, forked_pid, time, stamp) == 2) return 2;
  return add(entry) == 2 ? 2 : 0;
}

// Neither clears the table nor changes the count: slots beyond the last entry found keep what they
// held, so start from a reset table.
int PidEnvID::fromEnvironment(const char* const* environment) {
  if (!environment) return 0;
  int slot = 0;
  for (const char* const* entry = environment; *entry; ++entry) {
    if (strncmp(*entry, PIDENVID_PREFIX, PIDENVID_PREFIX_LEN) != 0) continue;
    if (slot >= PIDENVID_MAX) return 1;
    if (strlen(*entry) >= PIDENVID_ENVID_SIZE - 1) return 2;
    strncpy(ancestors[slot].envid, *entry, PIDENVID_ENVID_SIZE - 1);
    ancestors[slot].envid[PIDENVID_ENVID_SIZE - 1] = '\0';
    ancestors[slot].active = 1;
    ++slot;
  }
  return 0;
}

int PidEnvID::parseEntry(const char* text, int* forker_pid, int* forked_pid, uint32_t* time,
                         uint32_t* stamp) {
  int forker = 0;
  int forked = 0;
  unsigned long when = 0;
  unsigned stamp_value = 0;
  // The prefix is spelled out in the format and must stay the same as PIDENVID_PREFIX. Text after
  // the fourth number is ignored, and on failure the caller's variables are left untouched.
  if (!text ||
      sscanf(text, "_QUARLO_ANCESTOR_%d=%d:%lu:%u", &forker, &forked, &when, &stamp_value) != 4) {
    return 3;
  }
  if (forker_pid) *forker_pid = forker;
  if (forked_pid) *forked_pid = forked;
  if (time) *time = static_cast<uint32_t>(when);
  if (stamp) *stamp = stamp_value;
  return 0;
}

void PidEnvID::dump(int log_level) const {
  dprintf(log_level, "PidEnvID: There are %d entries total.\n", static_cast<int>(num));
  const int slots = slots_in_use(num);
  for (int i = 0; i < slots; ++i) {
    // A gap does not end the walk here, unlike in matchAll, so active slots after it are shown
    // too.
    if (!ancestors[i].active) continue;
    dprintf(log_level, "\t[%d]: active = %s\n", i, "TRUE");
    dprintf(log_level, "\t\t%s\n", ancestors[i].envid);
  }
}

void PidEnvID::sortEnvironment(char** list) {
  if (!list) return;
  std::vector<char*> ancestors_first;
  std::vector<char*> others;
  for (char** entry = list; *entry; ++entry) {
    (strncmp(*entry, PIDENVID_PREFIX, PIDENVID_PREFIX_LEN) == 0 ? ancestors_first : others)
        .push_back(*entry);
  }
  // Only the pointers move, and as many are written back as were read, so the closing NULL stays
  // in place.
  size_t at = 0;
  for (char* entry : ancestors_first) list[at++] = entry;
  for (char* entry : others) list[at++] = entry;
}

uint32_t make_ancestor_stamp(uint32_t* time_now, uint32_t* stamp) {
  // Process-wide and without a lock, as the daemon's main thread alone
  // makes children.
  static bool seeded = false;
  static uint32_t counter = 0;
  if (!seeded) {
    counter = random_uint();
    seeded = true;
  }
  if (time_now) *time_now = static_cast<uint32_t>(::time(nullptr));
  if (stamp) *stamp = counter;
  // The stamp handed out is the value before the increment: with the counter at 41, *stamp is 41,
  // the result is 42, and the next call hands out 42.
  return ++counter;
}

}  // namespace quarlo
