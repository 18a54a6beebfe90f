// Intrusive reference counting for objects shared between an owner and
// asynchronous work.
//
// A counted object starts at 0 and deletes itself through its virtual
// destructor when the last counted reference goes. The count is a plain
// integer: an object and every pointer to it belong to one thread.
// Invariant: m_ref_count equals the number of holders; destroying an object
// that is still counted, or releasing one at 0, ends the process.
#pragma once

#include <cstdint>

namespace quarlo {

class ClassyCountedPtr {
 public:
  ClassyCountedPtr() = default;
  ClassyCountedPtr(const ClassyCountedPtr&) = delete;
  ClassyCountedPtr& operator=(const ClassyCountedPtr&) = delete;
  virtual ~ClassyCountedPtr();

  void addRef() { ++m_ref_count; }
  // Deletes the object when the count falls from 1 to 0.
  void releaseRef();
  int32_t refCount() const { return m_ref_count; }

 private:
  int32_t m_ref_count = 0;
};

// Holds one count on a T (T derives from ClassyCountedPtr), or null.
template <typename T>
class classy_counted_ptr {
 public:
  classy_counted_ptr(T* p = nullptr) : m_ptr(p) {  // NOLINT: implicit by design
    if (m_ptr) m_ptr->addRef();
  }
  classy_counted_ptr(const classy_counted_ptr& other) : m_ptr(other.m_ptr) {
    if (m_ptr) m_ptr->addRef();
  }
  ~classy_counted_ptr() {
    if (m_ptr) m_ptr->releaseRef();
  }

  // The new pointer is counted before the old one is released: the old
  // object may hold the only count on the new one (p = p->next).
  classy_counted_ptr& operator=(const classy_counted_ptr& other) {
    if (this == &other) return *this;
    T* incoming = other.m_ptr;
    if (incoming) incoming->addRef();
    T* outgoing = m_ptr;
    m_ptr = incoming;
    if (outgoing) outgoing->releaseRef();
    return *this;
  }

  T* get() const { return m_ptr; }
  T* operator->() const { return m_ptr; }
  T& operator*() const { return *m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  bool operator==(const classy_counted_ptr& other) const { return m_ptr == other.m_ptr; }
  bool operator==(const T* p) const { return m_ptr == p; }
  bool operator==(std::nullptr_t) const { return m_ptr == nullptr; }

 private:
  T* m_ptr;
};

}  // namespace quarlo
