#include "quarlo_utils/x509/x509_error.h"

#include <string>

namespace quarlo {

namespace {
std::string& last_error() {
  static std::string text;
  return text;
}
}  // namespace

const char* x509_last_error_text() { return last_error().c_str(); }

void x509_set_error_text(const char* text) { last_error() = text ? text : ""; }

}  // namespace quarlo
