// ExtArray: an array that grows when it is indexed past its end.
//
// An access at index i >= size grows the array to 2 * i elements (at least
// i + 1), so filling by increasing index is amortised. New slots get the
// filler value. Running out of memory ends the process with status 1.
#pragma once

#include <climits>
#include <new>

namespace quarlo {

// Logs "ExtArray: Out of memory" at D_ALWAYS and exits with status 1
// (defined with the logging, logging/ext_array_out_of_memory.cpp).
[[noreturn]] void ext_array_out_of_memory();

template <class T>
class ExtArray {
 public:
  explicit ExtArray(int size = 64) : array_(nullptr), size_(size < 0 ? 0 : size), last_(-1) {
    array_ = new (std::nothrow) T[size_];
    if (array_ == nullptr) ext_array_out_of_memory();
  }
  ~ExtArray() { delete[] array_; }
  ExtArray(const ExtArray& other)
      : array_(nullptr), size_(other.size_), last_(other.last_), filler_(other.filler_) {
    array_ = new (std::nothrow) T[size_];
    if (array_ == nullptr) ext_array_out_of_memory();
    for (int i = 0; i < size_; ++i) array_[i] = other.array_[i];
  }
  ExtArray& operator=(const ExtArray& other) {
    if (this != &other) {
      ExtArray copy(other);
      swap(copy);
    }
    return *this;
  }

  // Grows as needed; a negative index is taken as 0.
  T& operator[](int index) {
    if (index < 0) index = 0;
    if (index >= size_) {
      // Twice the index, or just enough where twice would not fit an int.
      long long want = 2LL * index;
      if (want <= index) want = index + 1LL;
      if (want > INT_MAX) want = index + 1LL;
      if (want > INT_MAX) ext_array_out_of_memory();
      growTo(static_cast<int>(want));
    }
    if (index > last_) last_ = index;
    return array_[index];
  }

  // Resizes the block to n elements, keeping the first min(size, n) and
  // giving the new ones the filler.
  void growTo(int n) {
    if (n < 0) n = 0;
    T* fresh = new (std::nothrow) T[n];
    if (fresh == nullptr) ext_array_out_of_memory();
    const int keep = size_ < n ? size_ : n;
    for (int i = 0; i < keep; ++i) fresh[i] = array_[i];
    for (int i = keep; i < n; ++i) fresh[i] = filler_;
    delete[] array_;
    array_ = fresh;
    size_ = n;
    if (last_ >= n) last_ = n - 1;
  }

  void setFiller(const T& filler) { filler_ = filler; }
  int getsize() const { return size_; }
  // The highest index used so far; -1 when none.
  int getlast() const { return last_; }

 private:
  void swap(ExtArray& other) {
    T* a = array_;
    array_ = other.array_;
    other.array_ = a;
    int s = size_;
    size_ = other.size_;
    other.size_ = s;
    int l = last_;
    last_ = other.last_;
    other.last_ = l;
    T f = filler_;
    filler_ = other.filler_;
    other.filler_ = f;
  }

  T* array_;
  int size_;
  int last_;
  T filler_{};
};

}  // namespace quarlo
