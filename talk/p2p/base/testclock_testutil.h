#pragma once

#include <functional>

#include "talk/base/basictypes.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace cricket {
namespace testing {

// Drives one thread's message queue from the test, on the test clock. None
// of these ever reads the clock to decide when to stop, so they work with a
// FakeClock installed. Call on the thread that owns the queue.

// Dispatches every message that is due now, polling the thread's sockets
// without waiting. Returns how many ran (bounded by `limit`).
int RunDue(talk_base::Thread* thread, int limit = 10000);

// Moves `clock` forward by `ms`, stopping at every delayed message on the
// way and running what is due there, so each timer fires at its exact time.
void AdvanceAndRun(talk_base::Thread* thread, talk_base::FakeClock* clock,
                   uint32 ms);

// Runs due messages and serves socket events (waiting up to 10 ms of real
// time per round, at most `rounds` rounds) until done() holds; returns
// done(). The clock is not moved. The default rounds (up to a minute) only
// end a hung run: the socket's peer may be a server process that a loaded
// machine does not run for seconds, or a sanitized thread of this one.
bool ServeUntil(talk_base::Thread* thread, const std::function<bool()>& done,
                int rounds = 6000);

}  // namespace testing
}  // namespace cricket
