#pragma once

// The receivers of the client library's callbacks. The library calls static
// trampolines, which forward to the one live handle of each kind through two
// process-wide pointers; a handle turns C arguments into strings and calls
// its RKCoreDelegate on the library's thread. A call arriving while no handle
// or no delegate exists is dropped. Handles are created on the main thread at
// start-up and live to exit.

#include <atomic>
#include <memory>
#include <mutex>

#include "rkcore/project/ios/rkcore/rkcore/rkcoredelegate.h"
#include "rkcore/src/rkcore/export/rkcore.h"

class XEventObject;

// The delegate slot of a handle: set on the main thread, read on library
// threads; a delegate that has gone is never called.
class DelegateSlot {
 public:
  void set(std::weak_ptr<RKCoreDelegate> delegate) {
    std::lock_guard<std::mutex> hold(lock_);
    delegate_ = std::move(delegate);
  }
  std::shared_ptr<RKCoreDelegate> get() {
    std::lock_guard<std::mutex> hold(lock_);
    return delegate_.lock();
  }

 private:
  std::mutex lock_;
  std::weak_ptr<RKCoreDelegate> delegate_;
};

class XmppEventHandle {
 public:
  XmppEventHandle();   // becomes g_lpXMPPCallbackObject
  ~XmppEventHandle();  // empties g_lpXMPPCallbackObject when it is this one

  void onXmppCallbackWithEvent(int event, int msg, int param0, int param1);
  void onXmppCallbackWithMessge(const std::string& text);
  void onXmppRemoteControlRequestCallback(unsigned int requestId, const std::string& uid,
                                          int type);
  void onXmppRemoteControlRequestCallback(unsigned int requestId, const std::string& uid,
                                          int type, const std::string& authCode);
  void onXmppRemoteFileNotify(unsigned int sessionId, const std::string& uid, int event,
                              const std::string& param0, const std::string& param1);
  void onXmppRemoteFileResponse(const std::string& uid, unsigned int sessionId, int code,
                                void* data);

  // Not owned; told of an open and a closed stream (onXmppStreamOpened,
  // onXmppStreamClosed) before the delegate hears of it.
  XEventObject* viewController = nullptr;
  DelegateSlot callbackDelegate;
};

class VNCEventHandle {
 public:
  VNCEventHandle();   // becomes g_lpVNCCallbackObject
  ~VNCEventHandle();  // empties g_lpVNCCallbackObject when it is this one

  // Drops event 1 (frames come through the frame callback).
  void onVNCCallbackWithEvent(int clientId, int event, int msg, int param0, int param1);
  void onVNCFrameUpdateCallback(int clientId, void* buf, int size, int x, int y, int width,
                                int height);

  XEventObject* viewController = nullptr;
  DelegateSlot callbackDelegate;
};

extern std::atomic<XmppEventHandle*> g_lpXMPPCallbackObject;
extern std::atomic<VNCEventHandle*> g_lpVNCCallbackObject;

// The trampolines, in the order the library's registration takes them.
void OnLogCallback(const char* text);
void OnXmppStateCallback(int state, int param0, int param1);
void OnXmppMsgReievedCallback(const char* text);
void OnRequestCallback(unsigned int id, const char* uid, int type, void* authText, void* extra);
void OnVNCEventCallback(int clientId, int event, int msg, void* param0, void* param1);
void OnVNCFrameUpdateCallback(int clientId, void* buf, int size, int x, int y, int width,
                              int height);
void OnRemoteFileCallback(const char* uid, unsigned int sessionId, int code, void* data);
void OnXmppRemoteFileCallback(unsigned int sessionId, const char* uid, int event,
                              const char* param0, const char* param1);

// Whether a viewer event's pointer arguments lead to ints. Session events of
// the controlled side (event 0, msg 54 to 57) and clipboard text carry text
// pointers or null instead.
bool VNCEventCarriesInts(int event, int msg);

// The localised text of key; with no translations installed (and an empty
// default) the key itself. Nothing calls it.
std::string libLocalizedString(const std::string& key, const std::string& comment);

// Creates and keeps the two handles; the base of RKObject.
class XEventObject {
 public:
  virtual ~XEventObject() = default;

  void allocXmppEventHandleWithDelegate(std::weak_ptr<RKCoreDelegate> delegate);
  void allocVNCEventHandleWithDelegate(std::weak_ptr<RKCoreDelegate> delegate);

  // Sign-in hooks; reached only through onXmppEventCall (nothing calls it).
  virtual void onStart() {}
  virtual void onLoging() {}
  virtual void onLogined() {}
  virtual void onLogoutWithParam(int param0, int param1) {
    (void)param0;
    (void)param1;
  }
  virtual void onSocketClose(int param) { (void)param; }
  // The library's stream closed (XMPP state 4, with the engine error); on
  // the library's thread.
  virtual void onXmppStreamClosed(int error) { (void)error; }
  // The library's stream opened (XMPP state 3); on the library's thread.
  virtual void onXmppStreamOpened() {}
  void onXmppEventCall(int event, int msg, int iparam0, int iparam1);

  // The viewer's hooks of the same family: nothing calls them; the three
  // connection hooks only write a console line.
  virtual void MessageBox(const std::string& text) { (void)text; }
  virtual void onVNCEventCall(int event, int msg, int param0, int param1) {
    (void)event;
    (void)msg;
    (void)param0;
    (void)param1;
  }
  virtual void onVNCInit() {}
  virtual void onVNCAuthorizing() {}
  virtual void onUpdateVNCFrameWithWidth(int width, int height) {
    (void)width;
    (void)height;
  }
  virtual void onVNCConnecting();
  virtual void onVNCConnected();
  virtual void onVNCDisconnected();

  bool xmppEventHandleAlloc = false;
  bool vncEventHandleAlloc = false;
  std::unique_ptr<XmppEventHandle> xmppEventHandle;
  std::unique_ptr<VNCEventHandle> vncEventHandle;
};
