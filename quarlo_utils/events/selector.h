// Selector: waits until descriptors are readable, writable or exceptional,
// or a time-out passes.
//
// Callers add descriptors to three interest sets, optionally arm a time-out,
// run the wait and then ask which descriptors are ready. Each set holds at
// most fd_capacity() (1024) distinct descriptors of any value; adding one
// more is fatal, adding one twice keeps one entry. max_fd only ever grows
// until the next clear_all. The wait runs on poll; a wait cut short by a
// signal ends in SIGNALLED, and callers simply wait again. A Selector
// belongs to one thread at a time.
#pragma once

#include <cstdint>

namespace quarlo {

class Selector {
 public:
  enum SelectorState { VIRGIN = 0, FDS_READY = 1, TIMED_OUT = 2, SIGNALLED = 3, FAILED = 4 };
  enum SelectorInterest { IO_READ = 0, IO_WRITE = 1, IO_EXCEPT = 2 };

  Selector();
  ~Selector();
  Selector(const Selector&) = delete;
  Selector& operator=(const Selector&) = delete;

  void clear_all();
  void add_fd(int fd, SelectorInterest interest);
  void remove_fd(int fd, SelectorInterest interest);
  void arm_timeout(int64_t seconds, int64_t microseconds);
  // A time value packed as seconds and microseconds.
  struct TimeValue {
    int64_t seconds;
    int64_t microseconds;
  };
  void arm_timeout(const TimeValue& value) { arm_timeout(value.seconds, value.microseconds); }
  void disarm_timeout() { timeout_armed = false; }
  void run();

  // Whether fd was found ready for the interest; fatal unless the last run
  // ended in FDS_READY or TIMED_OUT.
  bool fd_ready(int fd, SelectorInterest interest) const;
  bool fds_are_ready() const { return state == FDS_READY; }
  bool did_time_out() const { return state == TIMED_OUT; }
  bool was_signalled() const { return state == SIGNALLED; }
  bool has_failed() const { return state == FAILED; }
  int ready_count() const { return last_result; }
  int select_errno() const { return saved_errno; }
  SelectorState current_state() const { return state; }
  int max_descriptor() const { return max_fd; }
  static int fd_capacity();

  void dump_state() const;

 private:
  // One interest set: a count and the descriptors, in the order added.
  struct FdList;
  FdList* saved_set(int interest) const;
  FdList* ready_set(int interest) const;
  void dump_set(const char* label, const FdList* set) const;

  FdList* sets = nullptr;  // saved read, write, except, then the ready ones
  int set_units = 1;
  int max_fd = -1;
  bool timeout_armed = false;
  int64_t timeout_seconds = 0;
  int64_t timeout_microseconds = 0;
  SelectorState state = VIRGIN;
  int last_result = -2;
  int saved_errno = 0;
};

}  // namespace quarlo
