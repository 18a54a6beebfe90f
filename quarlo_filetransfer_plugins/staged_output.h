// The download's file beside DEST. DEST changes only by a whole transfer:
// the body goes to a file of the run's own in DEST's folder, made new under
// a name no other file can hold (64 unpredictable bits), with DEST's
// permission bits (not its set-user-ID and set-group-ID bits, which would
// lend an account's rights to bytes a server sent) and, where the run may
// set them, its owner and group.
// Only a whole body, flushed to disk, is renamed over DEST, so whoever reads
// DEST sees the earlier file or the whole new one, never a part; a failed
// run and an ending signal remove the file, and a DEST that was there
// before keeps every byte, its mode and its owner. Where the file system
// has no room for the second copy, the download fails and DEST stays.
//
// Every attempt of the run writes into that one file: a resumed attempt
// continues it, any other cuts it back to nothing. A run never continues
// what an earlier run left (it could not know those bytes are the same
// resource's), so DEST's own bytes are never part of the download.
//
// DEST is followed through its links to the file they name, or to the name
// they would create when they lead nowhere: that file is made or replaced,
// and the links stay.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <string>

namespace quarlo {

struct StagedOutput {
  std::string target;           // DEST with its links followed: what the rename replaces
  bool target_existed = false;  // a regular file was there before the run
  std::string path;             // the staged file; see `armed`
  // The name in `path` is the run's, and the ending-signal handler removes
  // it. Set, after a signal fence, before the file is made; `path` is not
  // changed while it is set.
  bool armed = false;
  FILE* file = nullptr;  // open from the first attempt to the end of the run
};

// Why the staged file could not be made: the system's reason, and whether
// it was the file beside a DEST that is there (and writable) that could not
// be made, rather than DEST refused or unreachable.
struct StageFailure {
  int error = 0;
  bool beside = false;
  std::string folder;  // where, when `beside`
};

// The staged file for DEST, made on the first call and the same one on
// later calls; null with `failure` filled when it cannot be made. A DEST
// that is there and not writable is refused as its own open would be.
FILE* open_staged_output(const char* dest, StagedOutput& staged, StageFailure& failure);

// Puts the whole body in DEST's place: flushes it to disk, closes it and
// renames it over DEST. False with errno set when any of it failed; the
// staged file is then gone and DEST as it was.
bool commit_staged_output(StagedOutput& staged);

// Closes and removes the staged file, if any; DEST stays as it was.
void discard_staged_output(StagedOutput& staged);

// Removes the staged file's name when it is the run's. Async-signal-safe.
void remove_staged_file(const StagedOutput& staged);

}  // namespace quarlo
