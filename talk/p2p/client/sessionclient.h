#pragma once

#include "talk/p2p/client/sessionmessages.h"

namespace cricket {

class Session;

// Owns the meaning of one content type: reads and writes its descriptions
// and hears of every session of that type that is created or destroyed.
// Signalling thread.
class SessionClient : public ContentParser {
 public:
  virtual void OnSessionCreate(Session* session, bool received_initiate) = 0;
  virtual void OnSessionDestroy(Session* session) = 0;
};

}  // namespace cricket
