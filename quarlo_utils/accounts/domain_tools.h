// Account names in their "domain\name" and "user@domain" forms.
//
// Names compare without regard to case; the user parts of "user@domain"
// texts compare with case. Domains "." (and, on request, empty ones) stand
// for the local domain, the UID_DOMAIN knob.
#pragma once

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// Splits "domain\name" at its last backslash, which becomes a NUL. Returns
// the name part, with *domain the text before it; without a backslash
// returns NULL, *domain NULL and *name the whole text.
char* split_domain_name(char* text, char** domain, char** name);

// out = "domain\name", or the name alone when domain is NULL. A missing
// name is a programming error.
void join_domain_name(const char* domain, const char* name, MyString& out);

// Whether the names are equal without regard to case and, when domain1 is
// given and not empty, the domains too.
bool domain_and_name_match(const char* name1, const char* name2, const char* domain1,
                           const char* domain2);

// Options of user_at_domain_match; 0 stands for kMatchDomainPrefix |
// kMatchEmptyIsLocal.
constexpr int kMatchUserOnly = 1;         // the user parts only
constexpr int kMatchDomainPrefix = 2;     // domains equal, or one the other's leading component
constexpr int kMatchDomainNoCase = 3;     // domains equal without regard to case
constexpr int kMatchModeMask = 0x0F;      // any other mode accepts any domains
constexpr int kMatchEmptyIsLocal = 0x10;  // an empty domain part is the local domain

// Whether two "user[@domain]" texts name the same user under the options.
bool user_at_domain_match(const char* a, const char* b, int options);

}  // namespace quarlo
