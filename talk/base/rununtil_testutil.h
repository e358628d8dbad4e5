#pragma once
// The one way a test drives its own talk_base::Thread until something has
// happened: messages, timers and (through the thread's socket server)
// sockets are served in slices, with the bound on the steady clock, so an
// injected test clock cannot stretch it.

#include <functional>

namespace talk_base {

// Serves the calling thread until done() holds (true) or timeout_ms passed
// (false, after a last look). A slice waits at most slice_ms for work. The
// default bound only catches a hung run: a sanitizer build on a loaded
// machine is ten to twenty times slower than a quiet one.
bool RunUntil(const std::function<bool()>& done, int timeout_ms = 60000,
              int slice_ms = 10);

// Dispatches every message the calling thread has ready now, those that
// handlers post meanwhile included, and returns without waiting; the count
// dispatched. Unlike ProcessMessages(0), whose budget is one clock tick, it
// does not stop half way when a slow (sanitised, loaded) machine lets a
// millisecond pass between two messages. Bounded by max_messages so that a
// message that keeps re-posting itself cannot hold the test.
int RunPending(int max_messages = 10000);

}  // namespace talk_base
