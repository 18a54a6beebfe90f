// A scripted stand-in for the process-tracking daemon: listens on a named
// pipe under a private state root and answers each connection in turn with
// the next scripted reply after reading the request's expected length,
// keeping every request's bytes. A turn may hold its connection open after
// the reply, never finishing it, as a daemon that stalls would.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_platform/named_pipes/named_pipes.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

// Reply bytes from 32-bit words, then raw bytes.
inline std::string words(std::initializer_list<int32_t> values) {
  std::string out;
  for (int32_t v : values) out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

class ScriptedPeer {
 public:
  struct Turn {
    size_t request_length;
    std::string reply;
    bool hold = false;  // keeps the connection open after the reply
  };

  explicit ScriptedPeer(std::string pipe_name) : pipe_name_(std::move(pipe_name)) {
    setenv("QUARLO_STATE_ROOT", root_.path().c_str(), 1);
  }
  ~ScriptedPeer() { finish(); }

  // Starts serving the turns, one connection each.
  bool serve(std::vector<Turn> turns) {
    uint32_t error = 0;
    listener_ = quarlo_platform::named_pipe_listen(pipe_name_.c_str(), &error);
    if (listener_ < 0) return false;
    thread_ = std::thread([this, turns = std::move(turns)] {
      for (const Turn& turn : turns) {
        uint32_t err = 0;
        int fd = quarlo_platform::named_pipe_accept(listener_, &err);
        if (fd < 0) return;
        std::string request(turn.request_length, '\0');
        if (!quarlo_platform::named_pipe_read(fd, request.data(), request.size(), &err)) {
          request.clear();
        }
        requests.push_back(request);
        quarlo_platform::named_pipe_write(fd, turn.reply.data(), turn.reply.size(), &err);
        if (turn.hold) {
          held_.push_back(fd);
        } else {
          quarlo_platform::named_pipe_close(fd);
        }
      }
    });
    return true;
  }
  // Waits for the script to end and stops listening.
  void finish() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) quarlo_platform::named_pipe_close(listener_);
    listener_ = -1;
    for (int fd : held_) quarlo_platform::named_pipe_close(fd);
    held_.clear();
  }

  std::vector<std::string> requests;

 private:
  TempDir root_;
  std::string pipe_name_;
  int listener_ = -1;
  std::vector<int> held_;  // the serving thread's until it is joined
  std::thread thread_;
};

}  // namespace quarlo_test
