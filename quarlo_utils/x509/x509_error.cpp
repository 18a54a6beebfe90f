/*
 * One thread_local string, built on a thread's first use, backs both functions; a null text is
 * stored as empty.
 */
#include "quarlo_utils/x509/x509_error.h"

#include <string>

namespace quarlo {

namespace {
std::string& x509_error_text() {
  thread_local std::string text;
  return text;
}
}  // namespace

const char* x509_last_error_text() { return x509_error_text().c_str(); }

void x509_set_error_text(const char* text) { x509_error_text() = text ? text : ""; }

}  // namespace quarlo
