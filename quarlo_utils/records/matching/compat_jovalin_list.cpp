#include "quarlo_utils/records/matching/compat_jovalin_list.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/records/matching/compat_jovalin_match.h"

namespace quarlo {

using jovalin::Jovalin;

namespace {

// A uniform draw in 0 .. bound-1 from the 15-bit generator: as many draws
// as the bound needs are joined, and draws from the uneven tail of the
// range are thrown away, so no value is favoured.
uint64_t uniform_below(uint64_t bound) {
  int draws = 1;
  uint64_t range = 1u << 15;
  while (range < bound && draws < 4) {
    range <<= 15;
    ++draws;
  }
  const uint64_t limit = range - range % bound;
  for (;;) {
    uint64_t value = 0;
    for (int i = 0; i < draws; ++i) value = (value << 15) | static_cast<uint64_t>(quarlo_rand());
    if (value < limit) return value % bound;
  }
}

}  // namespace

JovalinListDoesNotDeleteAds::JovalinListDoesNotDeleteAds()
    : index_(hash_pointer<Jovalin>), head_(new Node{nullptr, nullptr, nullptr}), cursor_(head_) {
  head_->prev = head_;
  head_->next = head_;
}

JovalinListDoesNotDeleteAds::~JovalinListDoesNotDeleteAds() {
  JovalinListDoesNotDeleteAds::clearList();
  delete head_;
}

void JovalinListDoesNotDeleteAds::clearList() {
  Node* node = head_->next;
  while (node != head_) {
    Node* next = node->next;
    delete node;
    node = next;
  }
  index_.clear();
  head_->prev = head_;
  head_->next = head_;
  cursor_ = head_;
}

void JovalinListDoesNotDeleteAds::appendRecord(Jovalin* record) {
  // A null entry would read as the end of every walk that reached it.
  if (record == nullptr) return;
  Node* node = new Node{record, head_->prev, head_};
  if (index_.insert(record, node, false) != 0) {
    delete node;
    return;
  }
  head_->prev->next = node;
  head_->prev = node;
}

int JovalinListDoesNotDeleteAds::removeRecord(Jovalin* record) {
  Node* node = nullptr;
  if (index_.findValue(record, node) != 0) return 0;
  ASSERT(node);
  index_.remove(record);
  node->prev->next = node->next;
  node->next->prev = node->prev;
  if (cursor_ == node) cursor_ = node->prev;
  delete node;
  return 1;
}

int JovalinListDoesNotDeleteAds::removeAndDelete(Jovalin* record) {
  const int removed = removeRecord(record);
  if (removed == 1) delete record;
  return removed;
}

Jovalin* JovalinListDoesNotDeleteAds::advanceCursor() {
  Node* list_cur = cursor_;
  ASSERT(list_cur);
  cursor_ = cursor_->next;
  return cursor_->record;
}

int JovalinListDoesNotDeleteAds::countMatching(jovalin::ExprTree* constraint) {
  if (constraint == nullptr) return 0;
  int matches = 0;
  resetCursor();
  while (Jovalin* record = advanceCursor()) {
    if (eval_constraint_bool(record, constraint)) ++matches;
  }
  resetCursor();
  return matches;
}

std::vector<JovalinListDoesNotDeleteAds::Node*> JovalinListDoesNotDeleteAds::nodesInOrder() const {
  std::vector<Node*> nodes;
  nodes.reserve(static_cast<size_t>(length()));
  for (Node* node = head_->next; node != head_; node = node->next) nodes.push_back(node);
  return nodes;
}

void JovalinListDoesNotDeleteAds::relinkInOrder(const std::vector<Node*>& nodes) {
  Node* last = head_;
  for (Node* node : nodes) {
    last->next = node;
    node->prev = last;
    last = node;
  }
  last->next = head_;
  head_->prev = last;
}

void JovalinListDoesNotDeleteAds::shuffle() {
  std::vector<Node*> nodes = nodesInOrder();
  for (size_t k = 1; k < nodes.size(); ++k) {
    const size_t j = static_cast<size_t>(uniform_below(k + 1));
    std::swap(nodes[k], nodes[j]);
  }
  relinkInOrder(nodes);
}

void JovalinListDoesNotDeleteAds::sort(SortFunction less, void* data) {
  std::vector<Node*> nodes = nodesInOrder();
  const size_t n = nodes.size();
  // A bottom-up merge sort: every step reads inside its two runs only, so a
  // comparison that is not a strict weak order can shuffle the result but
  // never lose, repeat or overrun a record (std::sort promises nothing then).
  std::vector<Node*> merged(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t left = 0; left < n; left += 2 * width) {
      const size_t mid = std::min(left + width, n);
      const size_t right = std::min(left + 2 * width, n);
      size_t a = left, b = mid, out = left;
      while (a < mid && b < right) {
        // Take from the right run only when it sorts strictly before.
        if (less(nodes[b]->record, nodes[a]->record, data) == 1) {
          merged[out++] = nodes[b++];
        } else {
          merged[out++] = nodes[a++];
        }
      }
      while (a < mid) merged[out++] = nodes[a++];
      while (b < right) merged[out++] = nodes[b++];
    }
    nodes.swap(merged);
  }
  relinkInOrder(nodes);
}

JovalinList::~JovalinList() { JovalinList::clearList(); }

void JovalinList::clearList() {
  for (Node* node = head_->next; node != head_; node = node->next) {
    delete node->record;
    node->record = nullptr;
  }
  JovalinListDoesNotDeleteAds::clearList();
}

}  // namespace quarlo
