/*
 * Turns the application's sign-in, viewer and file-manager requests into calls to the client
 * library's exported functions, and turns its login and stream events into delegate reports and
 * automatic sign-ins. xmppLoginWithUID parses and stores the user and server texts for later
 * retries. A closed stream is handed to the main queue, where streamClosed decides whether
 * autoRelogin schedules a new sign-in. signOutAsked_, closeAsked_, needAutoRelogin and
 * reloginRound_ together keep a sign-out, a refused account or a newer sign-in from being followed
 * by a stale retry.
 */
#include "rkcore/project/ios/rkcore/rkcore/rkobject.h"

#include <stdlib.h>

#include <vector>

#include "app/platform/applog.h"
#include "app/platform/deployment.h"
#include "app/platform/mainqueue.h"

using rkapp::AppLog;

// The '@' and '/' cuts are independent: "123@x/res" gives user 123 and resource res, while
// "123/res" has no '@' and keeps the whole text as user. The host ends at the first colon, so
// "h:1:2" gives host h and port 1.
LoginArguments ParseLoginInput(const std::string& user, const std::string& server) {
  LoginArguments args;
  size_t at = user.find('@');
  args.user = at == std::string::npos ? user : user.substr(0, at);
  size_t slash = user.find('/');
  args.resource = slash == std::string::npos ? "rk_m" : user.substr(slash + 1);
  size_t colon = server.find(':');
  if (colon == std::string::npos) {
    args.host = server;
    args.port = 5222;
    return args;
  }
  args.host = server.substr(0, colon);
  // Leading digits as atoi reads them; anything past 6 digits is out of range
  // anyway, so the count stops there instead of overflowing.
  const char* p = server.c_str() + colon + 1;
  while (*p == ' ' || *p == '\t')
    ++p;
  bool negative = *p == '-';
  if (*p == '-' || *p == '+')
    ++p;
  long port = 0;
  // Because only 7 digits are kept, "h:99999999999999" becomes 9999999 and the range check refuses
  // it. With no digits, as in "h:" or "h::5", the port stays 0 and is refused too.
  for (int digits = 0; *p >= '0' && *p <= '9'; ++p)
    if (++digits <= 7)
      port = port * 10 + (*p - '0');
  args.port = static_cast<int>(negative ? -port : port);
  return args;
}

RKObject::RKObject() = default;

void RKObject::xmppInit() {
  Init(2);
  SetCallback(OnLogCallback, OnXmppStateCallback, OnXmppMsgReievedCallback, OnRequestCallback);
  SetVNCCallback(OnVNCEventCallback, OnVNCFrameUpdateCallback);
  SetRemoteFileCallback(OnRemoteFileCallback, OnXmppRemoteFileCallback);
  allocXmppEventHandleWithDelegate(rkCoreDelegate);
  allocVNCEventHandleWithDelegate(rkCoreDelegate);
}

void RKObject::xmppUninit() {
  Unint();
}

void RKObject::xmppLoginWithUID(const std::string& uid, const std::string& pwd,
                                const std::string& server) {
  // These stored texts are what xmppLogin reuses for automatic sign-ins, including ones whose port
  // is refused below.
  xmppLoginServer = server;
  xmppLoginUID = uid;
  xmppLoginPWD = pwd;
  signOutAsked_ = false;
  needAutoRelogin = true;
  // Bumping the round makes any retry already waiting on the main queue do nothing.
  ++reloginRound_;
  AppLog("Ready login to %s with user %s", server.c_str(), uid.c_str());
  LoginArguments args = ParseLoginInput(uid, server);
  // This is reported before the port check, so a refused sign-in still sends state 3 and is then
  // followed by no Login.
  updateLoginState(kRKLoginStarted, 0);
  if (args.port < 1 || args.port > 65535) {
    AppLog("sign-in refused: port %d of \"%s\" is outside 1-65535", args.port, server.c_str());
    return;
  }
  Login(args.user.c_str(), rkapp::XmppDomain().c_str(), args.resource.c_str(), pwd.c_str(),
        args.host.c_str(), args.port);
}

void RKObject::xmppLogin() {
  if (xmppLoginUID.empty())
    return;
  xmppLoginWithUID(xmppLoginUID, xmppLoginPWD, xmppLoginServer);
}

void RKObject::xmppLogout() {
  signOutAsked_ = true;
  // If the stream is open, its coming close belongs to this sign-out and is dropped once. If it is
  // already closed, no close is expected, so a close from a later failing sign-in is still
  // retried.
  closeAsked_ = streamOpen_.load();
  ++reloginRound_;
  Logout();
}

int RKObject::xmppSendMessage(const std::string& text) {
  return SendXmppMessage(text.c_str());
}

int RKObject::setAuthCode(const std::string& code) {
  SetAuthCode(code.c_str());
  return 0;
}

int RKObject::queryRemoteControl(const std::string& uid, const std::string& pwd, int viewOnly,
                                 int encoding, int quality) {
  return QueryRemoteControl(uid.c_str(), pwd.c_str(), viewOnly == 1, encoding, quality);
}

int RKObject::terminateRemoteControl(unsigned int clientId, int reason) {
  return TerminateRemoteControl(static_cast<int>(clientId), reason);
}

int RKObject::rkvSendPointerEvent(unsigned int clientId, int x, int y, int buttonMask) {
  return ::rkvSendPointerEvent(static_cast<int>(clientId), x, y, buttonMask);
}

int RKObject::rkvSendKeyEvent(unsigned int clientId, int key, int down) {
  // Only exactly 1 counts as pressed; 2 or any other value is sent as released.
  return ::rkvSendKeyEvent(static_cast<int>(clientId), static_cast<unsigned int>(key),
                           down == 1 ? 1 : 0);
}

int RKObject::rkvConnect(const std::string& address, const std::string& password,
                         int encoding, int quality) {
  return ::rkvConnect(address.c_str(), password.c_str(), encoding, quality);
}

int RKObject::rkvDisconnect(unsigned int clientId) {
  return ::rkvDisconnect(static_cast<int>(clientId));
}

int RKObject::rkvGetFrameWidth(unsigned int clientId) {
  return ::rkvGetFrameWidth(static_cast<int>(clientId), 0);
}

int RKObject::rkvGetFrameHeight(unsigned int clientId) {
  return ::rkvGetFrameHeight(static_cast<int>(clientId), 0);
}

int RKObject::rkvGetScreenWidth(unsigned int clientId) {
  return ::rkvGetFrameWidth(static_cast<int>(clientId), 1);
}

int RKObject::rkvGetScreenHeight(unsigned int clientId) {
  return ::rkvGetFrameHeight(static_cast<int>(clientId), 1);
}

int RKObject::rkvSetQuality(unsigned int clientId, int quality) {
  return ::rkvSetQuality(static_cast<int>(clientId), quality);
}

unsigned int RKObject::initRemoteFileManager(const std::string& uid, const std::string& pwd) {
  return static_cast<unsigned int>(InitRemoteFileManager(uid.c_str(), pwd.c_str()));
}

int RKObject::uninitRemoteFileManager(unsigned int sessionId) {
  return UninitRemoteFileManager(static_cast<int>(sessionId));
}

std::string RKObject::rkEncode(const std::string& text) {
  std::string plain(text.c_str());  // the library reads up to the first zero byte
  if (plain.empty())
    return "";
  // 16 hexadecimal characters for every started 8 bytes, and the zero.
  std::vector<char> out((plain.size() + 7) / 8 * 16 + 1, '\0');
  // For 9 bytes the buffer holds (9+7)/8*16 = 32 characters plus the zero.
  RKEncode(plain.c_str(), out.data());
  return std::string(out.data());
}

std::string RKObject::rkDecode(const std::string& text) {
  std::string hex(text.c_str());
  // The buffer has room for hex.size()/2 bytes and a zero, so "ABC" gives 2 bytes. The result is
  // read up to the first zero byte.
  std::vector<char> out(hex.size() / 2 + 1, '\0');
  RKDecode(hex.c_str(), out.data());
  return std::string(out.data());
}

bool RKObject::isIPAddressString(const std::string& text) {
  // This counts dots only. Exactly three dots makes it true, so "..." and "a.b.c.d" pass and
  // "1.2.3.4.5" fails.
  size_t parts = 1;
  for (char c : text)
    if (c == '.')
      ++parts;
  return parts == 4;
}

void RKObject::autoRelogin() {
  if (!needAutoRelogin)
    return;
  // Clearing the flag means further closes schedule nothing more until xmppLoginWithUID or
  // onLogined sets it again.
  needAutoRelogin = false;
  int delay = rand() % 10 + 5;
  AppLog("auto relogin after:%d sec", delay);
  std::weak_ptr<int> alive = alive_;
  // The retry runs only if this object still exists and no sign-in or sign-out has changed
  // reloginRound_ since it was scheduled.
  unsigned round = reloginRound_;
  rkapp::MainQueue::Get().AsyncAfter(delay * 1000, [this, alive, round] {
    if (alive.lock() && round == reloginRound_)
      xmppLogin();
  });
  // State 8 carries the 5 to 14 second delay and is reported after the retry is queued.
  updateLoginState(kRKLoginRelogin, delay);
}

void RKObject::updateLoginState(int state, int code) {
  updateLoginState(state, code, "");
}

void RKObject::updateLoginState(int state, int code, const std::string& desc) {
  if (auto d = rkCoreDelegate.lock())
    d->rkStateUpdate(state, code, desc);
}

void RKObject::onStart() { updateLoginState(kRKLoginStarted, 0); }
void RKObject::onLoging() { updateLoginState(kRKLoginSigningIn, 0); }
void RKObject::onLogined() {
  needAutoRelogin = true;
  updateLoginState(kRKLoginSignedIn, 0);
}
void RKObject::onLogoutWithParam(int param0, int) {
  updateLoginState(kRKLoginSignedOut, param0);
}
void RKObject::onSocketClose(int param) {
  updateLoginState(kRKLoginSocketClosed, param);
}

void RKObject::onXmppStreamOpened() {
  // A newly opened stream cancels any close still expected from an earlier sign-out.
  streamOpen_ = true;
  closeAsked_ = false;
}

void RKObject::onXmppStreamClosed(int error) {
  streamOpen_ = false;
  // exchange consumes the expected close, so only the first close after an asked sign-out is
  // dropped.
  if (closeAsked_.exchange(false)) {
    AppLog("the stream of the asked sign-out closed");
    return;
  }
  std::weak_ptr<int> alive = alive_;
  // The decision runs later on the main queue, and alive_ keeps it from running once this object
  // is gone.
  rkapp::MainQueue::Get().Async([this, alive, error] {
    if (alive.lock())
      streamClosed(error);
  });
}

void RKObject::streamClosed(int error) {
  if (signOutAsked_)
    return;
  // The library's engine error for a refused account: retrying with the
  // same password would be refused again, every few seconds for good.
  const int kUnauthorized = 4;
  if (error == kUnauthorized) {
    AppLog("sign-in refused; no automatic sign-in");
    return;
  }
  autoRelogin();
}
