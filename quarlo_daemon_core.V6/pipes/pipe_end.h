// One end of a daemon-core pipe, as the pipe-end table holds it. The pipes
// issue adds the read and write ends; the table and its clean-up live here.
#pragma once

namespace quarlo {

class PipeEnd {
 public:
  virtual ~PipeEnd() = default;
  // The handle a watcher waits on.
  virtual int pre_wait() = 0;
  // That handle was signalled; whether the end is ready now.
  virtual bool post_wait() = 0;
  virtual bool is_ready() = 0;
};

// Pipe ends are numbered from here, so that one can stand where a
// descriptor stands.
constexpr int PIPE_INDEX_OFFSET = 65536;

}  // namespace quarlo
