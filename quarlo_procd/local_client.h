// LocalClient: one request and its reply over one connection to the
// process-tracking daemon's named pipe.
#pragma once

#include <cstddef>
#include <string>

namespace quarlo {

class LocalClient {
 public:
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

 private:
  bool m_initialized = false;
  std::string m_pipe_addr;
  int m_pipe = -1;
};

}  // namespace quarlo
