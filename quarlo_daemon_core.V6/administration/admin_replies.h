// The small steps the administrative handlers share: reading a request
// that is only an end of message, and sending one value of an answer with
// the handler's own text logged when it does not go out.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// Reads the end of an empty request; logs "<handler>: failed to read end of
// message" when it is not there.
inline bool read_empty_request(Stream* stream, const char* handler_name, uint32_t log_flags) {
  stream->decode();
  if (stream->end_of_message()) return true;
  dprintf(log_flags, "%s: failed to read end of message\n", handler_name);
  return false;
}

inline bool send_reply_text(Stream* stream, const std::string& text, const char* failure_text) {
  std::string copy = text;
  if (stream->code(copy)) return true;
  dprintf(D_ALWAYS, "%s", failure_text);
  return false;
}

inline bool send_reply_int(Stream* stream, int value, const char* failure_text) {
  if (stream->code(value)) return true;
  dprintf(D_ALWAYS, "%s", failure_text);
  return false;
}

// A result code and the end of the message, for the answers that are
// nothing more.
inline bool send_reply_code(Stream* stream, int value, const char* failure_text) {
  return send_reply_int(stream, value, failure_text) && stream->end_of_message();
}

}  // namespace quarlo
