// ClaimIdParser: the text in which a security session travels to another
// process, "<session id>#[<exported attributes>]<session key>".
//
// Built from the three parts it composes the text (neither the attributes
// nor the key may hold '#': that is fatal, since the reader splits at the
// last '#'). Built from a text it reads the parts back:
// - the attributes: from the last '#', when '[' follows it, up to and
//   including the last ']' (which must lie after that '#'); none otherwise;
// - the session id: the text before the last '#', only when there are
//   attributes;
// - the key: the text after the later of the last '#' and the last ']'.
// A text from outside is never trusted to have any part: a caller checks
// secSessionInfo() before it makes a session from the others.
#pragma once

#include <optional>
#include <string>

namespace quarlo {

class ClaimIdParser {
 public:
  explicit ClaimIdParser(const char* claim_id);
  ClaimIdParser(const char* session_id, const char* session_info, const char* session_key);

  const char* claimId() const { return claim_id_.c_str(); }
  // The bracketed attributes; null when the text has none.
  const char* secSessionInfo() const;
  // The session id; null when the text has no attributes.
  const char* secSessionId() const;
  const char* secSessionKey() const;

 private:
  std::string claim_id_;
  // Worked out on the first call to secSessionInfo and kept.
  mutable bool info_read_ = false;
  mutable std::optional<std::string> session_info_;
  mutable std::string session_id_;
  mutable std::string session_key_;
};

}  // namespace quarlo
