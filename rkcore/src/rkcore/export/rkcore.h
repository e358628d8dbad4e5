#pragma once

// The client library's public interface: flat functions with plain arguments
// under their undecorated names, and the callbacks through which the library
// reports. The application calls these from its main thread; callbacks run on
// the library's threads (the login thread for sign-in states, stanzas and
// requests) and must return quickly. Texts handed to a callback are valid
// only during the call. No function throws; a null text gets the function's
// failure value.

#include "rkcore/src/rkcore/export/rkcallbacks.h"
#include "rkcore/src/rkcore/export/rkexport_codec.h"

extern "C" {

// Creates the one client object (a second Init keeps it) and starts the
// viewer manager; answers 0.
int Init(int logLevel);
// Ends a running sign-in, stops the viewer manager and deletes the client.
void Unint();
void SetCallback(LPFuncOnLogCallback log, LPFuncOnXmppStateCallback state,
                 LPFuncOnXmppMsgReievedCallback message,
                 LPFuncOnRequestCallback request);
void SetVNCCallback(LPFuncOnVNCEventCallback event,
                    LPFuncOnVNCFrameUpdateCallback frame);
void SetFileCallback(LPFuncOnFileTransCallback state,
                     LPFuncOnFileTransProgressCallback progress);
void SetRemoteFileCallback(LPFuncOnRemoteFileCallback response,
                           LPFuncOnXmppRemoteFileCallback notify);

// -1 before Init; 0 sign-in started; 1 refused while one runs. The port is
// cut to 16 bits.
int Login(const char* user, const char* domain, const char* resource,
          const char* password, const char* server, int port);
// 0, or -1 when no sign-in ever started; blocks at most about 2200 ms.
int Logout();
// 0 once posted; -1 unless signed in.
int SendXmppMessage(const char* xml);
void SetAuthCode(const char* code);
void SetVNCSrvPort(int port);

// A new task id (also its viewer's id), 0 when not signed in, -1 before Init.
int QueryRemoteControl(const char* uid, const char* pwd, bool viewOnly,
                       int encoding, int quality);
int InviteRemoteControl(const char* uid);
int AcceptRemoteControl(int id);
int TerminateRemoteControl(int id, int reason);

int rkvConfig(int encoding, int quality);
int rkvConnect(const char* host, const char* password, int encoding,
               int quality);
int rkvDisconnect(int id);
int rkvSendPointerEvent(int id, int x, int y, int buttonMask);
int rkvSendKeyEvent(int id, unsigned int key, int down);
int rkvGetFrameWidth(int id, int which);
int rkvGetFrameHeight(int id, int which);
int rkvSetQuality(int id, int quality);
int rkvSetQualityHigh(int id);
int rkvSetQualityMiddle(int id);
int rkvSetQualityLow(int id);
int rkvSendClipboardText(int id, const char* text);
int rkvShowRemoteCursor(int id, int show);

int InitRemoteFileManager(const char* uid, const char* pwd);
int UninitRemoteFileManager(int id);

}  // extern "C"

namespace RKCore {
void rkvFuncA(int id);
}  // namespace RKCore
