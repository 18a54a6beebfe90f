// PidEnvID: the ancestor record of a process, a fixed-size table of the
// ancestor entries that its forebears put into its environment.
//
// The layout is exact because it travels byte for byte in requests to the
// process-tracking daemon: a 32-bit slot count (PIDENVID_MAX once reset),
// then PIDENVID_MAX slots of {32-bit active flag, 73 bytes of text, 3 bytes
// of padding}, 2564 bytes in all. Padding is zero, so equal tables are equal
// bytes. A slot's text always ends with a NUL inside its 73 bytes.
//
// A count read from elsewhere may be anything: every walk stays within the
// PIDENVID_MAX slots whatever the count says.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlo {

// Ancestor entries in the environment begin with this prefix (17
// characters), followed by "forker=forked:time:stamp".
constexpr const char PIDENVID_PREFIX[] = "_QUARLO_ANCESTOR_";
constexpr size_t PIDENVID_PREFIX_LEN = sizeof(PIDENVID_PREFIX) - 1;

constexpr int PIDENVID_MAX = 32;
// Bytes of one entry's text: at most 71 characters and the NUL.
constexpr int PIDENVID_ENVID_SIZE = 73;

struct PidEnvIDEntry {
  int32_t active;
  char envid[PIDENVID_ENVID_SIZE];
  char padding[3];
};

class PidEnvID {
 public:
  PidEnvID() { reset(); }

  // Every slot inactive and empty; the count becomes PIDENVID_MAX.
  void reset();
  // Clears this table, then takes the other's count and every slot's active
  // flag, and the text of the active slots.
  void copyFrom(const PidEnvID& other);
  // 0 (match) when this table has at least one active entry and every one
  // of them also stands among the other's active entries; 1 otherwise. Only
  // the active slots from slot 0 up to the first inactive one count, on
  // either side; a count of 0 or less never matches.
  int matchAll(const PidEnvID& other) const;

  // Puts the text into the first inactive slot: 0 added, 1 no free slot, 2
  // a text of 72 characters or more.
  int add(const char* text);
  // Writes one entry into buffer: 0, or 2 for a buffer smaller than
  // PIDENVID_ENVID_SIZE bytes (nothing written then).
  static int formatEntry(char* buffer, size_t size, int forker_pid, int forked_pid, uint32_t time,
                         uint32_t stamp);
  // The entry for a child: 0 (also when the table is full and the entry is
  // left out) or 2 when it is too long.
  int appendChild(int forker_pid, int forked_pid, uint32_t time, uint32_t stamp);
  // Fills the slots from slot 0 with the ancestor entries of a NAME=value
  // list (NULL last), in order: 0, 1 more than PIDENVID_MAX entries, 2 an
  // entry too long. Entries up to the failing one are kept.
  int fromEnvironment(const char* const* environment);
  // 0 with the four fields, 3 when the text does not hold them all.
  static int parseEntry(const char* text, int* forker_pid, int* forked_pid, uint32_t* time,
                        uint32_t* stamp);
  void dump(int log_level) const;
  // Moves the ancestor entries of a NULL-terminated list before the
  // others; each group keeps its order.
  static void sortEnvironment(char** list);

  int32_t num;
  PidEnvIDEntry ancestors[PIDENVID_MAX];
};

static_assert(sizeof(PidEnvIDEntry) == 80);
static_assert(sizeof(PidEnvID) == 2564);

}  // namespace quarlo

namespace quarlo {

// The next ancestor stamp: *time now and *stamp a process-wide counter,
// seeded at random on first use; returns the counter's new value.
uint32_t make_ancestor_stamp(uint32_t* time, uint32_t* stamp);

}  // namespace quarlo
