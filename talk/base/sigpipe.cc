/*
 * Blocks SIGPIPE per thread: the scoped guard saves the old mask and notes any already-pending
 * SIGPIPE, and on exit removes only one raised in its scope before restoring the mask.
 */
#include "talk/base/sigpipe.h"

#include <pthread.h>
#include <time.h>

namespace talk_base {

namespace {

sigset_t SigpipeSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  return set;
}

bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

ScopedSigpipeBlock::ScopedSigpipeBlock() {
  sigset_t set = SigpipeSet();
  pthread_sigmask(SIG_BLOCK, &set, &old_);
  // One that was already waiting belongs to someone else: it stays.
  was_pending_ = SigpipePending();
}

ScopedSigpipeBlock::~ScopedSigpipeBlock() {
  if (!was_pending_ && SigpipePending()) {
    sigset_t set = SigpipeSet();
    const timespec now = {0, 0};
    // A zero timeout only polls; taking the signal before the old mask returns keeps it from being
    // delivered then.
    sigtimedwait(&set, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void BlockSigpipeOnThisThread() {
  sigset_t set = SigpipeSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace talk_base
