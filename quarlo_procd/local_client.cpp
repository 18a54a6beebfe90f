#include "quarlo_procd/local_client.h"

#include "quarlo_platform/named_pipes.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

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

bool LocalClient::sendRequest(const void* data, size_t length) {
  ASSERT(m_initialized);
  ASSERT(m_pipe == -1);
  uint32_t error = 0;
  int fd = quarlo_platform::named_pipe_connect(m_pipe_addr.c_str(), &error);
  if (fd < 0) {
    if (error == 2) {
      dprintf(D_ALWAYS | D_BACKTRACE,
              "Could not open pipe handle '%s'. error %u : The system cannot find the file "
              "specified.\n",
              m_pipe_addr.c_str(), error);
    } else {
      dprintf(D_ALWAYS, "CreateFile error: %u\n", error);
    }
    return false;
  }
  if (!quarlo_platform::named_pipe_write(fd, data, length, &error)) {
    dprintf(D_ALWAYS, "WriteFile error: %u\n", error);
    quarlo_platform::named_pipe_close(fd);
    return false;
  }
  m_pipe = fd;
  return true;
}

bool LocalClient::readReply(void* buffer, size_t length) {
  ASSERT(m_initialized);
  ASSERT(m_pipe != -1);
  uint32_t error = 0;
  if (!quarlo_platform::named_pipe_read(m_pipe, buffer, length, &error)) {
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
