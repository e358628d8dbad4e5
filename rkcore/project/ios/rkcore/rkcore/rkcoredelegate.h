#pragma once

// What the client library reports to the application, one operation per
// event. Each is called synchronously on the library thread that raised the
// event (see each line); moving window work to the main thread is the
// implementer's task.

#include <string>

// The bridge's sign-in states (rkStateUpdate).
enum RKLoginState {
  kRKLoginStarted = 3,      // a sign-in call starts
  kRKLoginSigningIn = 4,
  kRKLoginSignedIn = 5,
  kRKLoginSignedOut = 7,    // code: the library's first parameter
  kRKLoginRelogin = 8,      // code: the delay in seconds
  kRKLoginSocketClosed = 14,
};

// The library's XMPP states as rkEventNotify passes them (msg of event 0).
enum RKXmppState {
  kRKXmppStart = 1,
  kRKXmppOpening = 2,
  kRKXmppOpen = 3,            // signed in
  kRKXmppClosed = 4,          // the stream closed
  kRKXmppSocketClosed = 100,
};

class RKCoreDelegate {
 public:
  virtual ~RKCoreDelegate() = default;

  // A sign-in state of the bridge (RKLoginState); on the thread that called
  // the sign-in. The description is always empty.
  virtual void rkStateUpdate(int state, int code, const std::string& desc) = 0;
  // event 0 with the library's XMPP state (RKXmppState) as msg; login
  // thread.
  virtual void rkEventNotify(int event, int msg, int param0, int param1) = 0;
  // The text of one incoming stanza; login thread.
  virtual void rkMessageNotify(const std::string& text) = 0;
  // A peer asks for permission (type 10); login thread.
  virtual void rkRemoteControlRequest(unsigned int requestId, const std::string& uid,
                                      int type) = 0;
  virtual void rkRemoteControlRequest(unsigned int requestId, const std::string& uid,
                                      int type, const std::string& authCode) = 0;
  // A viewer event; the pointers lead to copies that live for the call.
  // A viewer thread, or the login thread for session states.
  virtual void onRKVEventNotify(int clientId, int event, int msg, int* param0,
                                int* param1) = 0;
  // A frame: the library's own buffer, valid for the call only; viewer thread.
  virtual void onRKVFrameUpdateNotify(int clientId, void* buf, int size, int x, int y,
                                      int width, int height) = 0;
  // Another client uses this computer's file manager; login thread (events 7
  // and 8 on a web-server worker thread).
  virtual void rkRemoteFileNotify(unsigned int sessionId, const std::string& uid, int event,
                                  const std::string& param0, const std::string& param1) = 0;
  // Progress of a file manager this application opened; login thread.
  virtual void rkRemoteFileResponse(const std::string& uid, unsigned int sessionId, int code,
                                    void* data) = 0;
};
