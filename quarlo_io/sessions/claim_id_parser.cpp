#include "quarlo_io/sessions/claim_id_parser.h"

#include <cstring>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

ClaimIdParser::ClaimIdParser(const char* claim_id) : claim_id_(claim_id ? claim_id : "") {}

ClaimIdParser::ClaimIdParser(const char* session_id, const char* session_info,
                             const char* session_key) {
  // The reader splits at the last '#': one inside the attributes or the key
  // would hand the other process a different session. The conditions are
  // the messages' own text, spaced as the messages have them.
  // clang-format off
  ASSERT(!session_info || !strchr(session_info,'#'));
  ASSERT(!session_key || !strchr(session_key,'#'));
  // clang-format on
  claim_id_ = session_id ? session_id : "";
  claim_id_ += '#';
  claim_id_ += session_info ? session_info : "";
  claim_id_ += session_key ? session_key : "";
}

const char* ClaimIdParser::secSessionInfo() const {
  if (!info_read_) {
    info_read_ = true;
    const size_t hash = claim_id_.rfind('#');
    const size_t bracket = claim_id_.rfind(']');
    if (hash != std::string::npos && hash + 1 < claim_id_.size() && claim_id_[hash + 1] == '[' &&
        bracket != std::string::npos && bracket > hash) {
      session_info_ = claim_id_.substr(hash + 1, bracket - hash);
      session_id_ = claim_id_.substr(0, hash);
    }
    // The key follows whichever of the two marks comes later.
    size_t key_start = 0;
    if (hash != std::string::npos) key_start = hash + 1;
    if (bracket != std::string::npos && bracket + 1 > key_start) key_start = bracket + 1;
    session_key_ = claim_id_.substr(key_start);
  }
  return session_info_ ? session_info_->c_str() : nullptr;
}

const char* ClaimIdParser::secSessionId() const {
  return secSessionInfo() ? session_id_.c_str() : nullptr;
}

const char* ClaimIdParser::secSessionKey() const {
  secSessionInfo();
  return session_key_.c_str();
}

}  // namespace quarlo
