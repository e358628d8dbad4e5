#pragma once

// The facade through which the application reaches the client library; the
// application manager creates the one instance and is its delegate. Main
// thread (the listing requests of a folder download may also come from the
// global work queue); the library's results are passed back unchanged.

#include <memory>
#include <string>

#include "rkcore/project/ios/rkcore/rkcore/rkobject.h"

class RKCoreObject {
 public:
  // Initialises the library, registers its callbacks and creates the event
  // handles, all reporting to the delegate (not owned: it is called only
  // while it exists).
  explicit RKCoreObject(std::weak_ptr<RKCoreDelegate> delegate);

  int loginWithUser(const std::string& user, const std::string& pwd, const std::string& server);
  void logout();
  int SetAuthCode(const std::string& code);
  int queryRemoteControl(const std::string& uid, const std::string& pwd, int viewOnly,
                         int encoding, int quality);
  int terminateRemoteControl(unsigned int clientId, int type);
  int rkvSendPointerEvent(unsigned int clientId, int x, int y, int buttonMask);
  int rkvSendKeyEvent(unsigned int clientId, int key, int down);
  int rkvConnect(const std::string& address, const std::string& password, int encoding,
                 int quality);
  int rkvDisconnect(unsigned int clientId);
  int rkvGetFrameWidth(unsigned int clientId);
  int rkvGetFrameHeight(unsigned int clientId);
  int rkvGetScreenWidth(unsigned int clientId);
  int rkvGetScreenHeight(unsigned int clientId);
  int rkvSetGraphicQuality(unsigned int clientId, int quality);
  int SendMessage(const std::string& text);
  unsigned int initRemoteFileManager(const std::string& uid, const std::string& pwd);
  int uninitRemoteFileManager(unsigned int sessionId);

  static std::string rkEncode(const std::string& text) { return RKObject::rkEncode(text); }
  static std::string rkDecode(const std::string& text) { return RKObject::rkDecode(text); }

  RKObject* rkObject() { return rkObject_.get(); }

 private:
  std::weak_ptr<RKCoreDelegate> rkObjectDelegate_;
  std::unique_ptr<RKObject> rkObject_;
};
