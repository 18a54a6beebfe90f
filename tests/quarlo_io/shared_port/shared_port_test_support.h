// The world of the shared-port tests: a private state root (so the pipes
// directory is the test's own), a stand-in daemon core that keeps the work
// an endpoint hands the loop until the test runs it, and a raw client of an
// endpoint's pipe that sends whatever message and descriptors a test asks.
// Every wait is bounded.
#pragma once

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/send_with_descriptors.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon_core.h"

namespace quarlo_test {

// QUARLO_STATE_ROOT points at a temporary directory while it lives.
class PrivateStateRoot {
 public:
  PrivateStateRoot() {
    const char* saved = getenv("QUARLO_STATE_ROOT");
    had_ = saved != nullptr;
    if (saved) saved_ = saved;
    setenv("QUARLO_STATE_ROOT", dir_.path().c_str(), 1);
  }
  ~PrivateStateRoot() {
    if (had_) {
      setenv("QUARLO_STATE_ROOT", saved_.c_str(), 1);
    } else {
      unsetenv("QUARLO_STATE_ROOT");
    }
  }
  PrivateStateRoot(const PrivateStateRoot&) = delete;
  PrivateStateRoot& operator=(const PrivateStateRoot&) = delete;
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  bool had_ = false;
  std::string saved_;
};

// A daemon core that queues pump work for the test to run and keeps the
// streams handed to its command handling until it goes.
class PumpKeepingCore : public TestDaemonCore {
 public:
  using TestDaemonCore::TestDaemonCore;
  ~PumpKeepingCore() override {
    run_pump_work();
    for (quarlo::Stream* stream : handed) delete stream;
  }

  int queuePumpWork(quarlo::PumpWorkCallback callback, void* service, void* data) override {
    std::lock_guard<std::mutex> hold(lock_);
    work_.push_back({callback, service, data});
    changed_.notify_all();
    return 1;
  }
  int HandleReqAndRelease(quarlo::Stream* stream) override {
    handed.push_back(stream);
    return 1;
  }
  void ContactInfoChanged() override { ++contact_info_changes; }

  // Waits until at least count items are queued; whether they came.
  bool wait_for_work(size_t count, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                             [&] { return work_.size() >= count; });
  }
  size_t queued_work() {
    std::lock_guard<std::mutex> hold(lock_);
    return work_.size();
  }
  // Runs what is queued, oldest first, as the loop would; how many ran.
  int run_pump_work() {
    std::vector<Item> items;
    {
      std::lock_guard<std::mutex> hold(lock_);
      items.swap(work_);
    }
    for (const Item& item : items) item.callback(item.service, item.data);
    return static_cast<int>(items.size());
  }

  std::vector<quarlo::Stream*> handed;
  int contact_info_changes = 0;

 private:
  struct Item {
    quarlo::PumpWorkCallback callback;
    void* service;
    void* data;
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Item> work_;
};

// What a test of one endpoint in this process runs in: a host whose address
// is 127.0.0.1, its own pipes directory, the log captured and a core that
// keeps pump work.
struct EndpointTestWorld {
  EndpointTestWorld() {
    world.set("NETWORK_INTERFACE", "127.0.0.1");
    world.set("IPV4_ADDRESS", "127.0.0.1");
  }
  AddressWorld world;
  PrivateStateRoot root;
  LogCapture log;
  PumpKeepingCore core;
};

// The process's open descriptors, without the one this listing reads
// through (its number depends on which numbers are free at the time).
inline std::set<int> open_descriptors() {
  std::set<int> out;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const int own = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.' && atoi(entry->d_name) != own) out.insert(atoi(entry->d_name));
    }
    closedir(dir);
  }
  return out;
}

// Polls until pred() holds; whether it did within the limit.
template <class Pred>
bool eventually(Pred pred, int timeout_ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A client of an endpoint's pipe that speaks the hand-over by hand. Its
// connect waits while the pipe's backlog is full, and the endpoint's thread
// takes clients off it only as fast as a loaded machine lets it run: both
// waits are backstops that end as soon as the connection or the pid comes.
class RawPipeClient {
 public:
  static constexpr int64_t kWaitMs = 60000;
  explicit RawPipeClient(const std::string& pipe_path) {
    uint32_t error = 0;
    fd = quarlo_platform::named_pipe_connect(pipe_path.c_str(), &error, kWaitMs);
  }
  ~RawPipeClient() { close_pipe(); }
  RawPipeClient(const RawPipeClient&) = delete;
  RawPipeClient& operator=(const RawPipeClient&) = delete;

  uint32_t read_pid() {
    uint32_t pid = 0, error = 0;
    if (!quarlo_platform::named_pipe_read(fd, &pid, sizeof pid, &error, kWaitMs)) return 0;
    return pid;
  }
  // The bytes in one sendmsg with the descriptors attached.
  bool send(const std::vector<unsigned char>& bytes, const std::vector<int>& descriptors) {
    return send_with_descriptors(fd, bytes.data(), bytes.size(), descriptors);
  }
  void close_pipe() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

  int fd = -1;
};

// The hand-over message with a command.
inline std::vector<unsigned char> hand_over_message(uint32_t command) {
  std::vector<unsigned char> bytes(quarlo::kSharedPortMessageSize, 0);
  memcpy(bytes.data(), &command, sizeof command);
  return bytes;
}

}  // namespace quarlo_test
