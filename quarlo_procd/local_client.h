// LocalClient: one request and its reply over one connection to the
// process-tracking daemon's named pipe.
//
// Every exchange is bounded in time: the connect (which waits while the
// daemon's backlog is full), the write and the reads must all be done
// within kExchangeTimeLimit of the exchange's start. The daemon answers a
// request at once; one that has not answered by then is taken as wedged and
// the exchange fails like any broken one, so that the caller's recovery ends
// that daemon and starts another instead of waiting for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quarlo {

class LocalClient {
 public:
  // Generous: a few requests queued ahead of ours on a loaded machine take
  // seconds, not minutes.
  static constexpr std::chrono::milliseconds kExchangeTimeLimit = std::chrono::minutes(3);

  LocalClient() = default;
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  // Keeps the pipe's name; once only.
  bool setAddress(const char* pipe_addr);
  // Connects and writes the whole request; no exchange may be open.
  bool sendRequest(const void* data, size_t length);
  // Reads exactly length bytes of the reply.
  bool readReply(void* buffer, size_t length);
  // Ends the open exchange.
  void closeExchange();

  // The limit of the exchanges started from now on, in this process;
  // returns the one it replaces. For tests, which cannot wait minutes.
  static std::chrono::milliseconds set_exchange_time_limit(std::chrono::milliseconds limit);

 private:
  // Milliseconds left of the open exchange's time (0 once it has run out).
  long long remaining_ms() const;

  bool m_initialized = false;
  std::string m_pipe_addr;
  int m_pipe = -1;
  std::chrono::steady_clock::time_point m_deadline;
};

}  // namespace quarlo
