/*
 * Splits the text in one pass, with the current part and the write pointer changing together, and
 * then gives each part to its slot or frees it.
 */
#include "quarlo_utils/x509/contact_string.h"

#include <cstdlib>
#include <cstring>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {
void hand_out(char* part, char** slot) {
  if (slot) {
    *slot = part;
  } else {
    free(part);
  }
}
}  // namespace

void split_contact_string(const char* text, char** host, char** port, char** service,
                          char** subject) {
  if (!text) text = "";
  const size_t size = strlen(text) + 1;
  // Each buffer can hold the whole text, and the zeros from calloc terminate it, so an absent part
  // becomes an empty string, not NULL.
  char* my_host = static_cast<char*>(calloc(size, 1));
  char* my_port = static_cast<char*>(calloc(size, 1));
  char* my_service = static_cast<char*>(calloc(size, 1));
  char* my_subject = static_cast<char*>(calloc(size, 1));
  ASSERT(my_host && my_port && my_service && my_subject);

  enum { kHost, kPort, kService, kSubject } part = kHost;
  char* write = my_host;
  // For example, "alpha:9618/web:CN=a:b" gives alpha, 9618, web and CN=a:b.
  for (const char* c = text; *c; ++c) {
    if (*c == ':' && part == kHost) {
      part = kPort;
      write = my_port;
    } else if (*c == ':' && (part == kPort || part == kService)) {
      part = kSubject;
      write = my_subject;
    } else if (*c == '/' && (part == kHost || part == kPort)) {
      part = kService;
      write = my_service;
    } else {
      *write++ = *c;
    }
  }
  hand_out(my_host, host);
  hand_out(my_port, port);
  hand_out(my_service, service);
  hand_out(my_subject, subject);
}

}  // namespace quarlo
