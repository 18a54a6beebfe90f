// Acts as PRIV_ROOT for the life of the object when asked to, then returns
// to the state it found; both switches are logged and recorded.
#pragma once

#include "quarlo_utils/accounts/uids.h"

namespace quarlo {

class RootScope {
 public:
  explicit RootScope(bool wanted) : switched_(wanted) {
    if (switched_) previous_ = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);
  }
  ~RootScope() {
    if (switched_) set_priv(previous_, __FILE__, __LINE__, 1);
  }
  RootScope(const RootScope&) = delete;
  RootScope& operator=(const RootScope&) = delete;

 private:
  bool switched_;
  priv_state previous_ = PRIV_UNKNOWN;
};

}  // namespace quarlo
