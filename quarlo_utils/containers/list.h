// List: a doubly linked list of borrowed item pointers with a cursor.
//
// The nodes form a ring through a dummy node whose item is NULL; an empty
// list is the dummy linked to itself. The list never frees its items.
// The cursor is the list's own walking position and is shared by everything
// that walks with it; ListWalker walks without touching it.
#pragma once

#include <new>

#include "quarlo_utils/errors/except.h"

namespace quarlo {

template <class T>
class ListWalker;

template <class T>
class List {
 public:
  List() : dummy_(new ListNode{nullptr, nullptr, nullptr}), current_(dummy_), count_(0) {
    dummy_->next = dummy_;
    dummy_->prev = dummy_;
  }
  virtual ~List() {
    while (dummy_->next != dummy_) removeItem(dummy_->next);
    delete dummy_;
  }
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // Adds at the end and moves the cursor onto the new node.
  bool appendItem(T* item) {
    ListNode* node = new (std::nothrow) ListNode{dummy_, dummy_->prev, item};
    if (node == nullptr) return false;
    dummy_->prev->next = node;
    dummy_->prev = node;
    current_ = node;
    ++count_;
    return true;
  }

  // Links a new node in before the cursor's node; the cursor stays.
  bool insert_before_current(T* item) {
    ListNode* node = new (std::nothrow) ListNode{current_, current_->prev, item};
    if (node == nullptr) return false;
    current_->prev->next = node;
    current_->prev = node;
    ++count_;
    return true;
  }

  void rewindCursor() { current_ = dummy_; }
  bool cursorAtEnd() const { return current_->next == dummy_; }
  // Moves the cursor on and gives its item; NULL at the end.
  T* nextItem() {
    if (cursorAtEnd()) return nullptr;
    current_ = current_->next;
    return current_->item;
  }
  // The cursor's item; NULL for an empty list or before the first item.
  T* currentItem() const { return count_ == 0 ? nullptr : current_->item; }

  // Unlinks the cursor's node (not its item); the cursor steps back, so the
  // next nextItem() gives the item that followed.
  void removeCurrent() {
    ListNode* current = current_;
    ListNode* dummy = dummy_;
    ASSERT(current != dummy);
    current_ = current->prev;
    removeItem(current);
  }

  int itemCount() const { return count_; }
  bool hasNoItems() const { return dummy_->next == dummy_; }

 private:
  friend class ListWalker<T>;

  struct ListNode {
    ListNode* next;
    ListNode* prev;
    T* item;
  };

  void removeItem(ListNode* item) {
    ListNode* dummy = dummy_;
    ASSERT(item != dummy);
    item->prev->next = item->next;
    item->next->prev = item->prev;
    delete item;
    --count_;
  }

  ListNode* dummy_;
  ListNode* current_;
  int count_;
};

// A walk over a List that leaves the list's cursor alone.
template <class T>
class ListWalker {
 public:
  ListWalker() : list_(nullptr), node_(nullptr) {}
  explicit ListWalker(const List<T>& list) : list_(&list), node_(list.dummy_) {}

  // The next item; NULL at the end (or when not attached to a list).
  T* next() {
    if (list_ == nullptr) return nullptr;
    if (node_->next == list_->dummy_) {
      node_ = list_->dummy_;
      return nullptr;
    }
    node_ = node_->next;
    return node_->item;
  }
  void toBeforeFirst() {
    if (list_ != nullptr) node_ = list_->dummy_;
  }

 private:
  const List<T>* list_;
  typename List<T>::ListNode* node_;
};

}  // namespace quarlo
