/*
 * Receives the client library's C callbacks and passes them on. Each trampoline loads one of two
 * process-wide handle pointers and, when a handle is registered, hands it the arguments, with null
 * C strings turned into empty strings. An XMPP handle logs each state event and first tells its
 * XEventObject of an opened or closed stream. Either handle then calls its delegate when one still
 * lives. XEventObject creates the handles and links each to itself and to a delegate.
 */
#include "rkcore/project/ios/rkcore/rkcore/xeventobject.h"

#include <stdio.h>

#include "app/platform/applog.h"

using rkapp::AppLog;

// The trampolines read these pointers on the library's threads, while handle constructors and
// destructors write them.
std::atomic<XmppEventHandle*> g_lpXMPPCallbackObject{nullptr};
std::atomic<VNCEventHandle*> g_lpVNCCallbackObject{nullptr};

namespace {

// Keeps a null pointer from the library from ever being used to build a std::string.
std::string Text(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

XmppEventHandle::XmppEventHandle() {
  g_lpXMPPCallbackObject = this;
}

XmppEventHandle::~XmppEventHandle() {
  XmppEventHandle* self = this;
  // The pointer is cleared only while it still names this handle, so destroying a replaced handle
  // leaves its successor registered.
  g_lpXMPPCallbackObject.compare_exchange_strong(self, nullptr);
}

void XmppEventHandle::onXmppCallbackWithEvent(int event, int msg, int param0, int param1) {
  AppLog("onXmppCallbackWithEvent event: %d; msg: %d; param0: %d; param1: %d", event, msg,
         param0, param1);
  // The stream hooks run before the delegate hears of the same event, so the object's stream state
  // is already updated when the delegate reacts.
  if (event == 0 && msg == kRKXmppClosed && viewController != nullptr)
    viewController->onXmppStreamClosed(param0);
  if (event == 0 && msg == kRKXmppOpen && viewController != nullptr)
    viewController->onXmppStreamOpened();
  if (auto d = callbackDelegate.get())
    d->rkEventNotify(event, msg, param0, param1);
}

void XmppEventHandle::onXmppCallbackWithMessge(const std::string& text) {
  if (auto d = callbackDelegate.get())
    d->rkMessageNotify(text);
}

void XmppEventHandle::onXmppRemoteControlRequestCallback(unsigned int requestId,
                                                         const std::string& uid, int type) {
  if (auto d = callbackDelegate.get())
    d->rkRemoteControlRequest(requestId, uid, type);
}

void XmppEventHandle::onXmppRemoteControlRequestCallback(unsigned int requestId,
                                                         const std::string& uid, int type,
                                                         const std::string& authCode) {
  if (auto d = callbackDelegate.get())
    d->rkRemoteControlRequest(requestId, uid, type, authCode);
}

void XmppEventHandle::onXmppRemoteFileNotify(unsigned int sessionId, const std::string& uid,
                                             int event, const std::string& param0,
                                             const std::string& param1) {
  if (auto d = callbackDelegate.get())
    d->rkRemoteFileNotify(sessionId, uid, event, param0, param1);
}

void XmppEventHandle::onXmppRemoteFileResponse(const std::string& uid, unsigned int sessionId,
                                               int code, void* data) {
  if (auto d = callbackDelegate.get())
    d->rkRemoteFileResponse(uid, sessionId, code, data);
}

VNCEventHandle::VNCEventHandle() {
  g_lpVNCCallbackObject = this;
}

VNCEventHandle::~VNCEventHandle() {
  VNCEventHandle* self = this;
  g_lpVNCCallbackObject.compare_exchange_strong(self, nullptr);
}

void VNCEventHandle::onVNCCallbackWithEvent(int clientId, int event, int msg, int param0,
                                            int param1) {
  if (event == 1)
    return;
  if (auto d = callbackDelegate.get()) {
    // The delegate may write through the pointers; it changes only these.
    int p0 = param0;
    int p1 = param1;
    d->onRKVEventNotify(clientId, event, msg, &p0, &p1);
  }
}

void VNCEventHandle::onVNCFrameUpdateCallback(int clientId, void* buf, int size, int x, int y,
                                              int width, int height) {
  if (auto d = callbackDelegate.get())
    d->onRKVFrameUpdateNotify(clientId, buf, size, x, y, width, height);
}

bool VNCEventCarriesInts(int event, int msg) {
  switch (event) {
    case 0:
      // Event 0 leads to ints for every msg except 54 to 57. For example, msg 53 and msg 58 give
      // true, while msg 55 gives false. Any event other than 0, 2, 3 or 5 gives false, so its
      // pointers are never read.
      return msg < 54 || msg > 57;
    case 2:  // log and error lines: the line's index
    case 3:
    case 5:  // frame size
      return true;
    default:
      return false;
  }
}

void OnLogCallback(const char* text) {
  printf("OnLogCallback >> %s\n", Text(text).c_str());
}

void OnXmppStateCallback(int state, int param0, int param1) {
  printf("OnXmppStateCallback >> %d %d %d\n", state, param0, param1);
  fflush(stdout);
  if (XmppEventHandle* h = g_lpXMPPCallbackObject.load())
    h->onXmppCallbackWithEvent(0, state, param0, param1);
}

void OnXmppMsgReievedCallback(const char* text) {
  if (XmppEventHandle* h = g_lpXMPPCallbackObject.load())
    h->onXmppCallbackWithMessge(Text(text));
}

void OnRequestCallback(unsigned int id, const char* uid, int type, void* authText, void*) {
  // Invitations (0) and their cancellations (11) are not the application's.
  if (type != 10)
    return;
  XmppEventHandle* h = g_lpXMPPCallbackObject.load();
  if (h == nullptr)
    return;
  // A request with an auth text reaches the four-argument overload, even when that text is empty.
  // Without one it reaches the three-argument overload, so the delegate can tell the two cases
  // apart.
  if (authText != nullptr)
    h->onXmppRemoteControlRequestCallback(id, Text(uid), type,
                                          Text(static_cast<const char*>(authText)));
  else
    h->onXmppRemoteControlRequestCallback(id, Text(uid), type);
}

void OnVNCEventCallback(int clientId, int event, int msg, void* param0, void* param1) {
  if (event == 1)
    return;
  // Pointers that do not lead to ints, and null pointers, reach the handle as 0. For example,
  // event 0 with msg 55 passes 0 and 0, whatever the pointers hold.
  int p0 = 0;
  int p1 = 0;
  if (VNCEventCarriesInts(event, msg)) {
    if (param0 != nullptr)
      p0 = *static_cast<int*>(param0);
    if (param1 != nullptr)
      p1 = *static_cast<int*>(param1);
  }
  if (VNCEventHandle* h = g_lpVNCCallbackObject.load())
    h->onVNCCallbackWithEvent(clientId, event, msg, p0, p1);
}

void OnVNCFrameUpdateCallback(int clientId, void* buf, int size, int x, int y, int width,
                              int height) {
  if (VNCEventHandle* h = g_lpVNCCallbackObject.load())
    h->onVNCFrameUpdateCallback(clientId, buf, size, x, y, width, height);
}

void OnRemoteFileCallback(const char* uid, unsigned int sessionId, int code, void* data) {
  if (XmppEventHandle* h = g_lpXMPPCallbackObject.load())
    h->onXmppRemoteFileResponse(Text(uid), sessionId, code, data);
}

void OnXmppRemoteFileCallback(unsigned int sessionId, const char* uid, int event,
                              const char* param0, const char* param1) {
  if (XmppEventHandle* h = g_lpXMPPCallbackObject.load())
    h->onXmppRemoteFileNotify(sessionId, Text(uid), event, Text(param0), Text(param1));
}

void XEventObject::allocXmppEventHandleWithDelegate(std::weak_ptr<RKCoreDelegate> delegate) {
  auto handle = std::make_unique<XmppEventHandle>();
  handle->viewController = this;
  handle->callbackDelegate.set(std::move(delegate));
  // The new handle registered itself when it was constructed. This assignment then destroys any
  // previous handle, and that handle's compare-exchange finds the newer pointer and leaves it in
  // place.
  xmppEventHandle = std::move(handle);
  xmppEventHandleAlloc = true;
}

void XEventObject::allocVNCEventHandleWithDelegate(std::weak_ptr<RKCoreDelegate> delegate) {
  auto handle = std::make_unique<VNCEventHandle>();
  handle->viewController = this;
  handle->callbackDelegate.set(std::move(delegate));
  vncEventHandle = std::move(handle);
  vncEventHandleAlloc = true;
}

void XEventObject::onXmppEventCall(int event, int msg, int iparam0, int iparam1) {
  // Only XMPP state events, event 0, are dispatched. Among those, states other than 1 to 4 and 100
  // reach no hook.
  if (event != 0)
    return;
  switch (msg) {
    case 1: onStart(); break;
    case 2: onLoging(); break;
    case 3: onLogined(); break;
    case 4: onLogoutWithParam(iparam0, iparam1); break;
    case 100: onSocketClose(iparam0); break;
    default: break;
  }
}

void XEventObject::onVNCConnecting() {
  AppLog("todo: onVNCConnecting");
}

void XEventObject::onVNCConnected() {
  AppLog("todo: onVNCConnected");
}

void XEventObject::onVNCDisconnected() {
  AppLog("todo: onVNCDisconnected");
}

// The key comes back unchanged, and the comment argument is ignored.
std::string libLocalizedString(const std::string& key, const std::string&) {
  return key;
}
