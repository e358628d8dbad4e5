/*
 * Exposes the library's flat C interface: each function checks its text arguments and the global
 * client object, then forwards to the single JNIXmppClient or to the global viewer manager. Init
 * creates the client and wires it into the manager and the file-transfer code. Unint undoes this
 * in reverse order, so any call before Init or after Unint that checks the client pointer fails
 * with -1 instead of touching a deleted object. Viewer calls look a viewer up by id through
 * ScopedVNCClient. Many bodies run inside RK_GUARD, and the static_asserts pin the public event
 * and state numbers to the library's.
 */
#include "rkcore/src/rkcore/export/rkcore.h"

#include <cstring>
#include <string>

#include "rkcore/src/rkcore/export/rkviewerevents.h"
#include "rkcore/src/rkcore/jni/imp/filetransprocessclient.h"
#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"
#include "rkcore/src/rkcore/jni/imp/loginclient.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransclient.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "talk/base/logging.h"
#include "talk/base/sigpipe.h"

// Nothing may throw across the interface: every body runs inside RK_GUARD, which
// turns an exception (memory exhaustion) into the failure value.
#define RK_GUARD(fail, ...)                              \
  try {                                                   \
    __VA_ARGS__                                           \
  } catch (...) {                                         \
    LOG(LS_ERROR) << __func__ << ": unexpected exception"; \
    return fail;                                          \
  }
// Same as RK_GUARD for functions that return nothing: the exception is logged and the function
// simply returns.
#define RK_GUARD_VOID(...)                               \
  try {                                                   \
    __VA_ARGS__                                           \
  } catch (...) {                                         \
    LOG(LS_ERROR) << __func__ << ": unexpected exception"; \
  }

// The application's names for what the viewer reports are the library's.
constexpr bool Same(int name, int value) { return name == value; }
// If either side renumbers an event or state, the build fails here instead of the application
// misreading what the viewer reports.
static_assert(Same(RKV_EVENT_STATE, JNI::E_VNC_EVENT_STATE) &&
                  Same(RKV_EVENT_FRAME, JNI::E_VNC_EVENT_FRAME) &&
                  Same(RKV_EVENT_LOG, JNI::E_VNC_EVENT_LOG) &&
                  Same(RKV_EVENT_ERROR, JNI::E_VNC_EVENT_ERROR) &&
                  Same(RKV_EVENT_CLIPBOARD, JNI::E_VNC_EVENT_CLIPBOARD) &&
                  Same(RKV_EVENT_FRAME_SIZE, JNI::E_VNC_EVENT_FRAME_SIZE) &&
                  Same(RKV_EVENT_RKP2P_ACCEPTED, JNI::E_VNC_EVENT_RKP2P_ACCEPTED),
              "viewer events");
static_assert(Same(RKV_STATE_PORT_READY, JNI::E_VNC_STATE_PORT_READY) &&
                  Same(RKV_STATE_THREAD_STARTED, JNI::E_VNC_STATE_THREAD_STARTED) &&
                  Same(RKV_STATE_CONNECTING, JNI::E_VNC_STATE_CONNECTING) &&
                  Same(RKV_STATE_RKP2P_UP, JNI::E_VNC_STATE_RKP2P_UP) &&
                  Same(RKV_STATE_CONNECTED, JNI::E_VNC_STATE_CONNECTED) &&
                  Same(RKV_STATE_ENDED, JNI::E_VNC_STATE_ENDED) &&
                  Same(RKV_STATE_REJECTED, JNI::E_VNC_STATE_REJECTED) &&
                  Same(RKV_STATE_TERMINATED, JNI::E_VNC_STATE_TERMINATED) &&
                  Same(RKV_STATE_RKP2P_FAILED, JNI::E_VNC_STATE_RKP2P_FAILED),
              "viewer states");

extern "C" {

// The log level is stored before anything else runs. A second call keeps the existing client but
// sets the services, the default file-transfer client and InitManager again. The answer is 0, or
// -1 only if something threw.
int Init(int logLevel) {
  RK_GUARD(-1, {
    g_nXMPPLogLevel = logLevel;
    if (g_lpJNIXmppClient == nullptr)
      g_lpJNIXmppClient = new JNIXmppClient();
    g_vncClientManager.SetClientServices(g_lpJNIXmppClient);
    SetDefaultFileTransClient(ProcessFileTransClient());
    g_vncClientManager.InitManager();
    g_lpJNIXmppClient->jniLogOutput("native Init");
    return 0;
  })
}

// The order matters. The manager stops first, then the login thread, then every viewer. A second
// call finds no client and only repeats UninitManager.
void Unint() {
  RK_GUARD_VOID({
    g_vncClientManager.UninitManager();
    if (g_lpJNIXmppClient != nullptr) {
      g_lpJNIXmppClient->jniLogOutput("native Uninit");
      // The login thread must be done with the object before it goes.
      g_lpJNIXmppClient->Shutdown();
      // A viewer thread reads the client object (its services) until it
      // ends: every viewer is stopped and gone before the object goes, and
      // with the login thread done no new one comes.
      g_vncClientManager.ClearClients();
      // The manager's services and the global pointer are cleared before the delete, so nothing
      // reached through either one meets a freed object afterwards.
      JNIXmppClient* client = g_lpJNIXmppClient;
      g_vncClientManager.SetClientServices(nullptr);
      g_lpJNIXmppClient = nullptr;
      delete client;
    }
  })
}

// The four pointers are stored as given, null included. There is no guard because plain
// assignments cannot throw.
void SetCallback(LPFuncOnLogCallback log, LPFuncOnXmppStateCallback state,
                 LPFuncOnXmppMsgReievedCallback message,
                 LPFuncOnRequestCallback request) {
  g_lpFuncOnLogCallback = log;
  g_lpFuncOnXmppStateCallback = state;
  g_lpFuncOnXmppMsgReievedCallback = message;
  g_lpFuncOnRequestCallback = request;
}

void SetVNCCallback(LPFuncOnVNCEventCallback event,
                    LPFuncOnVNCFrameUpdateCallback frame) {
  g_lpFuncOnVNCEventCallback = event;
  g_lpFuncOnVNCFrameUpdateCallback = frame;
}

void SetFileCallback(LPFuncOnFileTransCallback state,
                     LPFuncOnFileTransProgressCallback progress) {
  g_lpFuncOnFileTransCallback = state;
  g_lpFuncOnFileTransProgressCallback = progress;
}

void SetRemoteFileCallback(LPFuncOnRemoteFileCallback response,
                           LPFuncOnXmppRemoteFileCallback notify) {
  g_lpFuncOnRemoteFileCallback = response;
  g_lpFuncOnXmppRemoteFileCallback = notify;
}

// Each text is copied into a std::string before the client sees it. The port is cut to 16 bits, so
// 70000 arrives as 4464 (70000 - 65536).
int Login(const char* user, const char* domain, const char* resource,
          const char* password, const char* server, int port) {
  RK_GUARD(-1, {
    if (g_lpJNIXmppClient == nullptr)
      return -1;
    if (user == nullptr || domain == nullptr || resource == nullptr ||
        password == nullptr || server == nullptr)
      return -1;
    LOG(LS_INFO) << "JNI Login";
    std::string u(user), d(domain), r(resource), p(password), s(server);
    return g_lpJNIXmppClient->Login(u.c_str(), d.c_str(), r.c_str(),
                                    p.c_str(), s.c_str(),
                                    static_cast<unsigned short>(port));
  })
}

int Logout() {
  RK_GUARD(-1, {
    if (g_lpJNIXmppClient == nullptr)
      return -1;
    LOG(LS_INFO) << "JNI Logout";
    return g_lpJNIXmppClient->Logout();
  })
}

// Unlike the other client calls, this also needs g_bUserLogined, so it fails with -1 between Init
// and a completed sign-in.
int SendXmppMessage(const char* xml) {
  RK_GUARD(-1, {
    if (xml == nullptr || !g_bUserLogined || g_lpJNIXmppClient == nullptr)
      return -1;
    std::string text(xml);
    return g_lpJNIXmppClient->SendMessage(text.c_str());
  })
}

void SetAuthCode(const char* code) {
  RK_GUARD_VOID({
    if (g_lpJNIXmppClient != nullptr && code != nullptr)
      g_lpJNIXmppClient->SetAuthCode(code);
  })
}

// Before Init, or after Unint, the port is dropped without any answer to the caller.
void SetVNCSrvPort(int port) {
  if (g_lpJNIXmppClient != nullptr)
    g_lpJNIXmppClient->SetVNCSrvPort(port);
}

// The client's last argument is always 0 from this entry point.
int QueryRemoteControl(const char* uid, const char* pwd, bool viewOnly,
                       int encoding, int quality) {
  RK_GUARD(-1, {
    if (g_lpJNIXmppClient == nullptr || uid == nullptr || pwd == nullptr)
      return -1;
    return g_lpJNIXmppClient->QueryRemoteControl(uid, pwd, viewOnly, encoding,
                                                 quality, 0);
  })
}

// The client's second argument is always false from this entry point.
int InviteRemoteControl(const char* uid) {
  RK_GUARD(-1, {
    if (g_lpJNIXmppClient == nullptr || uid == nullptr)
      return -1;
    return g_lpJNIXmppClient->InviteRemoteControl(uid, false);
  })
}

int AcceptRemoteControl(int id) {
  RK_GUARD(-1, {
    if (g_lpJNIXmppClient == nullptr)
      return -1;
    return g_lpJNIXmppClient->AcceptRemoteControl(id);
  })
}

int TerminateRemoteControl(int id, int reason) {
  RK_GUARD(-1, {
    if (g_lpJNIXmppClient == nullptr)
      return -1;
    return g_lpJNIXmppClient->TerminateRemoteControl(id, reason);
  })
}

// Encoding and quality are cast without any range check. The answer is always 0.
int rkvConfig(int encoding, int quality) {
  g_vncClientManager.SetVNCConfig(static_cast<JNI::eVNCEncoding>(encoding),
                                  static_cast<JNI::eVNCQuality>(quality));
  return 0;
}

int rkvConnect(const char* host, const char* password, int encoding,
               int quality) {
  RK_GUARD(-1, {
    if (host == nullptr || password == nullptr)
      return -1;
    std::string h(host), p(password);
    // The viewer thread inherits the mask: its writes never raise SIGPIPE.
    talk_base::ScopedSigpipeBlock no_sigpipe;
    return g_vncClientManager.NewVNCClient(
        h.c_str(), p.c_str(), static_cast<JNI::eVNCEncoding>(encoding),
        static_cast<JNI::eVNCQuality>(quality));
  })
}

// The viewer calls hold the viewer for the call, so the manager's thread
// cannot delete it underneath.
int rkvDisconnect(int id) {
  // An unknown id gives a null viewer, and the answer is still 0.
  ScopedVNCClient viewer(&g_vncClientManager, id);
  if (viewer.get() != nullptr)
    viewer->StopVNCClient(false);
  return 0;
}

// Input is written to the viewer's socket on the caller's thread: a server
// that has closed gives an error, not a SIGPIPE in the host program.
int rkvSendPointerEvent(int id, int x, int y, int buttonMask) {
  talk_base::ScopedSigpipeBlock no_sigpipe;
  ScopedVNCClient viewer(&g_vncClientManager, id);
  return viewer.get() != nullptr ? viewer->SendVNCPointerEvent(x, y, buttonMask)
                                 : -1;
}

int rkvSendKeyEvent(int id, unsigned int key, int down) {
  talk_base::ScopedSigpipeBlock no_sigpipe;
  ScopedVNCClient viewer(&g_vncClientManager, id);
  // Only down == 1 means pressed: 0, 2 or any other value is sent as a release.
  return viewer.get() != nullptr ? viewer->SendVNCKeyEvent(key, down == 1) : -1;
}

int rkvGetFrameWidth(int id, int which) {
  ScopedVNCClient viewer(&g_vncClientManager, id);
  if (viewer.get() == nullptr)
    return -1;
  // which == 1 asks for the remote screen's width; every other value asks for the frame's width.
  // The answer is -1 for an unknown id.
  return which == 1 ? viewer->GetScreenWidth() : viewer->GetVNCFrameWidth();
}

int rkvGetFrameHeight(int id, int which) {
  ScopedVNCClient viewer(&g_vncClientManager, id);
  if (viewer.get() == nullptr)
    return -1;
  return which == 1 ? viewer->GetScreenHeight() : viewer->GetVNCFrameHeight();
}

int rkvSetQuality(int id, int quality) {
  ScopedVNCClient viewer(&g_vncClientManager, id);
  if (viewer.get() == nullptr)
    return -1;
  // The answer is 1 if the viewer took the quality, 0 if it did not, and -1 for an unknown id.
  return viewer->SetRFBQuality(static_cast<JNI::eVNCQuality>(quality)) ? 1 : 0;
}

// The three shortcuts pass the fixed quality numbers 1, 2 and 3 to rkvSetQuality.
int rkvSetQualityHigh(int id) { return rkvSetQuality(id, 1); }
int rkvSetQualityMiddle(int id) { return rkvSetQuality(id, 2); }
int rkvSetQualityLow(int id) { return rkvSetQuality(id, 3); }

// A null text is refused before any viewer is looked up. The length comes from strlen, so the text
// ends at its first NUL.
int rkvSendClipboardText(int id, const char* text) {
  talk_base::ScopedSigpipeBlock no_sigpipe;
  if (text == nullptr)
    return -1;
  ScopedVNCClient viewer(&g_vncClientManager, id);
  return viewer.get() != nullptr
             ? viewer->SendClipboardText(text, static_cast<int>(strlen(text)))
             : -1;
}

// The show value is passed on unchanged; the answer is -1 for an unknown id.
int rkvShowRemoteCursor(int id, int show) {
  ScopedVNCClient viewer(&g_vncClientManager, id);
  return viewer.get() != nullptr ? viewer->ShowRemoteCursor(show) : -1;
}

// The call is logged before the checks, so a refused call still leaves a log line.
int InitRemoteFileManager(const char* uid, const char* pwd) {
  RK_GUARD(-1, {
    LOG(LS_INFO) << "JNICall InitRemoteFileManager";
    if (g_lpJNIXmppClient == nullptr || uid == nullptr || pwd == nullptr)
      return -1;
    return g_lpJNIXmppClient->InitRemoteFileManager(uid, pwd);
  })
}

// The id is passed to the client unchecked; only a missing client is refused here.
int UninitRemoteFileManager(int id) {
  RK_GUARD(-1, {
    LOG(LS_INFO) << "JNICall UninitRemoteFileManager";
    if (g_lpJNIXmppClient == nullptr)
      return -1;
    return g_lpJNIXmppClient->UninitRemoteFileManager(id);
  })
}

}  // extern "C"

namespace RKCore {

// Asks the viewer for quality 0 and ignores the result. An unknown id does nothing.
void rkvFuncA(int id) {
  ScopedVNCClient viewer(&g_vncClientManager, id);
  if (viewer.get() != nullptr)
    viewer->SetRFBQuality(static_cast<JNI::eVNCQuality>(0));
}

}  // namespace RKCore
