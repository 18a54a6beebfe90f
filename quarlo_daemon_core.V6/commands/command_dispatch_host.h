// CommandDispatchHost: what the command dispatch asks of the rooms above
// it, and nothing more: the privilege state handlers start in and its check
// after them, the loop's wake-up and its pause of a command socket whose
// accept failed, the security layer, the process id, and the settable
// configuration names. The daemon core answers it; the tables, the
// statistics and the socket table's descriptor limit, rooms below, are
// handed to the dispatch directly.
#pragma once

#include "quarlo_utils/accounts/uids.h"

namespace quarlo {

class SecMan;
class StringList;

// Permission levels that may have a list of remotely settable names.
constexpr int kSettableLevels = 14;

class CommandDispatchHost {
 public:
  virtual void checkHandlerPrivState() = 0;
  virtual priv_state handlerPrivState() const = 0;
  virtual bool Wake_up_select() = 0;
  // An accept on the command socket of that row failed with error.
  virtual void acceptFailed(int row, int error) = 0;
  virtual SecMan* getSecMan() = 0;
  virtual int getpid() const = 0;
  // The names remotely settable at a level; null without a list.
  virtual StringList* settableAttributeList(int level) const = 0;

 protected:
  ~CommandDispatchHost() = default;
};

}  // namespace quarlo
