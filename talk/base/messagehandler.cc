/*
 * Gives MessageHandler its destructor, which delegates purging to MessageQueueManager::Clear.
 */
#include "talk/base/messagehandler.h"

#include "talk/base/messagequeue.h"

namespace talk_base {

MessageHandler::~MessageHandler() {
  MessageQueueManager::Instance()->Clear(this);
}

}  // namespace talk_base
