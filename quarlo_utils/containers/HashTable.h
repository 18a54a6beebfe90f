// HashTable: a chained hash map with an explicit hash function and an
// iteration cursor of its own.
//
// Invariants:
//  - a key's bucket is hash(key) mod size; the table starts with 7 buckets and
//    grows to 2n + 1 when count / size reaches 0.8, so the load stays below it;
//  - the table's own cursor (startIterations / iterate) stands on the entry it
//    handed out last; removing that entry is safe and the walk goes on with
//    the entry that would have come next;
//  - a registered HashTableCursor stands on the entry it hands out next; it
//    survives removals, and while any is registered the table never grows
//    (growth would reorder the buckets under it). clear() finishes them.
// Keys are compared with the key type's ==. Nodes come from blocks the table
// owns (a removed node's slot is reused by the next insert), so growth only
// relinks them and clearing frees a few blocks instead of every node.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarlo_utils/containers/node_block_cache.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

class MyString;
class StrRef;

template <class Key, class Value>
class HashTableCursor;

template <class Key, class Value>
class HashTable {
 public:
  using HashFunction = uint64_t (*)(const Key&);

  explicit HashTable(HashFunction hashfcn);
  ~HashTable();
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  // 0 on success; -1 when the key exists and replace is false (nothing changes).
  int insert(const Key& key, const Value& value, bool replace = false);
  // 0 with a copy of the value; -1 when the key is absent.
  int findValue(const Key& key, Value& value) const;
  // 0 when present, -1 otherwise.
  int exists(const Key& key) const;
  // 0 when removed, -1 when absent.
  int remove(const Key& key);
  // Drops every entry, restarts the table's own iteration and finishes every
  // registered cursor.
  void clear();

  void startIterations();
  // 1 with copies of the next entry, 0 at the end (the next call starts over).
  int iterate(Key& key, Value& value);
  // As iterate, handing out pointers to the stored key and value.
  int iterateRefs(const Key*& key, Value*& value);

  // Rebuilds the buckets with n heads; n < 1 means 2 * size + 1.
  void rehash(int n = -1);
  bool needsResize() const;

  int getNumElements() const { return count_; }
  int getTableSize() const { return size_; }
  // The most entries one bucket holds: how far a lookup or an insert walks
  // at worst.
  int longestChain() const;

 private:
  friend class HashTableCursor<Key, Value>;

  struct Node {
    Key key;
    Value value;
    Node* next;
  };
  // A slot of a node block: a live node, or a link of the free list.
  union Slot {
    Slot() {}
    ~Slot() {}
    Node node;
    Slot* next_free;
  };

  // Blocks of 8 slots at first, each twice the one before, up to the slots
  // of one cached block (node_block_cache.h): those largest blocks go to the
  // thread's cache when the table drops them, for its next table of any type.
  static_assert(sizeof(Slot) <= kNodeBlockBytes &&
                alignof(Slot) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static constexpr size_t kLargestBlock = kNodeBlockBytes / sizeof(Slot);
  static size_t block_slots(size_t index) {
    return index >= 32 || (size_t{8} << index) >= kLargestBlock ? kLargestBlock
                                                                : size_t{8} << index;
  }

  Node* new_node(const Key& key, const Value& value, Node* next);
  void release_node(Node* node);
  void release_blocks();

  int bucket_of(const Key& key) const {
    return static_cast<int>(hashfcn_(key) % static_cast<uint64_t>(size_));
  }
  Node* find_node(const Key& key) const;
  // Sets *bucket / *node to the first entry after `node` in bucket `bucket`
  // (bucket -1 and node NULL: before the first entry); bucket -1 when none.
  void step(int* bucket, Node** node) const;
  Node* advance_own_cursor();

  int size_;
  int count_;
  Node** buckets_;
  HashFunction hashfcn_;
  double max_load_;
  int cursor_bucket_;
  Node* cursor_node_;
  std::vector<HashTableCursor<Key, Value>*> cursors_;
  std::vector<Slot*> blocks_;  // block i holds block_slots(i) slots
  size_t block_used_ = 0;      // slots handed out of the newest block
  size_t block_size_ = 0;      // slots in the newest block
  Slot* free_slots_ = nullptr;
};

// An external walk over a HashTable that other walks and removals do not
// disturb. It registers itself with the table on construction and leaves on
// destruction; the table must outlive it.
template <class Key, class Value>
class HashTableCursor {
 public:
  explicit HashTableCursor(HashTable<Key, Value>* table);
  ~HashTableCursor();
  HashTableCursor(const HashTableCursor&) = delete;
  HashTableCursor& operator=(const HashTableCursor&) = delete;

  // Pointers to the next entry's stored key and value; false at the end.
  bool next(const Key*& key, Value*& value);

 private:
  friend class HashTable<Key, Value>;
  using Node = typename HashTable<Key, Value>::Node;

  HashTable<Key, Value>* table_;
  int bucket_;  // -1: finished
  Node* node_;  // the entry handed out next
};

// Hash functions the runtime passes to HashTable.
uint64_t hash_int(const int& key);
uint64_t hash_long(const int32_t& key);
uint64_t hash_int_pair(const std::pair<int, int>& key);
uint64_t hash_uint(const unsigned int& key);
uint64_t hash_uint64(const uint64_t& key);
// h = h * 33 + byte, from 0; NULL hashes as the empty text (0).
uint64_t hash_string(const char* text);
// The same with each byte AND 0xDF, so letters hash alike in either case.
uint64_t hash_string_nocase(const char* text);
uint64_t hash_std_string(const std::string& key);
uint64_t hash_mystring(const MyString& key);  // no buffer hashes as ""
// For tables keyed by text a peer chooses: SipHash of the text up to its
// first NUL under the process's secret key (jovalin/support/keyed_hash.h), so
// nobody outside can aim keys at one chain. Such a table's order differs
// from run to run: nothing written out may follow it.
uint64_t hash_mystring_keyed(const MyString& key);
uint64_t hash_strref(const StrRef& key);  // NULL hashes as ""
// The address's high 32 bits plus its low 32 bits, both unsigned.
uint64_t hash_pointer(const void* address);
// The same as a hash function of a table keyed by T*.
template <class T>
uint64_t hash_pointer(T* const& key) {
  return hash_pointer(static_cast<const void*>(key));
}

// ---------------------------------------------------------------------------

template <class Key, class Value>
HashTable<Key, Value>::HashTable(HashFunction hashfcn)
    : size_(7),
      count_(0),
      buckets_(nullptr),
      hashfcn_(hashfcn),
      max_load_(0.8),
      cursor_bucket_(-1),
      cursor_node_(nullptr) {
  ASSERT(hashfcn != 0);
  buckets_ = static_cast<Node**>(std::calloc(static_cast<size_t>(size_), sizeof(Node*)));
  if (buckets_ == nullptr) EXCEPT("Insufficient memory for hash table");
}

template <class Key, class Value>
HashTable<Key, Value>::~HashTable() {
  clear();
  release_blocks();
  std::free(buckets_);
  for (auto* cursor : cursors_) cursor->table_ = nullptr;
}

template <class Key, class Value>
typename HashTable<Key, Value>::Node* HashTable<Key, Value>::find_node(const Key& key) const {
  if (count_ == 0) return nullptr;
  for (Node* n = buckets_[bucket_of(key)]; n != nullptr; n = n->next) {
    if (n->key == key) return n;
  }
  return nullptr;
}

template <class Key, class Value>
typename HashTable<Key, Value>::Node* HashTable<Key, Value>::new_node(const Key& key,
                                                                      const Value& value,
                                                                      Node* next) {
  Slot* slot = free_slots_;
  if (slot != nullptr) {
    free_slots_ = slot->next_free;
  } else {
    if (block_used_ == block_size_) {
      const size_t size = block_slots(blocks_.size());
      void* block = size == kLargestBlock ? take_node_block()
                                          : ::operator new(sizeof(Slot) * size, std::nothrow);
      if (block == nullptr) EXCEPT("Insufficient memory");
      blocks_.push_back(static_cast<Slot*>(block));
      block_size_ = size;
      block_used_ = 0;
    }
    slot = blocks_.back() + block_used_++;
  }
  try {
    return new (&slot->node) Node{key, value, next};
  } catch (...) {
    slot->next_free = free_slots_;
    free_slots_ = slot;
    throw;
  }
}

template <class Key, class Value>
void HashTable<Key, Value>::release_node(Node* node) {
  node->~Node();
  Slot* slot = reinterpret_cast<Slot*>(node);
  slot->next_free = free_slots_;
  free_slots_ = slot;
}

// Every node must have been released or destroyed already.
template <class Key, class Value>
void HashTable<Key, Value>::release_blocks() {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    if (block_slots(i) == kLargestBlock) {
      give_back_node_block(blocks_[i]);
    } else {
      ::operator delete(blocks_[i]);
    }
  }
  blocks_.clear();
  block_used_ = block_size_ = 0;
  free_slots_ = nullptr;
}

template <class Key, class Value>
int HashTable<Key, Value>::insert(const Key& key, const Value& value, bool replace) {
  const int b = bucket_of(key);
  for (Node* n = buckets_[b]; n != nullptr; n = n->next) {
    if (n->key == key) {
      if (!replace) return -1;
      n->value = value;
      return 0;
    }
  }
  buckets_[b] = new_node(key, value, buckets_[b]);
  ++count_;
  if (needsResize()) rehash(-1);
  return 0;
}

template <class Key, class Value>
int HashTable<Key, Value>::findValue(const Key& key, Value& value) const {
  const Node* n = find_node(key);
  if (n == nullptr) return -1;
  value = n->value;
  return 0;
}

template <class Key, class Value>
int HashTable<Key, Value>::exists(const Key& key) const {
  return find_node(key) ? 0 : -1;
}

template <class Key, class Value>
void HashTable<Key, Value>::step(int* bucket, Node** node) const {
  if (*node != nullptr && (*node)->next != nullptr) {
    *node = (*node)->next;
    return;
  }
  for (int b = *bucket + 1; b < size_; ++b) {
    if (buckets_[b] != nullptr) {
      *bucket = b;
      *node = buckets_[b];
      return;
    }
  }
  *bucket = -1;
  *node = nullptr;
}

template <class Key, class Value>
int HashTable<Key, Value>::remove(const Key& key) {
  const int b = bucket_of(key);
  Node* prev = nullptr;
  Node* node = buckets_[b];
  while (node != nullptr && !(node->key == key)) {
    prev = node;
    node = node->next;
  }
  if (node == nullptr) return -1;

  if (prev == nullptr) {
    buckets_[b] = node->next;
    if (cursor_node_ == node) {
      // Step back one bucket so the next iterate() lands on this bucket's new head.
      cursor_bucket_ = cursor_bucket_ > -1 ? cursor_bucket_ - 1 : -1;
      cursor_node_ = nullptr;
    }
  } else {
    prev->next = node->next;
    if (cursor_node_ == node) cursor_node_ = prev;
  }

  for (auto* cursor : cursors_) {
    if (cursor->bucket_ != -1 && cursor->node_ == node) {
      // The cursor's entry goes: it moves on to the entry that follows. The
      // node is already unlinked, so continue from its own successor.
      if (node->next != nullptr) {
        cursor->node_ = node->next;
      } else {
        cursor->node_ = nullptr;
        step(&cursor->bucket_, &cursor->node_);
      }
    }
  }

  release_node(node);
  --count_;
  return 0;
}

template <class Key, class Value>
void HashTable<Key, Value>::clear() {
  if constexpr (!std::is_trivially_destructible_v<Node>) {
    for (int b = 0; b < size_ && count_ != 0; ++b) {
      for (Node* n = buckets_[b]; n != nullptr;) {
        Node* next = n->next;
        n->~Node();
        n = next;
      }
    }
  }
  std::fill(buckets_, buckets_ + size_, nullptr);
  release_blocks();
  count_ = 0;
  startIterations();
  for (auto* cursor : cursors_) {
    cursor->bucket_ = -1;
    cursor->node_ = nullptr;
  }
}

template <class Key, class Value>
void HashTable<Key, Value>::startIterations() {
  cursor_bucket_ = -1;
  cursor_node_ = nullptr;
}

template <class Key, class Value>
typename HashTable<Key, Value>::Node* HashTable<Key, Value>::advance_own_cursor() {
  if (cursor_node_ != nullptr && cursor_node_->next != nullptr) {
    cursor_node_ = cursor_node_->next;
    return cursor_node_;
  }
  for (++cursor_bucket_; cursor_bucket_ < size_; ++cursor_bucket_) {
    if (buckets_[cursor_bucket_] != nullptr) {
      cursor_node_ = buckets_[cursor_bucket_];
      return cursor_node_;
    }
  }
  startIterations();
  return nullptr;
}

template <class Key, class Value>
int HashTable<Key, Value>::iterate(Key& key, Value& value) {
  Node* n = advance_own_cursor();
  if (n == nullptr) return 0;
  key = n->key;
  value = n->value;
  return 1;
}

template <class Key, class Value>
int HashTable<Key, Value>::iterateRefs(const Key*& key, Value*& value) {
  Node* n = advance_own_cursor();
  if (n == nullptr) return 0;
  key = &n->key;
  value = &n->value;
  return 1;
}

template <class Key, class Value>
bool HashTable<Key, Value>::needsResize() const {
  return cursors_.empty() && static_cast<double>(count_) / static_cast<double>(size_) >= max_load_;
}

template <class Key, class Value>
int HashTable<Key, Value>::longestChain() const {
  int longest = 0;
  for (int b = 0; b < size_; ++b) {
    int length = 0;
    for (const Node* n = buckets_[b]; n != nullptr; n = n->next) ++length;
    longest = std::max(longest, length);
  }
  return longest;
}

template <class Key, class Value>
void HashTable<Key, Value>::rehash(int n) {
  if (n < 1) n = 2 * size_ + 1;
  // The bucket array is resized in place where the allocator can: growth
  // then leaves no trail of freed arrays, whose fresh replacements would
  // cost a page fault each page. The old heads survive the resize.
  Node** fresh = static_cast<Node**>(
      std::realloc(buckets_, sizeof(Node*) * static_cast<size_t>(std::max(n, size_))));
  if (fresh == nullptr) EXCEPT("Insufficient memory for hash table resizing");
  buckets_ = fresh;
  // The entries in walk order (bucket by bucket, each chain from its head),
  // listed in node blocks borrowed from the thread's cache; then each goes
  // to the head of its new bucket in that order.
  constexpr size_t kPerBlock = kNodeBlockBytes / sizeof(Node*);
  std::vector<Node**> order;
  order.reserve(static_cast<size_t>(count_) / kPerBlock + 1);
  size_t total = 0;
  for (int b = 0; b < size_; ++b) {
    for (Node* node = fresh[b]; node != nullptr; node = node->next, ++total) {
      if (total % kPerBlock == 0) {
        void* block = take_node_block();
        if (block == nullptr) {
          for (Node** taken : order) give_back_node_block(taken);
          EXCEPT("Insufficient memory for hash table resizing");
        }
        order.push_back(static_cast<Node**>(block));
      }
      order[total / kPerBlock][total % kPerBlock] = node;
    }
  }
  if (n < size_) {
    Node** shrunk =
        static_cast<Node**>(std::realloc(fresh, sizeof(Node*) * static_cast<size_t>(n)));
    if (shrunk != nullptr) buckets_ = fresh = shrunk;  // else the longer array serves
  }
  std::fill(fresh, fresh + n, nullptr);
  for (size_t i = 0; i < total; ++i) {
    const size_t ahead = i + 8;
    if (ahead < total) __builtin_prefetch(order[ahead / kPerBlock][ahead % kPerBlock]);
    Node* node = order[i / kPerBlock][i % kPerBlock];
    const int nb = static_cast<int>(hashfcn_(node->key) % static_cast<uint64_t>(n));
    node->next = fresh[nb];
    fresh[nb] = node;
  }
  for (Node** block : order) give_back_node_block(block);
  startIterations();
  size_ = n;
  // An explicit rehash under a registered cursor keeps the cursor on a live
  // entry with a bucket index that matches it.
  for (auto* cursor : cursors_) {
    if (cursor->node_ != nullptr) cursor->bucket_ = bucket_of(cursor->node_->key);
  }
}

template <class Key, class Value>
HashTableCursor<Key, Value>::HashTableCursor(HashTable<Key, Value>* table)
    : table_(table), bucket_(-1), node_(nullptr) {
  table_->step(&bucket_, &node_);
  table_->cursors_.push_back(this);
}

template <class Key, class Value>
HashTableCursor<Key, Value>::~HashTableCursor() {
  if (table_ == nullptr) return;
  auto& all = table_->cursors_;
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (*it == this) {
      all.erase(it);
      break;
    }
  }
}

template <class Key, class Value>
bool HashTableCursor<Key, Value>::next(const Key*& key, Value*& value) {
  if (table_ == nullptr || bucket_ == -1 || node_ == nullptr) return false;
  key = &node_->key;
  value = &node_->value;
  table_->step(&bucket_, &node_);
  return true;
}

}  // namespace quarlo
