// SimpleList: an array-backed list with a cursor and virtual modifiers.
//
// The capacity doubles when an append finds the array full. The cursor is
// the index of the current item, -1 before the first; next() moves it on.
// Modifiers are virtual so that derived lists can watch every change.
#pragma once

#include <new>

namespace quarlo {

template <class T>
class SimpleList {
 public:
  SimpleList() : capacity_(1), items_(new T[1]), count_(0), cursor_(-1) {}
  SimpleList(const SimpleList& other)
      : capacity_(other.capacity_),
        items_(new T[other.capacity_]),
        count_(other.count_),
        cursor_(other.cursor_) {
    for (int i = 0; i < count_; ++i) items_[i] = other.items_[i];
  }
  SimpleList& operator=(const SimpleList& other) {
    if (this != &other) {
      T* fresh = new T[other.capacity_];
      for (int i = 0; i < other.count_; ++i) fresh[i] = other.items_[i];
      delete[] items_;
      items_ = fresh;
      capacity_ = other.capacity_;
      count_ = other.count_;
      cursor_ = other.cursor_;
    }
    return *this;
  }
  virtual ~SimpleList() { delete[] items_; }

  // Adds at the end; false when the array could not grow.
  virtual bool Append(const T& item) {
    if (!make_room()) return false;
    items_[count_++] = item;
    return true;
  }

  // Inserts before the current item; the cursor stays on that item. With the
  // cursor before the first item the new item goes first.
  virtual bool insertHere(const T& item) {
    if (!make_room()) return false;
    const int at = cursor_ < 0 ? 0 : (cursor_ > count_ ? count_ : cursor_);
    for (int i = count_; i > at; --i) items_[i] = items_[i - 1];
    items_[at] = item;
    cursor_ = at + 1;
    ++count_;
    return true;
  }

  // Inserts at index 0; the cursor index is not adjusted.
  virtual bool addFirst(const T& item) {
    if (!make_room()) return false;
    for (int i = count_; i > 0; --i) items_[i] = items_[i - 1];
    items_[0] = item;
    ++count_;
    return true;
  }

  // Removes the current item; the cursor steps back so next() gives the
  // item after it.
  virtual void removeCurrent() {
    if (cursor_ < 0 || cursor_ >= count_) return;
    for (int i = cursor_; i < count_ - 1; ++i) items_[i] = items_[i + 1];
    --cursor_;
    --count_;
  }

  // Removes the first item equal to `item`, or every one with `all`.
  virtual bool removeMatching(const T& item, bool all) {
    bool removed = false;
    for (int i = 0; i < count_;) {
      if (items_[i] == item) {
        for (int j = i; j < count_ - 1; ++j) items_[j] = items_[j + 1];
        --count_;
        if (cursor_ >= i) --cursor_;
        removed = true;
        if (!all) break;
      } else {
        ++i;
      }
    }
    return removed;
  }

  // Reallocates to n elements. The list keeps at most n - 1 items, and the
  // cursor never stays past the last one. False, with nothing changed, when
  // n < 1 or the allocation fails.
  virtual bool setCapacity(int n) {
    if (n < 1) return false;
    T* fresh = new (std::nothrow) T[n];
    if (fresh == nullptr) return false;
    const int keep = count_ < n ? count_ : n;
    for (int i = 0; i < keep; ++i) fresh[i] = items_[i];
    delete[] items_;
    items_ = fresh;
    capacity_ = n;
    if (count_ > n - 1) count_ = n - 1;
    if (cursor_ > count_ - 1) cursor_ = count_ - 1;
    return true;
  }

  void rewind() { cursor_ = -1; }
  // The next item, moving the cursor onto it; false at the end.
  bool next(T& item) {
    if (cursor_ >= count_ - 1) return false;
    item = items_[++cursor_];
    return true;
  }
  int number() const { return count_; }
  // The item at index (0 <= index < number()), without moving the cursor:
  // a walk by index costs one step an item, not one walk from the start.
  const T& at(int index) const { return items_[index]; }
  void clear() {
    count_ = 0;
    cursor_ = -1;
  }

 protected:
  template <class U>
  friend class SimpleListWalker;

  bool make_room() { return count_ < capacity_ || setCapacity(2 * capacity_); }

  int capacity_;
  T* items_;
  int count_;
  int cursor_;
};

// A walk over a SimpleList that leaves the list's own cursor alone.
template <class T>
class SimpleListWalker {
 public:
  SimpleListWalker() : list_(nullptr), index_(-2) {}
  explicit SimpleListWalker(const SimpleList<T>& list) : list_(&list), index_(-1) {}

  // A pointer to the next item; false at the end, after which the walker
  // stays finished.
  bool next(const T*& item) {
    if (list_ == nullptr || index_ == -2) return false;
    if (index_ >= list_->count_ - 1) {
      index_ = -2;
      return false;
    }
    item = &list_->items_[++index_];
    return true;
  }

 private:
  const SimpleList<T>* list_;
  int index_;
};

}  // namespace quarlo
