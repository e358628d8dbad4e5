#pragma once

#include <utility>

#include "talk/base/atomicops.h"

namespace talk_base {

// A T with a reference count that starts at 0; the last Release deletes
// the object. Create on the heap and hold through scoped_refptr.
template <class T>
class RefCountedObject : public T {
 public:
  RefCountedObject() : ref_count_(0) {}
  template <class P>
  explicit RefCountedObject(P p) : T(p), ref_count_(0) {}

  virtual int AddRef() { return AtomicOps::Increment(&ref_count_); }
  virtual int Release() {
    int count = AtomicOps::Decrement(&ref_count_);
    if (!count)
      delete this;
    return count;
  }

 protected:
  virtual ~RefCountedObject() {}

  int ref_count_;

 private:
  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;
};

// A shared reference: AddRef on taking an object, Release on dropping it;
// an assignment takes the new reference before it drops the old one.
template <class T>
class scoped_refptr {
 public:
  scoped_refptr() : ptr_(nullptr) {}
  scoped_refptr(T* p) : ptr_(p) {  // NOLINT(runtime/explicit)
    if (ptr_)
      ptr_->AddRef();
  }
  scoped_refptr(const scoped_refptr<T>& r) : ptr_(r.ptr_) {
    if (ptr_)
      ptr_->AddRef();
  }
  ~scoped_refptr() {
    if (ptr_)
      ptr_->Release();
  }

  T* get() const { return ptr_; }
  operator T*() const { return ptr_; }
  T* operator->() const { return ptr_; }

  scoped_refptr<T>& operator=(T* p) {
    if (p)
      p->AddRef();
    T* old = ptr_;
    ptr_ = p;
    if (old)
      old->Release();
    return *this;
  }
  scoped_refptr<T>& operator=(const scoped_refptr<T>& r) { return *this = r.ptr_; }

 private:
  T* ptr_;
};

}  // namespace talk_base
