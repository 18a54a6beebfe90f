// A daemon core for the messenger's unit tests: one-shot timers with their
// handler data, registered sockets and the descriptor limit, all run or
// answered when the test says so. Installed as the process's daemon core
// while it lives.
#pragma once

#include <map>
#include <string>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo_test {

class MessengerCore : public quarlo::DaemonCoreInterface {
 public:
  struct Timer {
    unsigned delay;
    ServiceTimerHandler handler;
    std::string description;
    quarlo::Service* service;
    void* data = nullptr;
  };
  struct Registration {
    SocketHandler handler;
    std::string description;
    quarlo::Service* service;
  };

  MessengerCore() : previous_(quarlo::daemonCore) { quarlo::daemonCore = this; }
  ~MessengerCore() override { quarlo::daemonCore = previous_; }
  MessengerCore(const MessengerCore&) = delete;
  MessengerCore& operator=(const MessengerCore&) = delete;

  int Schedule_ServiceTimer(unsigned delay, ServiceTimerHandler handler, const char* description,
                            quarlo::Service* service) override {
    if (fail_timers) return -1;
    last_timer_ = next_id_++;
    timers[last_timer_] = Timer{delay, handler, description, service};
    return last_timer_;
  }
  bool Register_HandlerData(void* data) override {
    auto it = timers.find(last_timer_);
    if (it == timers.end()) return false;
    it->second.data = data;
    return true;
  }
  void* Get_HandlerData() override { return current_data_; }
  // Runs a one-shot timer as the loop would when it is due; it is gone after.
  bool fire(int id) {
    auto it = timers.find(id);
    if (it == timers.end()) return false;
    Timer timer = it->second;
    timers.erase(it);
    current_data_ = timer.data;
    (timer.service->*timer.handler)();
    current_data_ = nullptr;
    return true;
  }

  int Register_Socket(quarlo::Stream* stream, const char* stream_description, SocketHandler handler,
                      const char* handler_description, quarlo::Service* service, int, int,
                      void**) override {
    if (fail_registration) return -3;
    if (sockets.count(stream)) return -2;
    (void)stream_description;
    sockets[stream] = Registration{handler, handler_description, service};
    return static_cast<int>(sockets.size());
  }
  int Cancel_Socket(quarlo::Stream* stream, void*) override {
    return sockets.erase(stream) ? 1 : -1;
  }
  // The handler of a registered socket, as the loop calls it when readable.
  int call(quarlo::Stream* stream) {
    Registration row = sockets.at(stream);
    ++handler_calls;
    return (row.service->*row.handler)(stream);
  }
  void CallSocketHandler(quarlo::Stream* stream, bool) override {
    if (sockets.count(stream)) call(stream);
  }
  bool FdSafetyLimitExceeded(int, quarlo::MyString* message, int extra) override {
    last_extra = extra;
    if (!limit_exceeded) return false;
    if (message) message->assignFormatted("limit reached for %d more", extra);
    return true;
  }

  std::map<int, Timer> timers;
  std::map<quarlo::Stream*, Registration> sockets;
  bool fail_timers = false;
  bool fail_registration = false;
  bool limit_exceeded = false;
  int last_extra = 0;
  int handler_calls = 0;

 private:
  quarlo::DaemonCoreInterface* previous_;
  int next_id_ = 1;
  int last_timer_ = -1;
  void* current_data_ = nullptr;
};

}  // namespace quarlo_test
