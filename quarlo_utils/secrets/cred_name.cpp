/*
 * Checks a name byte by byte against the allowed set and stops at the first byte outside it; an
 * empty name has no such byte and is accepted.
 */
#include "quarlo_utils/secrets/cred_name.h"

#include <cstring>

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

bool is_valid_cred_name(const char* name) {
  if (!name) return false;
  for (const char* p = name; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    const bool ascii_alnum =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (ascii_alnum || strchr("+-.=_", c)) continue;
    dprintf(D_SECURITY | D_VERBOSE, "ERROR: encountered bad char '%c' in string \"%s\"\n", *p,
            name);
    return false;
  }
  return true;
}

}  // namespace quarlo
