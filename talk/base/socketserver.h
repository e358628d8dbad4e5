#pragma once

#include "talk/base/socketfactory.h"

namespace talk_base {

class MessageQueue;

// The place where a thread sleeps between messages: a socket factory plus a
// wait that serves the sockets it made and can be interrupted.
class SocketServer : public SocketFactory {
 public:
  // Tells the server which queue waits on it (NULL when the queue goes).
  virtual void SetMessageQueue(MessageQueue* /* queue */) {}

  // Owning thread only. Blocks at most |cms| ms (kForever: without limit)
  // or until WakeUp; serves socket events only when |process_io|. False
  // only when the wait itself failed.
  virtual bool Wait(int cms, bool process_io) = 0;

  // Any thread: makes the current or the next Wait return promptly.
  virtual void WakeUp() = 0;
};

}  // namespace talk_base
