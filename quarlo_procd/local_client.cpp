/*
 * Carries one request and its reply over a named pipe connection and holds all of it to a single
 * deadline. sendRequest fixes the deadline, connects and writes; readReply may then be called
 * repeatedly, each read getting only the time still left; closeExchange makes way for the next
 * request. m_pipe holds the state between these calls: -1 means no exchange is open, and the
 * asserts hold callers to that order.
 */
#include "quarlo_procd/local_client.h"

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

std::chrono::milliseconds g_exchange_time_limit = LocalClient::kExchangeTimeLimit;

}  // namespace

std::chrono::milliseconds LocalClient::set_exchange_time_limit(std::chrono::milliseconds limit) {
  std::chrono::milliseconds previous = g_exchange_time_limit;
  g_exchange_time_limit = limit;
  return previous;
}

LocalClient::~LocalClient() {
  if (m_pipe != -1) closeExchange();
}

bool LocalClient::setAddress(const char* pipe_addr) {
  ASSERT(!m_initialized);
  ASSERT(pipe_addr != nullptr);
  m_pipe_addr = pipe_addr;
  m_initialized = true;
  return true;
}

// Rounds up, so 0.3 ms left counts as 1 and 0 comes back only once the deadline is reached.
long long LocalClient::remaining_ms() const {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? left.count() : 0;
}

bool LocalClient::sendRequest(const void* data, size_t length) {
  ASSERT(m_initialized);
  ASSERT(m_pipe == -1);
  m_deadline = std::chrono::steady_clock::now() + g_exchange_time_limit;
  uint32_t error = 0;
  int fd = quarlo_platform::named_pipe_connect(m_pipe_addr.c_str(), &error, remaining_ms());
  if (fd < 0) {
    if (error == quarlo_platform::kErrorFileNotFound) {
      dprintf(D_ALWAYS | D_BACKTRACE,
              "Could not open pipe handle '%s'. error %u : The system cannot find the file "
              "specified.\n",
              m_pipe_addr.c_str(), error);
    } else if (error == quarlo_platform::kErrorSemTimeout) {
      // The pipe stayed busy: the wait for it ran out.
      dprintf(D_ALWAYS, "WaitNamedPipe error: %u\n", error);
    } else {
      dprintf(D_ALWAYS, "CreateFile error: %u\n", error);
    }
    return false;
  }
  if (!quarlo_platform::named_pipe_write(fd, data, length, &error, remaining_ms())) {
    dprintf(D_ALWAYS, "WriteFile error: %u\n", error);
    quarlo_platform::named_pipe_close(fd);
    return false;
  }
  // Stored only after the write succeeded, so a failed send leaves m_pipe at -1 and the caller has
  // nothing to close.
  m_pipe = fd;
  return true;
}

// A failed read leaves the pipe open: the caller still has to call closeExchange before sending
// again.
bool LocalClient::readReply(void* buffer, size_t length) {
  ASSERT(m_initialized);
  ASSERT(m_pipe != -1);
  uint32_t error = 0;
  if (!quarlo_platform::named_pipe_read(m_pipe, buffer, length, &error, remaining_ms())) {
    dprintf(D_ALWAYS, "ReadFile error: %u\n", error);
    return false;
  }
  return true;
}

void LocalClient::closeExchange() {
  ASSERT(m_initialized);
  ASSERT(m_pipe != -1);
  quarlo_platform::named_pipe_close(m_pipe);
  m_pipe = -1;
}

}  // namespace quarlo
