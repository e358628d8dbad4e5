#pragma once

#include "talk/base/constructormagic.h"

namespace talk_base {

struct Message;

// Receiver of posted, delayed and sent messages. OnMessage runs on the thread
// whose queue holds the message and owns the message's payload.
//
// Destroying a handler removes every message still addressed to it from every
// live queue (their payloads are deleted) and cancels sends waiting for it, so
// no message ever reaches a destroyed handler. That purge does not stop a
// dispatch that another thread has already begun: destroy a handler on the
// thread that receives its messages.
class MessageHandler {
 public:
  virtual ~MessageHandler();
  virtual void OnMessage(Message* msg) = 0;

 protected:
  MessageHandler() {}

 private:
  DISALLOW_COPY_AND_ASSIGN(MessageHandler);
};

}  // namespace talk_base
