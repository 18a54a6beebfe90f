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

#include <cstdint>

namespace quarlo {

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

  int32_t num;
  PidEnvIDEntry ancestors[PIDENVID_MAX];
};

static_assert(sizeof(PidEnvIDEntry) == 80);
static_assert(sizeof(PidEnvID) == 2564);

}  // namespace quarlo
