#pragma once
// SIGPIPE for code that writes to sockets without MSG_NOSIGNAL (the RFB
// library writes with write()): a peer that closes while we write must give
// EPIPE, never end the process. The library's own sockets pass MSG_NOSIGNAL;
// these cover the writes it does not make itself, without touching the
// disposition the host program chose for the process.

#include <signal.h>

namespace talk_base {

// Blocks SIGPIPE on the calling thread for the scope; at its end a SIGPIPE
// raised in the scope is taken away before the old mask comes back. For
// threads that are not the library's own (the application's, which sends
// viewer input). Stack only; the thread that made it ends it.
class ScopedSigpipeBlock {
 public:
  ScopedSigpipeBlock();
  ~ScopedSigpipeBlock();
  ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
  ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool was_pending_;
};

// Blocks SIGPIPE on the calling thread for the rest of its life. For the
// library's own threads: a SIGPIPE stays pending on the thread and goes with
// it.
void BlockSigpipeOnThisThread();

}  // namespace talk_base
