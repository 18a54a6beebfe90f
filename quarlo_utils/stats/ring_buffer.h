// A ring of recent slots, one per quantum of a probe's window.
//
// The slots in use are, newest first, head, head - 1, ... (count of them,
// modulo size). Storage is allocated in 5-slot steps after the first
// allocation and reallocated only when the size really changes that length,
// so small window changes reuse it. An empty slot is T's default value.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "quarlo_utils/stats/stats_arith.h"

namespace quarlo {

// Ends the process with "Unexpected call to empty ring_buffer".
[[noreturn]] void ring_buffer_fault();

template <typename T>
class ring_buffer {
 public:
  ring_buffer() = default;
  explicit ring_buffer(int32_t size) {
    if (size > 0) resize_keep_newest(size);
  }
  // Copies are deep: each ring owns its storage.
  ring_buffer(const ring_buffer& other)
      : size_(other.size_), allocated_(other.allocated_), head_(other.head_), count_(other.count_) {
    if (other.items_) {
      items_.reset(new T[allocated_]());
      std::copy(other.items_.get(), other.items_.get() + allocated_, items_.get());
    }
  }
  ring_buffer& operator=(const ring_buffer& other) {
    if (this != &other) {
      ring_buffer copy(other);
      std::swap(size_, copy.size_);
      std::swap(allocated_, copy.allocated_);
      std::swap(head_, copy.head_);
      std::swap(count_, copy.count_);
      std::swap(items_, copy.items_);
    }
    return *this;
  }

  int32_t size() const { return size_; }
  int32_t allocated() const { return allocated_; }
  int32_t head() const { return head_; }
  int32_t count() const { return count_; }
  bool has_storage() const { return items_ != nullptr; }
  // A slot by storage index, 0 <= index < allocated().
  const T& slot(int32_t index) const { return items_[index]; }

  // Changes the window to n slots, keeping the newest; false for n < 0.
  bool resize_keep_newest(int32_t n) {
    if (n < 0) return false;
    if (n == 0) {
      items_.reset();
      size_ = allocated_ = head_ = count_ = 0;
      return true;
    }
    const int32_t aligned = (n + 4) / 5 * 5;
    const bool reallocate = (n != size_ && allocated_ != aligned) ||
                            (count_ > 0 && (head_ >= n || head_ - count_ + 1 < 0));
    if (reallocate) {
      const int32_t length = allocated_ == 0 ? n : aligned;
      std::unique_ptr<T[]> fresh(new T[length]());
      const int32_t kept = std::min(count_, n);
      for (int32_t k = 0; k < kept; ++k) fresh[modulo(kept - k, n)] = at(-k);
      items_ = std::move(fresh);
      count_ = kept;
      head_ = kept % n;
      allocated_ = length;
    } else if (n < size_ && count_ > 0) {
      head_ = head_ % n;
      count_ = std::min(count_, n);
    }
    size_ = n;
    return true;
  }

  void push_empty() {
    if (count_ > size_) ring_buffer_fault();
    if (!items_) resize_keep_newest(2);
    head_ = (head_ + 1) % size_;
    if (count_ < size_) ++count_;
    items_[head_] = T();
  }

  // Pushes n empty slots. Past one full turn every slot is empty already, so
  // a long pause costs one turn: the rest only moves the head.
  void advance(int32_t n) {
    if (size_ <= 0 || n <= 0) return;
    const int32_t turn = std::min(n, size_);
    for (int32_t i = 0; i < turn; ++i) push_empty();
    head_ = static_cast<int32_t>((int64_t{head_} + (n - turn)) % size_);
  }

  // As advance, adding every slot that is overwritten to the accumulator.
  void advance_collect(int32_t n, T& accumulator) {
    if (size_ <= 0) return;
    while (n-- > 0) {
      if (count_ == size_) stats_accumulate(accumulator, at(-(size_ - 1)));
      push_empty();
    }
  }

  T& head_item() {
    if (!items_ || size_ == 0) ring_buffer_fault();
    return items_[head_];
  }

  // offset 0 is the newest slot, negative offsets are older ones.
  T& at(int32_t offset) { return items_[modulo(head_ + offset, size_)]; }
  const T& at(int32_t offset) const { return items_[modulo(head_ + offset, size_)]; }

  // The sum (for summaries, the merge) of the slots in use, newest first.
  T total() const {
    T sum = T();
    for (int32_t k = 0; k < count_; ++k) stats_accumulate(sum, at(-k));
    return sum;
  }

  // Empties the window; the size and the storage stay.
  void clear() { head_ = count_ = 0; }

 private:
  static int32_t modulo(int32_t i, int32_t n) { return ((i % n) + n) % n; }

  int32_t size_ = 0;
  int32_t allocated_ = 0;
  int32_t head_ = 0;
  int32_t count_ = 0;
  std::unique_ptr<T[]> items_;
};

}  // namespace quarlo
