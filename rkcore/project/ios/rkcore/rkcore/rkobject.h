#pragma once

// The worker behind the facade: installs the library's callbacks, parses the
// sign-in input, reports sign-in states and calls the exported functions.
// Main thread, except the encoders (any thread).

#include <atomic>
#include <memory>
#include <string>

#include "rkcore/project/ios/rkcore/rkcore/xeventobject.h"

// What the sign-in call hands to Login, taken from the user and server texts.
struct LoginArguments {
  std::string user;
  std::string resource;
  std::string host;
  int port = 0;
};

// User text U and server text S as the sign-in reads them: the user name is
// U up to its first "@"; the resource the text after its first "/" ("rk_m"
// without one); the host S up to its first ":" and the port the digits after
// it (5222 without ":", 0 when no digits follow).
LoginArguments ParseLoginInput(const std::string& user, const std::string& server);

class RKObject : public XEventObject {
 public:
  RKObject();

  // Init, the callback registrations and the two handles.
  void xmppInit();
  void xmppUninit();
  // Signs in again with the account of the last sign-in call (nothing
  // when there was none).
  void xmppLogin();
  // Reports state 3, then calls Login unless the port is outside 1-65535.
  void xmppLoginWithUID(const std::string& uid, const std::string& pwd,
                        const std::string& server);
  // A sign-out asked for: no automatic sign-in follows it, and one already
  // scheduled is dropped.
  void xmppLogout();
  int xmppSendMessage(const std::string& text);
  int setAuthCode(const std::string& code);
  int queryRemoteControl(const std::string& uid, const std::string& pwd, int viewOnly,
                         int encoding, int quality);
  int terminateRemoteControl(unsigned int clientId, int reason);
  int rkvSendPointerEvent(unsigned int clientId, int x, int y, int buttonMask);
  int rkvSendKeyEvent(unsigned int clientId, int key, int down);
  int rkvConnect(const std::string& address, const std::string& password, int encoding,
                 int quality);
  int rkvDisconnect(unsigned int clientId);
  int rkvGetFrameWidth(unsigned int clientId);
  int rkvGetFrameHeight(unsigned int clientId);
  int rkvGetScreenWidth(unsigned int clientId);
  int rkvGetScreenHeight(unsigned int clientId);
  int rkvSetQuality(unsigned int clientId, int quality);
  unsigned int initRemoteFileManager(const std::string& uid, const std::string& pwd);
  int uninitRemoteFileManager(unsigned int sessionId);

  // The product's string encoding; the output is sized from the input. An
  // empty text encodes to an empty text; text the library will not decode
  // decodes to an empty text.
  static std::string rkEncode(const std::string& text);
  static std::string rkDecode(const std::string& text);

  // Four dot-separated parts, whatever they hold.
  static bool isIPAddressString(const std::string& text);

  // Schedules xmppLogin after 5-14 s (state 8 with the delay) unless one is
  // already scheduled; main thread.
  void autoRelogin();
  void updateLoginState(int state, int code);
  void updateLoginState(int state, int code, const std::string& desc);

  void onStart() override;
  void onLoging() override;
  void onLogined() override;
  void onLogoutWithParam(int param0, int param1) override;
  void onSocketClose(int param) override;
  // A stream that closed without a sign-out having been asked for (the
  // server restarted, the connection died, a sign-in found nobody) brings
  // an automatic sign-in, and so on while the server stays away; a refused
  // account does not.
  void onXmppStreamClosed(int error) override;
  void onXmppStreamOpened() override;

  std::string xmppLoginServer;
  std::string xmppLoginUID;
  std::string xmppLoginPWD;
  bool needAutoRelogin = true;
  std::weak_ptr<RKCoreDelegate> rkCoreDelegate;

 private:
  // Main thread.
  void streamClosed(int error);

  bool signOutAsked_ = false;
  // Whether the stream is open, and whether the next close is the one of a
  // sign-out asked while it was open (that close may come only after the
  // next sign-in was asked for, and is no reason to sign in again). Set on
  // the library's thread and the main thread.
  std::atomic<bool> streamOpen_{false};
  std::atomic<bool> closeAsked_{false};
  // Bumped by every sign-in and sign-out call: a scheduled sign-in of an
  // older round does nothing.
  unsigned reloginRound_ = 0;
  // Work queued on the main thread runs only while this object lives.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
