#pragma once

// The codes the client core reports and compares, and the callback pointers
// that the exported registration functions set. The pointers are written at
// start-up, before Login, and read without a lock on the library's threads;
// each is tested for null before a call.

#include "rkcore/src/rkcore/export/rkcallbacks.h"

namespace JNI {

enum eXmppLoginState {
  E_LOGIN_NONE = 0,
  E_LOGIN_CONNECTING = 1,
  E_LOGIN_LOGGED_IN = 3,
  E_LOGIN_LOGGING_OUT = 4,
  E_LOGIN_LOGGED_OUT = 5,
};

enum eVNCCallbackEvent {
  E_VNC_EVENT_STATE = 0,
  E_VNC_EVENT_FRAME = 1,
  E_VNC_EVENT_LOG = 2,
  E_VNC_EVENT_ERROR = 3,
  E_VNC_EVENT_CLIPBOARD = 4,
  E_VNC_EVENT_FRAME_SIZE = 5,
  E_VNC_EVENT_RKP2P_ACCEPTED = 7,
};

enum eVNCState {
  E_VNC_STATE_PORT_READY = 1,
  E_VNC_STATE_THREAD_STARTED = 2,
  E_VNC_STATE_CONNECTING = 3,
  E_VNC_STATE_RKP2P_UP = 5,
  E_VNC_STATE_CONNECTED = 6,
  E_VNC_STATE_ENDED = 7,
  E_VNC_STATE_REJECTED = 8,
  E_VNC_STATE_TERMINATED = 9,
  E_VNC_STATE_RKP2P_FAILED = 10,
};

// The viewer's preferred RFB encoding; any other value counts as tight.
enum eVNCEncoding : int {
  E_VNC_ENCODING_TIGHT = 0,
  E_VNC_ENCODING_HEXTILE = 1,
  E_VNC_ENCODING_ZRLE = 2,
  E_VNC_ENCODING_ZLIB = 3,
  E_VNC_ENCODING_RAW = 4,
};

// The viewer's colour quality; any other value counts as middle.
enum eVNCQuality : int {
  E_VNC_QUALITY_HIGH = 1,    // 16 bits per pixel
  E_VNC_QUALITY_MIDDLE = 2,  // 256 colours
  E_VNC_QUALITY_LOW = 3,     // 64 colours
};

}  // namespace JNI

extern LPFuncOnLogCallback g_lpFuncOnLogCallback;
extern LPFuncOnXmppStateCallback g_lpFuncOnXmppStateCallback;
extern LPFuncOnXmppMsgReievedCallback g_lpFuncOnXmppMsgReievedCallback;
extern LPFuncOnRequestCallback g_lpFuncOnRequestCallback;
extern LPFuncOnVNCEventCallback g_lpFuncOnVNCEventCallback;
extern LPFuncOnVNCFrameUpdateCallback g_lpFuncOnVNCFrameUpdateCallback;
extern LPFuncOnFileTransCallback g_lpFuncOnFileTransCallback;
extern LPFuncOnFileTransProgressCallback g_lpFuncOnFileTransProgressCallback;
extern LPFuncOnRemoteFileCallback g_lpFuncOnRemoteFileCallback;
extern LPFuncOnXmppRemoteFileCallback g_lpFuncOnXmppRemoteFileCallback;
// Read by the stream-proxy client; nothing registers it.
typedef void (*LPFuncOnStreamProxyCallback)(const char* uid,
                                            unsigned int task_id, int code,
                                            void* token);
extern LPFuncOnStreamProxyCallback g_lpFuncOnStreamProxyCallback;

// The log level given to Init, applied at each sign-in (initially 2).
extern int g_nXMPPLogLevel;

// Trampolines for the other subsystems.
void VNCEventCallback(int id, int event, int msg, void* p0, void* p1);
void OnFileTransferState(int id, int state, void* p0, void* p1);
void OnFileTransferProgress(int id, long rate, long transferred, long total);
