// SessionCookie: the secret a local peer the daemon trusts (its own
// tools, its children) may present in a handshake instead of a session.
// It holds the cookie in force and the one it replaced, which is honoured
// until the next change so that a peer holding it is not cut off mid-way.
// The daemon core holds it and lends it to the command dispatch; the exchange asks it through
// CommandExchangeHost::cookieMatches, and the cookie commands set it.
#pragma once

#include <string>

namespace quarlo {

class SessionCookie {
 public:
  // Replaces the cookie (null or empty: none), keeping the old one as the
  // previous; always true.
  bool set(int length, const unsigned char* bytes);
  // Whether text is the cookie in force or the previous one.
  bool matches(const char* text) const;
  // A malloc'd copy with a closing NUL, into an empty bytes; false without
  // a cookie or with bytes already set.
  bool copy(int& length, unsigned char*& bytes) const;

 private:
  std::string cookie_;
  std::string previous_cookie_;
  bool has_cookie_ = false;
  bool has_previous_cookie_ = false;
};

}  // namespace quarlo
