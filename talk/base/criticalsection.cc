/*
 * Builds a recursive pthread mutex and keeps a record of its owner. Enter locks the mutex and then
 * records the calling thread. Leave clears the record before unlocking, so the record changes only
 * while the mutex is held.
 */
#include "talk/base/criticalsection.h"

namespace talk_base {

CriticalSection::CriticalSection() : thread_(pthread_t()), has_owner_(false) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // The mutex is recursive, so a thread that already holds it can Enter again without deadlocking.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() {
  pthread_mutex_destroy(&mutex_);
}

void CriticalSection::Enter() {
  pthread_mutex_lock(&mutex_);
  thread_.store(pthread_self(), std::memory_order_relaxed);
  has_owner_.store(true, std::memory_order_relaxed);
}

void CriticalSection::Leave() {
  // Clearing the record after the unlock could erase the record of a thread that had just entered.
  has_owner_.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&mutex_);
}

bool CriticalSection::CurrentThreadIsOwner() const {
  return has_owner_.load(std::memory_order_relaxed) &&
         pthread_equal(thread_.load(std::memory_order_relaxed), pthread_self());
}

}  // namespace talk_base
