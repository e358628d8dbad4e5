#pragma once

#include <pthread.h>

#include <atomic>

#include "talk/base/constructormagic.h"

namespace talk_base {

// A recursive mutex. The owner record serves assertions only: it is written
// after each Enter and cleared before each Leave, so after a nested Leave it
// reads clear although the outer hold continues.
// Any thread.
class CriticalSection {
 public:
  CriticalSection();
  ~CriticalSection();

  void Enter();
  void Leave();
  // True when the calling thread entered last and has not left since.
  bool CurrentThreadIsOwner() const;

 private:
  pthread_mutex_t mutex_;
  // Written by the holder, read by any thread: atomic so the read is sound.
  std::atomic<pthread_t> thread_;
  std::atomic<bool> has_owner_;
  DISALLOW_COPY_AND_ASSIGN(CriticalSection);
};

// Holds a CriticalSection for the lifetime of the object.
class CritScope {
 public:
  explicit CritScope(CriticalSection* cs) : cs_(cs) { cs_->Enter(); }
  ~CritScope() { cs_->Leave(); }

 private:
  CriticalSection* const cs_;
  DISALLOW_COPY_AND_ASSIGN(CritScope);
};

}  // namespace talk_base
