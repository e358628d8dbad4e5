/*
 * Records every exported client-library call as one formatted line in g_calls, answers with fixed
 * or settable results, and keeps the callbacks the application registers so tests and
 * DeliverSession can fire them. Everything shared (the call list, the callbacks, the query result
 * and the thread list) sits behind the one mutex g_lock. Reports that the library would send later
 * run on threads started by Later, so they arrive on a thread other than the caller's.
 */
#include "app/fakerkcore_testutil.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <thread>

namespace fakecore {
namespace {

std::mutex g_lock;
std::vector<std::string> g_calls;
Callbacks g_callbacks;
// Returned by QueryRemoteControl and InitRemoteFileManager until SetQueryResult changes it.
int g_query_result = 7;

void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...) {
  // vsnprintf cuts a longer line to 1023 characters plus its terminator.
  char line[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // Printing happens before the lock is taken, so lines printed from several threads may come out
  // in another order than g_calls holds them.
  if (getenv("RK_FAKECORE_PRINT") != nullptr) {
    printf("fakecore: %s\n", line);
    fflush(stdout);
  }
  std::lock_guard<std::mutex> hold(g_lock);
  g_calls.push_back(line);
}

// Reports from a thread of its own, as the library's threads do; the
// threads end before the process does.
std::vector<std::thread>* g_threads = new std::vector<std::thread>();

// The thread is created while g_lock is held, so a report that calls Registered at once waits
// until the thread has been stored in the list.
void Later(std::function<void()> report) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_threads->emplace_back(std::move(report));
}

// Keeps a null argument printable in Record's lines.
const char* S(const char* text) {
  return text != nullptr ? text : "(null)";
}

}  // namespace

std::vector<std::string> Calls() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_calls;
}

void ClearCalls() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_calls.clear();
}

void SetQueryResult(int id) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_query_result = id;
}

Callbacks Registered() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_callbacks;
}

// A session that connects, reports an 800x600 screen and one frame.
static void DeliverSession(int id) {
  // Copies the callbacks under the lock and calls them without it: the two events in this order,
  // then the frame.
  auto cb = Registered();
  int w = 800, h = 600, zero = 0;
  cb.vncEvent(id, 0, 6, &zero, &zero);
  cb.vncEvent(id, 5, 0, &w, &h);
  // A test picture: red, green, blue and white quarters.
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Three bytes per pixel, row by row: pixel (x, y) starts at (y*800 + x)*3, so the buffer is
      // 800*600*3 = 1440000 bytes.
      unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      bool right = x >= w / 2, low = y >= h / 2;
      bool white = right && low;
      // Top-left is red only, top-right green only, bottom-left blue only, and bottom-right all
      // three. For example, x=400, y=0 is right and not low, so it is green.
      p[0] = (!right && !low) || white ? 255 : 0;
      p[1] = (right && !low) || white ? 255 : 0;
      p[2] = (!right && low) || white ? 255 : 0;
    }
  cb.frame(id, rgb.data(), static_cast<int>(rgb.size()), 0, 0, w, h);
}

}  // namespace fakecore

using fakecore::Record;
using fakecore::S;

extern "C" {

int Init(int logLevel) {
  Record("Init(%d)", logLevel);
  return 0;
}
void Unint() { Record("Unint()"); }
void SetCallback(LPFuncOnLogCallback log, LPFuncOnXmppStateCallback state,
                 LPFuncOnXmppMsgReievedCallback message, LPFuncOnRequestCallback request) {
  // Recorded before g_lock is taken, here and in the other setters, because Record locks it too
  // and the mutex is not recursive.
  Record("SetCallback()");
  std::lock_guard<std::mutex> hold(fakecore::g_lock);
  fakecore::g_callbacks.log = log;
  fakecore::g_callbacks.state = state;
  fakecore::g_callbacks.message = message;
  fakecore::g_callbacks.request = request;
}
void SetVNCCallback(LPFuncOnVNCEventCallback event, LPFuncOnVNCFrameUpdateCallback frame) {
  Record("SetVNCCallback()");
  std::lock_guard<std::mutex> hold(fakecore::g_lock);
  fakecore::g_callbacks.vncEvent = event;
  fakecore::g_callbacks.frame = frame;
}
void SetFileCallback(LPFuncOnFileTransCallback, LPFuncOnFileTransProgressCallback) {
  Record("SetFileCallback()");
}
void SetRemoteFileCallback(LPFuncOnRemoteFileCallback response,
                           LPFuncOnXmppRemoteFileCallback notify) {
  Record("SetRemoteFileCallback()");
  std::lock_guard<std::mutex> hold(fakecore::g_lock);
  fakecore::g_callbacks.remoteFile = response;
  fakecore::g_callbacks.remoteFileNotify = notify;
}
void SetApiKey(const char*) { Record("SetApiKey()"); }
int Login(const char* user, const char* domain, const char* resource, const char* password,
          const char* server, int port) {
  Record("Login(%s,%s,%s,%s,%s,%d)", S(user), S(domain), S(resource), S(password), S(server),
         port);
  // The callbacks are read when the thread runs, and a state callback not registered by then is
  // skipped.
  if (getenv("RK_FAKECORE_SIGNIN") != nullptr) {
    fakecore::Later([] {
      auto cb = fakecore::Registered();
      for (int state : {1, 2, 3})
        if (cb.state != nullptr)
          cb.state(state, 0, 0);
    });
  }
  return 0;
}
int Logout() {
  Record("Logout()");
  return 0;
}
int SendXmppMessage(const char* xml) {
  Record("SendXmppMessage(%s)", S(xml));
  return 0;
}
void SetAuthCode(const char* code) { Record("SetAuthCode(%s)", S(code)); }
void SetVNCSrvPort(int port) { Record("SetVNCSrvPort(%d)", port); }
int QueryRemoteControl(const char* uid, const char* pwd, bool viewOnly, int encoding,
                       int quality) {
  Record("QueryRemoteControl(%s,%s,%d,%d,%d)", S(uid), S(pwd), viewOnly ? 1 : 0, encoding,
         quality);
  int id;
  {
    std::lock_guard<std::mutex> hold(fakecore::g_lock);
    id = fakecore::g_query_result;
  }
  // RK_FAKECORE_SESSION: the session comes up at once, from a thread of
  // its own; "early": its events arrive before the query has returned, as
  // the earliest a caller can see them.
  if (const char* session = getenv("RK_FAKECORE_SESSION")) {
    // With "early", the events run on the caller's thread before the id is returned; any other
    // value delivers from a new thread.
    if (strcmp(session, "early") == 0)
      fakecore::DeliverSession(id);
    else
      fakecore::Later([id] { fakecore::DeliverSession(id); });
  }
  return id;
}
int InviteRemoteControl(const char* uid) {
  Record("InviteRemoteControl(%s)", S(uid));
  return 0;
}
int AcceptRemoteControl(int id) {
  Record("AcceptRemoteControl(%d)", id);
  return 0;
}
int TerminateRemoteControl(int id, int reason) {
  Record("TerminateRemoteControl(%d,%d)", id, reason);
  return 0;
}
int rkvConfig(int encoding, int quality) {
  Record("rkvConfig(%d,%d)", encoding, quality);
  return 0;
}
int rkvConnect(const char* host, const char* password, int encoding, int quality) {
  Record("rkvConnect(%s,%s,%d,%d)", S(host), S(password), encoding, quality);
  // Session id 1 for every host.
  return 1;
}
int rkvDisconnect(int id) {
  Record("rkvDisconnect(%d)", id);
  return 0;
}
int rkvSendPointerEvent(int id, int x, int y, int buttonMask) {
  Record("rkvSendPointerEvent(%d,%d,%d,%d)", id, x, y, buttonMask);
  return 0;
}
int rkvSendKeyEvent(int id, unsigned int key, int down) {
  Record("rkvSendKeyEvent(%d,0x%x,%d)", id, key, down);
  return 0;
}
int rkvGetFrameWidth(int id, int which) {
  Record("rkvGetFrameWidth(%d,%d)", id, which);
  // Matches the 800 x 600 that DeliverSession reports.
  return 800;
}
int rkvGetFrameHeight(int id, int which) {
  Record("rkvGetFrameHeight(%d,%d)", id, which);
  return 600;
}
int rkvSetQuality(int id, int quality) {
  Record("rkvSetQuality(%d,%d)", id, quality);
  return 1;
}
// High, middle and low map to quality 1, 2 and 3.
int rkvSetQualityHigh(int id) { return rkvSetQuality(id, 1); }
int rkvSetQualityMiddle(int id) { return rkvSetQuality(id, 2); }
int rkvSetQualityLow(int id) { return rkvSetQuality(id, 3); }
int rkvSendClipboardText(int id, const char* text) {
  Record("rkvSendClipboardText(%d,%s)", id, S(text));
  return 0;
}
int rkvShowRemoteCursor(int id, int show) {
  Record("rkvShowRemoteCursor(%d,%d)", id, show);
  return 0;
}
int InitRemoteFileManager(const char* uid, const char* pwd) {
  Record("InitRemoteFileManager(%s,%s)", S(uid), S(pwd));
  std::lock_guard<std::mutex> hold(fakecore::g_lock);
  return fakecore::g_query_result;
}
int UninitRemoteFileManager(int id) {
  Record("UninitRemoteFileManager(%d)", id);
  return 0;
}
// Plain hexadecimal of the bytes; the cipher itself is the real library's.
int RKEncode(const char* text, char* out) {
  // Null or empty input writes nothing, not even a terminator, and returns 0.
  if (text == nullptr || out == nullptr || *text == '\0')
    return 0;
  int n = 0;
  for (const char* p = text; *p; ++p)
    n += sprintf(out + n, "%02X", static_cast<unsigned char>(*p));
  return n;
}
int RKDecode(const char* hex, char* out) {
  if (hex == nullptr || out == nullptr)
    return 0;
  int n = 0;
  // Two digits make one byte and an odd last digit is dropped: "414" gives "A" and 1.
  for (size_t i = 0; i + 1 < strlen(hex); i += 2) {
    unsigned v = 0;
    sscanf(hex + i, "%2x", &v);
    out[n++] = static_cast<char>(v);
  }
  out[n] = '\0';
  return n;
}
// The key is ignored, so encrypting is RKEncode and decrypting is RKDecode.
int RKEncrypt(const char* text, const char*, char* out) { return RKEncode(text, out); }
int RKDecrypt(const char* hex, const char*, char* out) { return RKDecode(hex, out); }
// Registration fails here every time: -1, with both strings left as they were.
int RegisterUID(const RKCore::_tRegister&, std::string&, std::string&) { return -1; }

}  // extern "C"

namespace RKCore {
void rkvFuncA(int) {}
}  // namespace RKCore
