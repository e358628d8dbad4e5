#pragma once

// Posted deletions that must not wait for the thread's next turn: a
// manager that goes (at sign-out) runs the deletions it posted to itself
// at once, because the objects they free hold tunnel streams, sessions and
// listeners that are about to lose the hub they use, and the queued
// messages would otherwise die with the manager, unrun.

#include "talk/base/basictypes.h"

namespace talk_base {
class MessageHandler;
class Thread;
}  // namespace talk_base

// Takes handler's messages with the id out of thread's queue (delayed ones
// too) and hands each to handler->OnMessage now, in queue order, together
// with any of the same kind that those handlers post meanwhile. thread may
// be null (nothing to run). Call on thread itself.
void RunPostedNow(talk_base::Thread* thread, talk_base::MessageHandler* handler,
                  uint32 id);
