/*
 * Splits, joins and compares account names without touching the network or any account database.
 * In user_at_domain_match the user parts are settled first, then local domains are replaced by
 * UID_DOMAIN, and only then does the mode decide how the two domain texts compare.
 */
#include "quarlo_utils/accounts/domain_tools.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

int lower(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? u - 'A' + 'a' : u;
}

// Mode 2: equal, or one domain is the leading dot-separated component of
// the other.
bool domain_prefix_match(const char* a, const char* b) {
  // A shorter b ends in a mismatch, so neither pointer runs past its NUL. "cs" matches
  // "cs.example.org" in either order, but not "css".
  for (;; ++a, ++b) {
    if (*a == '\0') return *b == '\0' || *b == '.';
    if (lower(*a) != lower(*b)) return *a == '.' && *b == '\0';
  }
}

// UID_DOMAIN, read at most once for one comparison.
class LocalDomain {
 public:
  ~LocalDomain() { std::free(value_); }
  const char* value() {
    // read_ is separate from value_ so that an unset knob, which leaves null, is not looked up
    // again.
    if (!read_) {
      value_ = config_string("UID_DOMAIN");
      read_ = true;
    }
    return value_ ? value_ : "";
  }

 private:
  char* value_ = nullptr;
  bool read_ = false;
};

}  // namespace

char* split_domain_name(char* text, char** domain, char** name) {
  // The results point into text: "a\b\c" gives domain "a\b" and name "c".
  char* slash = text ? std::strrchr(text, '\\') : nullptr;
  if (slash == nullptr) {
    *domain = nullptr;
    *name = text;
    return nullptr;
  }
  *slash = '\0';
  *domain = text;
  *name = slash + 1;
  return *name;
}

void join_domain_name(const char* domain, const char* name, MyString& out) {
  ASSERT(name);
  if (domain) {
    out.assignFormatted("%s\\%s", domain, name);
  } else {
    out = name;
  }
}

bool domain_and_name_match(const char* name1, const char* name2, const char* domain1,
                           const char* domain2) {
  if (name1 == nullptr || name2 == nullptr || stricmp_ascii(name1, name2) != 0) return false;
  // Only domain1 can waive the domain check; a given domain1 against a null domain2 is no match.
  if (domain1 == nullptr || domain1[0] == '\0') return true;
  return domain2 != nullptr && stricmp_ascii(domain1, domain2) == 0;
}

bool user_at_domain_match(const char* a, const char* b, int options) {
  if (a == nullptr || b == nullptr) return false;
  if (options == 0) options = kMatchDomainPrefix | kMatchEmptyIsLocal;
  // The user parts, with case.
  while (*a != '\0' && *a != '@') {
    if (*a != *b) return false;
    ++a;
    ++b;
  }
  if (*b != '\0' && *b != '@') return false;
  const int mode = options & kMatchModeMask;
  if (mode == kMatchUserOnly) return true;

  // Without an '@' this points at the closing NUL, an empty domain.
  const char* domain_a = *a == '@' ? a + 1 : a;
  const char* domain_b = *b == '@' ? b + 1 : b;
  LocalDomain local;
  auto stands_for_local = [options](const char* d) {
    return std::strcmp(d, ".") == 0 || (d[0] == '\0' && (options & kMatchEmptyIsLocal));
  };
  const bool local_a = stands_for_local(domain_a);
  const bool local_b = stands_for_local(domain_b);
  // Two local domains match without reading the knob.
  if (local_a && local_b) return true;
  if (local_a) domain_a = local.value();
  if (local_b) domain_b = local.value();

  switch (mode) {
    case kMatchDomainNoCase: return stricmp_ascii(domain_a, domain_b) == 0;
    case kMatchDomainPrefix: return domain_prefix_match(domain_a, domain_b);
    default: return true;
  }
}

}  // namespace quarlo
