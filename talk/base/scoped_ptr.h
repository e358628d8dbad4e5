#pragma once

#include <cstddef>
#include <utility>

#include "talk/base/constructormagic.h"

namespace talk_base {

// Sole owner of one heap object; deletes it when destroyed or reset.
// Not copyable; release() hands ownership back to the caller.
template <typename T>
class scoped_ptr {
 public:
  typedef T element_type;

  explicit scoped_ptr(T* p = nullptr) : ptr_(p) {}
  ~scoped_ptr() { delete ptr_; }

  void reset(T* p = nullptr) {
    if (p != ptr_) {
      T* old = ptr_;
      ptr_ = p;
      delete old;
    }
  }
  T& operator*() const { return *ptr_; }
  T* operator->() const { return ptr_; }
  T* get() const { return ptr_; }
  // Gives up ownership without deleting; the caller owns the result.
  T* release() {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  // Address of the held pointer, for out-parameters; the old object is freed.
  T** accept() {
    reset();
    return &ptr_;
  }
  void swap(scoped_ptr& other) { std::swap(ptr_, other.ptr_); }
  explicit operator bool() const { return ptr_ != nullptr; }
  bool operator==(const T* p) const { return ptr_ == p; }
  bool operator!=(const T* p) const { return ptr_ != p; }

 private:
  T* ptr_;
  DISALLOW_COPY_AND_ASSIGN(scoped_ptr);
};

template <typename T>
void swap(scoped_ptr<T>& a, scoped_ptr<T>& b) {
  a.swap(b);
}

// As scoped_ptr, for arrays made with new[].
template <typename T>
class scoped_array {
 public:
  typedef T element_type;

  explicit scoped_array(T* p = nullptr) : ptr_(p) {}
  ~scoped_array() { delete[] ptr_; }

  void reset(T* p = nullptr) {
    if (p != ptr_) {
      T* old = ptr_;
      ptr_ = p;
      delete[] old;
    }
  }
  T& operator[](std::ptrdiff_t i) const { return ptr_[i]; }
  T* get() const { return ptr_; }
  T* release() {
    T* p = ptr_;
    ptr_ = nullptr;
    return p;
  }
  void swap(scoped_array& other) { std::swap(ptr_, other.ptr_); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T* ptr_;
  DISALLOW_COPY_AND_ASSIGN(scoped_array);
};

}  // namespace talk_base
