/*
 * Translates errno values and open flags between the host's numbering and a fixed wire numbering.
 * Error numbers are looked up in one table, by host value when sending and by wire value when
 * receiving, and values without an entry have a fallback in each direction. Open flags are rebuilt
 * bit by bit from the host's own values, which the platform layer supplies on each call. The
 * functions keep no state.
 */
#include "quarlo_io/stream/wire_numbers.h"

#include <cerrno>

#include "quarlo_platform/files/host_open_flags.h"

namespace quarlo {

namespace {

struct ErrnoCode {
  int host;
  int wire;
};

// The reference numbering; this host differs for EDEADLK, ENAMETOOLONG,
// ENOLCK, ENOSYS, ENOTEMPTY and EILSEQ.
constexpr ErrnoCode kErrnoCodes[] = {
    {EPERM, 1},      {ENOENT, 2},  {ESRCH, 3},    {EINTR, 4},         {EIO, 5},     {ENXIO, 6},
    {E2BIG, 7},      {ENOEXEC, 8}, {EBADF, 9},    {ECHILD, 10},       {EAGAIN, 11}, {ENOMEM, 12},
    {EACCES, 13},    {EFAULT, 14}, {EBUSY, 16},   {EEXIST, 17},       {EXDEV, 18},  {ENODEV, 19},
    {ENOTDIR, 20},   {EISDIR, 21}, {EINVAL, 22},  {ENFILE, 23},       {EMFILE, 24}, {ENOTTY, 25},
    {EFBIG, 27},     {ENOSPC, 28}, {ESPIPE, 29},  {EROFS, 30},        {EMLINK, 31}, {EPIPE, 32},
    {EDOM, 33},      {ERANGE, 34}, {EDEADLK, 36}, {ENAMETOOLONG, 38}, {ENOLCK, 39}, {ENOSYS, 40},
    {ENOTEMPTY, 41}, {EILSEQ, 42},
};
// Fails the build when an entry is added or lost without the count being revised.
static_assert(sizeof(kErrnoCodes) / sizeof(kErrnoCodes[0]) == 38);

constexpr int kWireEIO = 5;

}  // namespace

// The host column is searched first, so a listed error never reaches the collision check. On Linux
// ELOOP is 40 and unlisted, but 40 is the wire code of ENOSYS, so it goes out as 5. Zero matches
// neither column and stays 0.
int errno_to_wire(int host_errno) {
  for (const ErrnoCode& code : kErrnoCodes) {
    if (code.host == host_errno) return code.wire;
  }
  // Unlisted: unchanged, unless the peer would read it as a listed error.
  for (const ErrnoCode& code : kErrnoCodes) {
    if (code.wire == host_errno) return kWireEIO;
  }
  return host_errno;
}

int errno_from_wire(int wire_code) {
  for (const ErrnoCode& code : kErrnoCodes) {
    if (code.wire == wire_code) return code.host;
  }
  return wire_code;
}

namespace {

constexpr int kWireWriteOnly = 0x1;
constexpr int kWireReadWrite = 0x2;
constexpr int kWireCreate = 0x100;
constexpr int kWireTruncate = 0x200;
constexpr int kWireExclusive = 0x400;
constexpr int kWireAppend = 0x1000;

struct FlagBit {
  int host;
  int wire;
};

}  // namespace

// Write-only, create and truncate together give 0x1 + 0x100 + 0x200 = 0x301. Read-only has no wire
// bit: it is what remains when neither access bit is set.
int open_flags_to_wire(int host_flags) {
  const quarlo_platform::HostOpenFlags& h = quarlo_platform::host_open_flags();
  const FlagBit bits[] = {{h.write_only, kWireWriteOnly}, {h.read_write, kWireReadWrite},
                          {h.create, kWireCreate},        {h.truncate, kWireTruncate},
                          {h.exclusive, kWireExclusive},  {h.append, kWireAppend}};
  int wire = 0;
  for (const FlagBit& bit : bits) {
    if (host_flags & bit.host) wire |= bit.wire;
  }
  return wire;
}

int open_flags_from_wire(int wire_bits) {
  const quarlo_platform::HostOpenFlags& h = quarlo_platform::host_open_flags();
  const FlagBit bits[] = {{h.write_only, kWireWriteOnly}, {h.read_write, kWireReadWrite},
                          {h.create, kWireCreate},        {h.truncate, kWireTruncate},
                          {h.exclusive, kWireExclusive},  {h.append, kWireAppend}};
  // Starting from the host's read-only value gives wire 0 its meaning; the other flags are then
  // added to it.
  int host = h.read_only;
  for (const FlagBit& bit : bits) {
    if (wire_bits & bit.wire) host |= bit.host;
  }
  return host;
}

}  // namespace quarlo
