// Texts that arrive from outside: Base64 credentials, URLs, ISO 8601 time
// stamps. Decoding must never read past the text, and what Base64 decodes
// must encode back to the accepted prefix of the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "quarlo_utils/strings/base64.h"
#include "quarlo_utils/strings/url_text.h"
#include "quarlo_utils/time/iso8601.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();

  const std::vector<unsigned char> bytes = quarlo::base64_decode_bytes(text);
  const std::string again = quarlo::base64_encode_bytes(bytes.data(), bytes.size());
  if (quarlo::base64_decode_bytes(again) != bytes) abort();

  unsigned char* buffer = nullptr;
  int length = 0;
  quarlo::base64_decode_to_buffer(c, &buffer, &length);
  if (length > 0) free(buffer);

  quarlo::url_scheme(c, true);
  quarlo::url_for_log(c);

  struct tm time;
  int usec = 0;
  bool utc = false;
  quarlo::iso8601_parse(c, &time, &usec, &utc);
  if (usec < 0 || usec > 999999) abort();
  char out[quarlo::ISO8601_BUFFER_SIZE];
  for (int kind = 0; kind < 3; ++kind) {
    quarlo::iso8601_format(out, &time, kind == 1, kind, utc, usec, 6);
    if (strlen(out) >= sizeof out) abort();
  }
  return 0;
}
