// Ordered lists of records with a cursor, as daemon clients keep the records
// a query returns: appended at the end, walked with the cursor, counted
// against a constraint, removed, shuffled or sorted.
//
// A hash index beside the list maps each record to its node, so a record is
// held at most once and is removed without a search.
// Invariant: the index holds exactly the records of the ring, each mapped to
// its node; the list's length is the index's count.
//
// JovalinListDoesNotDeleteAds borrows its records; JovalinList owns them and
// deletes them when it is cleared or destroyed.
#pragma once

#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/containers/HashTable.h"

namespace quarlo {

class JovalinListDoesNotDeleteAds {
 public:
  // a sorts before b exactly when the function returns 1.
  using SortFunction = int (*)(jovalin::Jovalin* a, jovalin::Jovalin* b, void* data);

  JovalinListDoesNotDeleteAds();
  virtual ~JovalinListDoesNotDeleteAds();
  JovalinListDoesNotDeleteAds(const JovalinListDoesNotDeleteAds&) = delete;
  JovalinListDoesNotDeleteAds& operator=(const JovalinListDoesNotDeleteAds&) = delete;

  // Forgets every record (the records stay alive) and puts the cursor before
  // the first.
  virtual void clearList();

  // Appends the record unless the list holds it already (or it is null).
  void appendRecord(jovalin::Jovalin* record);
  // 1 when the record was held and is removed, 0 otherwise. A cursor on the
  // record steps back, so the walk goes on with the record that followed.
  int removeRecord(jovalin::Jovalin* record);
  // removeRecord, and a removed record is deleted.
  int removeAndDelete(jovalin::Jovalin* record);
  int length() const { return index_.getNumElements(); }

  // A walk: resetCursor, advanceCursor until it gives null, endScan.
  void resetCursor() { cursor_ = head_; }
  jovalin::Jovalin* advanceCursor();
  void endScan() {}

  // The number of records in which the constraint is true; 0 without one.
  // Leaves the cursor before the first record.
  int countMatching(jovalin::ExprTree* constraint);

  // A uniformly random order (the runtime's random source). The cursor stays
  // on its record.
  void shuffle();
  // The order the comparison gives; the cursor stays on its record. Whatever
  // the comparison answers, each record stays in the list exactly once.
  void sort(SortFunction less, void* data);

 private:
  struct Node {
    jovalin::Jovalin* record;
    Node* prev;
    Node* next;
  };

  std::vector<Node*> nodesInOrder() const;
  void relinkInOrder(const std::vector<Node*>& nodes);

  HashTable<jovalin::Jovalin*, Node*> index_;
  Node* head_;
  Node* cursor_;

  friend class JovalinList;
};

// A list that owns its records.
class JovalinList : public JovalinListDoesNotDeleteAds {
 public:
  JovalinList() = default;
  ~JovalinList() override;
  // Deletes every record, then forgets them.
  void clearList() override;
};

}  // namespace quarlo
