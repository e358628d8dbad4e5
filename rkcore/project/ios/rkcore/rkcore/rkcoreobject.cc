/*
 * Forwards each facade call to the one RKObject that the constructor creates, passing arguments
 * and results through unchanged. The constructor gives that object the delegate and then
 * initialises the library through it, so every callback and event handle reports to the same weak
 * delegate. A call made while there is no RKObject returns -1, or 0 for the message and
 * file-manager calls, and does not reach the library.
 */
#include "rkcore/project/ios/rkcore/rkcore/rkcoreobject.h"

RKCoreObject::RKCoreObject(std::weak_ptr<RKCoreDelegate> delegate)
    : rkObjectDelegate_(std::move(delegate)) {
  rkObject_ = std::make_unique<RKObject>();
  // xmppInit passes rkCoreDelegate to the event handles it creates, so the delegate has to be in
  // place before that call.
  rkObject_->rkCoreDelegate = rkObjectDelegate_;
  rkObject_->xmppInit();
}

int RKCoreObject::loginWithUser(const std::string& user, const std::string& pwd,
                                const std::string& server) {
  if (rkObject_)
    rkObject_->xmppLoginWithUID(user, pwd, server);
  // This is 0 even when the port is refused. xmppLoginWithUID returns nothing and reports state 3
  // either way, so a caller cannot tell a refused sign-in from one that reached Login.
  return 0;
}

void RKCoreObject::logout() {
  if (rkObject_)
    rkObject_->xmppLogout();
}

int RKCoreObject::SetAuthCode(const std::string& code) {
  // setAuthCode returns 0 whatever the library does, so -1 here only means there is no RKObject.
  return rkObject_ ? rkObject_->setAuthCode(code) : -1;
}

int RKCoreObject::queryRemoteControl(const std::string& uid, const std::string& pwd,
                                     int viewOnly, int encoding, int quality) {
  return rkObject_ ? rkObject_->queryRemoteControl(uid, pwd, viewOnly, encoding, quality) : -1;
}

int RKCoreObject::terminateRemoteControl(unsigned int clientId, int type) {
  return rkObject_ ? rkObject_->terminateRemoteControl(clientId, type) : -1;
}

int RKCoreObject::rkvSendPointerEvent(unsigned int clientId, int x, int y, int buttonMask) {
  return rkObject_ ? rkObject_->rkvSendPointerEvent(clientId, x, y, buttonMask) : -1;
}

int RKCoreObject::rkvSendKeyEvent(unsigned int clientId, int key, int down) {
  return rkObject_ ? rkObject_->rkvSendKeyEvent(clientId, key, down) : -1;
}

int RKCoreObject::rkvConnect(const std::string& address, const std::string& password,
                             int encoding, int quality) {
  return rkObject_ ? rkObject_->rkvConnect(address, password, encoding, quality) : -1;
}

int RKCoreObject::rkvDisconnect(unsigned int clientId) {
  return rkObject_ ? rkObject_->rkvDisconnect(clientId) : -1;
}

int RKCoreObject::rkvGetFrameWidth(unsigned int clientId) {
  return rkObject_ ? rkObject_->rkvGetFrameWidth(clientId) : -1;
}

int RKCoreObject::rkvGetFrameHeight(unsigned int clientId) {
  return rkObject_ ? rkObject_->rkvGetFrameHeight(clientId) : -1;
}

int RKCoreObject::rkvGetScreenWidth(unsigned int clientId) {
  return rkObject_ ? rkObject_->rkvGetScreenWidth(clientId) : -1;
}

int RKCoreObject::rkvGetScreenHeight(unsigned int clientId) {
  return rkObject_ ? rkObject_->rkvGetScreenHeight(clientId) : -1;
}

int RKCoreObject::rkvSetGraphicQuality(unsigned int clientId, int quality) {
  return rkObject_ ? rkObject_->rkvSetQuality(clientId, quality) : -1;
}

int RKCoreObject::SendMessage(const std::string& text) {
  // Unlike the viewer calls, this returns 0 rather than -1 when there is no RKObject, and so do
  // the two file-manager calls below.
  return rkObject_ ? rkObject_->xmppSendMessage(text) : 0;
}

unsigned int RKCoreObject::initRemoteFileManager(const std::string& uid, const std::string& pwd) {
  return rkObject_ ? rkObject_->initRemoteFileManager(uid, pwd) : 0;
}

int RKCoreObject::uninitRemoteFileManager(unsigned int sessionId) {
  return rkObject_ ? rkObject_->uninitRemoteFileManager(sessionId) : 0;
}
