#pragma once

// The product's mutex mixin and its scoped lock, guarding the item lists that
// the managers share between the login thread and the application's, viewer
// and channel threads.
//
// The mutex is a normal, non-recursive one: a guarded operation must not call
// another operation of the same object that takes the same mutex. An object
// must not be destroyed while another thread holds or waits for its mutex.

#include <pthread.h>

namespace tamo {

class lockable {
 public:
  lockable() { pthread_mutex_init(&m_mutex, nullptr); }
  ~lockable() { pthread_mutex_destroy(&m_mutex); }

  lockable(const lockable&) = delete;
  lockable& operator=(const lockable&) = delete;

 protected:
  // Locked by the derived class through autolock: tamo::autolock l(&m_mutex);
  pthread_mutex_t m_mutex;
};

// Holds the mutex for its own lifetime; a null pointer makes it a no-op.
class autolock {
 public:
  explicit autolock(pthread_mutex_t* mutex);
  ~autolock();

  autolock(const autolock&) = delete;
  autolock& operator=(const autolock&) = delete;

 private:
  pthread_mutex_t* m_pMutex;
};

}  // namespace tamo
