#include "rkcore/src/rkcore/jni/src/p2p/runpostednow.h"

#include "talk/base/messagequeue.h"
#include "talk/base/thread.h"

void RunPostedNow(talk_base::Thread* thread, talk_base::MessageHandler* handler,
                  uint32 id) {
  if (thread == nullptr)
    return;
  // A deletion may post another of the same kind; a few rounds settle it.
  for (int round = 0; round < 8; ++round) {
    talk_base::MessageList removed;
    thread->Clear(handler, id, &removed);
    if (removed.empty())
      return;
    for (talk_base::Message& msg : removed)
      handler->OnMessage(&msg);
  }
}
