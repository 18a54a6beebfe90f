// The daemon core's statistics: what the loop and the tables report to them.
//
// Until the statistics land every operation here is inert: probes are not
// made (New gives null) and samples are dropped, which is exactly what the
// loop sees while statistics are off.
#pragma once

namespace quarlo {

class DaemonCoreStats {
 public:
  // Sets the probes up; extended for the central daemons.
  void Init(bool extended) { (void)extended; }
  void Reconfig() {}
  // Moves the recent windows along to now.
  void Tick() {}
  // The runtime probe of a handler, made on registration; null while off.
  void* New(const char* category, const char* name, int flags) {
    (void)category, (void)name, (void)flags;
    return nullptr;
  }
  // Adds the time since *start (monotonic seconds) to the probe and moves
  // *start to now; the time added.
  double AddRuntime(const char* name, double* start) {
    (void)name, (void)start;
    return 0;
  }
  void AddRuntimeSample(const char* name, int flags, double seconds) {
    (void)name, (void)flags, (void)seconds;
  }
  void AddSample(const char* name, int flags, double value) {
    (void)name, (void)flags, (void)value;
  }
  void setRecentWindowSeconds(int seconds) { (void)seconds; }
};

}  // namespace quarlo
