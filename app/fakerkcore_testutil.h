#pragma once

// A stand-in for the client library with the same exported C symbols, for
// the application's controller tests: every call is recorded as one line of
// text, results come from settable values, and the registered callbacks can
// be fired from any thread the test picks. Link it instead of librkcore.so.
//
// For the application built over it (rokva_fake), the environment adds:
//   RK_FAKECORE_PRINT=1    every call is also printed: "fakecore: <call>"
//   RK_FAKECORE_SIGNIN=1   Login reports states 1, 2 and 3 from a thread
//   RK_FAKECORE_SESSION=1  QueryRemoteControl's session reports its frame
//                          size (800 x 600) and one test frame from a thread

#include <mutex>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/export/rkcore.h"

namespace fakecore {

// The recorded calls, e.g. "Login(123,rokva.test,rk_m,pw,host,443)".
std::vector<std::string> Calls();
void ClearCalls();
// The next result of QueryRemoteControl and InitRemoteFileManager.
void SetQueryResult(int id);

struct Callbacks {
  LPFuncOnLogCallback log = nullptr;
  LPFuncOnXmppStateCallback state = nullptr;
  LPFuncOnXmppMsgReievedCallback message = nullptr;
  LPFuncOnRequestCallback request = nullptr;
  LPFuncOnVNCEventCallback vncEvent = nullptr;
  LPFuncOnVNCFrameUpdateCallback frame = nullptr;
  LPFuncOnRemoteFileCallback remoteFile = nullptr;
  LPFuncOnXmppRemoteFileCallback remoteFileNotify = nullptr;
};
// What the application registered.
Callbacks Registered();

}  // namespace fakecore
