/*
 * Defines the callback pointers that jnidefine.h declares, each null until registered. Also
 * defines three forwarders that hand VNC and file-transfer events to the registered callback, or
 * drop them when none is set.
 */
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"

LPFuncOnLogCallback g_lpFuncOnLogCallback = nullptr;
LPFuncOnXmppStateCallback g_lpFuncOnXmppStateCallback = nullptr;
LPFuncOnXmppMsgReievedCallback g_lpFuncOnXmppMsgReievedCallback = nullptr;
LPFuncOnRequestCallback g_lpFuncOnRequestCallback = nullptr;
LPFuncOnVNCEventCallback g_lpFuncOnVNCEventCallback = nullptr;
LPFuncOnVNCFrameUpdateCallback g_lpFuncOnVNCFrameUpdateCallback = nullptr;
LPFuncOnFileTransCallback g_lpFuncOnFileTransCallback = nullptr;
LPFuncOnFileTransProgressCallback g_lpFuncOnFileTransProgressCallback = nullptr;
LPFuncOnRemoteFileCallback g_lpFuncOnRemoteFileCallback = nullptr;
LPFuncOnXmppRemoteFileCallback g_lpFuncOnXmppRemoteFileCallback = nullptr;
LPFuncOnStreamProxyCallback g_lpFuncOnStreamProxyCallback = nullptr;

int g_nXMPPLogLevel = 2;

// The arguments go through unchanged, so the meaning of p0 and p1 is agreed between the caller and
// the registered callback. With no callback the event is simply lost.
void VNCEventCallback(int id, int event, int msg, void* p0, void* p1) {
  if (g_lpFuncOnVNCEventCallback != nullptr)
    g_lpFuncOnVNCEventCallback(id, event, msg, p0, p1);
}

void OnFileTransferState(int id, int state, void* p0, void* p1) {
  if (g_lpFuncOnFileTransCallback != nullptr)
    g_lpFuncOnFileTransCallback(id, state, p0, p1);
}

void OnFileTransferProgress(int id, long rate, long transferred, long total) {
  if (g_lpFuncOnFileTransProgressCallback != nullptr)
    g_lpFuncOnFileTransProgressCallback(id, rate, transferred, total);
}
