// Flushing files to disk under a process-wide switch, with the time each
// flush took summed up for the statistics publishers.
//
// The configuration load sets the switch from QUARLO_FSYNC; it is on until
// then. Neither the switch nor the statistics are locked.
#pragma once

namespace quarlo {

struct FsyncStatistics {
  double count;           // flushes timed
  double max;             // longest, seconds; the most negative double before the first
  double min;             // shortest, seconds; the largest double before the first
  double sum;             // seconds
  double sum_of_squares;  // seconds squared
};

extern FsyncStatistics fsync_statistics;

void set_fsync_enabled(bool enabled);
bool fsync_enabled();

// With the switch off: 0 at once, nothing flushed, nothing counted.
// Otherwise flushes the descriptor, records the duration (also of a failed
// flush) and returns 0, or -1 with errno.
int fsync_if_enabled(int descriptor);
int fsync_data_if_enabled(int descriptor);

}  // namespace quarlo
