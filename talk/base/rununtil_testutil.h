#pragma once
// The one way a test drives its own talk_base::Thread until something has
// happened: messages, timers and (through the thread's socket server)
// sockets are served in slices, with the bound on the steady clock, so an
// injected test clock cannot stretch it.

#include <functional>

namespace talk_base {

// Serves the calling thread until done() holds (true) or timeout_ms passed
// (false, after a last look). A slice waits at most slice_ms for work.
bool RunUntil(const std::function<bool()>& done, int timeout_ms = 10000,
              int slice_ms = 10);

}  // namespace talk_base
