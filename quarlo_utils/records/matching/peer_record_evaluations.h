// The evaluations of a record a peer sent, watched for those that ended at
// the evaluator's bound of work or size: a chain of attributes that each use
// the next twice costs the peer a kilobyte and would cost us for ever, so
// the evaluator gives up at its bound, and the operator is told which peer
// sent such a record and which attribute it was.
//
// The layer that knows the peer opens a PeerRecordScope around the work on
// the peer's record (the command exchange does around each of its runs); the
// layers below that evaluate named attributes of it say so with
// peer_attribute_evaluated(), which costs a thread-local read when nothing
// was cut short. One line at D_SECURITY is written per peer at most once a
// minute, whatever the peer sends.
//
// The scope also holds the evaluator's shared budget: every evaluation of
// the peer's record within it (each attribute, each match, each print)
// draws on one bound of work together, so a record of many bombs costs about
// what one costs, while honest evaluations, each far under their free
// steps, never meet it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "jovalin/expressions/evaluation_bounds.h"

namespace quarlo {

class PeerRecordScope {
 public:
  // peer: the peer's address, as the line shows it and as lines are
  // limited by.
  explicit PeerRecordScope(std::string_view peer);
  // Reports what was cut short and not yet reported, as "the peer's record".
  ~PeerRecordScope();
  PeerRecordScope(const PeerRecordScope&) = delete;
  PeerRecordScope& operator=(const PeerRecordScope&) = delete;

  // Whether an evaluation ended at the bound since the scope began or the
  // last call; when one did, the line is written (when due) naming what.
  bool settle(const char* what);

 private:
  jovalin::SharedWorkBudget budget_;
  std::string peer_;
  uint64_t seen_;
  PeerRecordScope* outer_;
};

// After evaluating attribute of a record: whether an evaluation ended at the
// bound since the last note, told as the innermost scope's peer's. Outside
// any scope (our own records, a client's work) false, and nothing written.
bool peer_attribute_evaluated(const char* attribute);

// The line's text for a peer and an attribute (without the count of records
// left out), as the log shows them: control characters in either made safe.
std::string cut_short_line(std::string_view peer, std::string_view attribute);

}  // namespace quarlo
