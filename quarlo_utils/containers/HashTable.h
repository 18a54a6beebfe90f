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
// Keys are compared with the key type's ==.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <vector>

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

 private:
  friend class HashTableCursor<Key, Value>;

  struct Node {
    Key key;
    Value value;
    Node* next;
  };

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
  int bucket_;   // -1: finished
  Node* node_;   // the entry handed out next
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
uint64_t hash_strref(const StrRef& key);      // NULL hashes as ""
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
    : size_(7), count_(0), buckets_(nullptr), hashfcn_(hashfcn), max_load_(0.8),
      cursor_bucket_(-1), cursor_node_(nullptr) {
  ASSERT(hashfcn != 0);
  buckets_ = new (std::nothrow) Node*[size_]();
  if (buckets_ == nullptr) EXCEPT("Insufficient memory for hash table");
}

template <class Key, class Value>
HashTable<Key, Value>::~HashTable() {
  clear();
  delete[] buckets_;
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
int HashTable<Key, Value>::insert(const Key& key, const Value& value, bool replace) {
  const int b = bucket_of(key);
  for (Node* n = buckets_[b]; n != nullptr; n = n->next) {
    if (n->key == key) {
      if (!replace) return -1;
      n->value = value;
      return 0;
    }
  }
  Node* node = new (std::nothrow) Node{key, value, buckets_[b]};
  if (node == nullptr) EXCEPT("Insufficient memory");
  buckets_[b] = node;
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

  delete node;
  --count_;
  return 0;
}

template <class Key, class Value>
void HashTable<Key, Value>::clear() {
  for (int b = 0; b < size_; ++b) {
    Node* n = buckets_[b];
    while (n != nullptr) {
      Node* next = n->next;
      delete n;
      n = next;
    }
    buckets_[b] = nullptr;
  }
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
  return cursors_.empty() &&
         static_cast<double>(count_) / static_cast<double>(size_) >= max_load_;
}

template <class Key, class Value>
void HashTable<Key, Value>::rehash(int n) {
  if (n < 1) n = 2 * size_ + 1;
  Node** fresh = new (std::nothrow) Node*[n]();
  if (fresh == nullptr) EXCEPT("Insufficient memory for hash table resizing");
  for (int b = 0; b < size_; ++b) {
    Node* node = buckets_[b];
    while (node != nullptr) {
      Node* next = node->next;
      const int nb = static_cast<int>(hashfcn_(node->key) % static_cast<uint64_t>(n));
      node->next = fresh[nb];
      fresh[nb] = node;
      node = next;
    }
  }
  delete[] buckets_;
  buckets_ = fresh;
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
