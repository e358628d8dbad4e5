#pragma once

// The callbacks through which the client library reports (see rkcore.h, which
// includes this): their signatures only, so that every layer of the library
// can hold and call them without seeing the exported functions.

typedef void (*LPFuncOnLogCallback)(const char* text);
// state 1 connecting, 2 logging in, 3 signed in, 4 closed (p0 the engine
// error), 100 the socket closed (p0 its error number).
typedef void (*LPFuncOnXmppStateCallback)(int state, int p0, int p1);
// One incoming stanza that nothing in the library took, as XML text whose
// root is named cli:iq, cli:message or cli:presence.
typedef void (*LPFuncOnXmppMsgReievedCallback)(const char* xml);
typedef void (*LPFuncOnRequestCallback)(unsigned int id, const char* uid,
                                        int type, void* p0, void* p1);
typedef void (*LPFuncOnVNCEventCallback)(int id, int event, int msg, void* p0,
                                         void* p1);
typedef void (*LPFuncOnVNCFrameUpdateCallback)(int id, void* rgb, int size,
                                               int x, int y, int width,
                                               int height);
typedef void (*LPFuncOnFileTransCallback)(unsigned int id, int state, void* p0,
                                          void* p1);
typedef void (*LPFuncOnFileTransProgressCallback)(unsigned int id,
                                                  unsigned long rate,
                                                  unsigned long transferred,
                                                  unsigned long total);
typedef void (*LPFuncOnRemoteFileCallback)(const char* uid, unsigned int id,
                                           int code, void* data);
typedef void (*LPFuncOnXmppRemoteFileCallback)(unsigned int id,
                                               const char* uid, int event,
                                               const char* text0,
                                               const char* text1);
