#pragma once

// The application's central object: owns the bridge into the client library
// and is its delegate, routes stanza texts to the parsers, watches the
// network (signing in, registering a first account, signing out), turns
// file-session codes into status texts, fans viewer events and frames out to
// the registered listeners, and holds the window registries.
//
// Created once on the main thread with Create(); lives to exit. The
// RKCoreDelegate operations run on the library's threads; everything that
// touches a window or a delegate slot is moved to the main queue. The window
// registries and delegate slots are main-thread only; rkvEventDelegates is
// guarded for the library threads that walk it.

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/platform/reachability.h"
#include "app/platform/urlloader.h"
#include "app/messageparser.h"
#include "app/presentparser.h"
#include "app/FileManager/iqparser.h"
#include "rkcore/project/ios/rkcore/rkcore/rkcoreobject.h"

class RemoteManagerData;
class RemoteControlConnectWindowController;
class RemoteControlWindowController;
class FileManagerWindowController;
class ChatWindowController;
class ChatWindowFactory;

class hideMainViewDelegate {
 public:
  virtual ~hideMainViewDelegate() = default;
  virtual void changeMainViewTitle(const std::string& account) = 0;
  virtual void hideMainViewWindow() = 0;
  virtual void showMainViewWindow() = 0;
  virtual void loginSuccessed() = 0;
  virtual void loginFailed() = 0;
};

class fileManagerResponseDelegate {
 public:
  virtual ~fileManagerResponseDelegate() = default;
  virtual void changeLabelMessageWithString(const std::string& text) = 0;
  virtual void showFileManagerWindow() = 0;
};

class remoteViewShowFileDelegate {
 public:
  virtual ~remoteViewShowFileDelegate() = default;
  virtual void showFileManagerView(const std::string& number) = 0;
  // The file session asked for from the remote-desktop window failed.
  virtual void fileManagerFailed(const std::string& text) { (void)text; }
};

// A viewer listener: gets every viewer event and frame of every viewer, on
// the thread of the library's callback, and keeps those of its own client.
class RKVEventDelegate {
 public:
  virtual ~RKVEventDelegate() = default;
  virtual void rkvEventNotify(int clientId, int event, int msg, int* param0, int* param1) = 0;
  virtual void rkvFrameUpdateNotify(int clientId, void* buf, int size, int x, int y, int width,
                                    int height) = 0;
};

// The status text of a file-session response code; null for the codes that
// show nothing (1, 4, 10 and unknown ones).
const char* FileResponseText(int code);

// What the application says when the network or the sign-in connection is
// lost.
extern const char kNetworkLostText[];

// The remote number of a peer address: the text before "@"; empty (and a
// log line) when there is no "@".
std::string RemoteNumberOfAddress(const std::string& address);

// The registration service's reply: a JSON object whose "ret" is "0" and
// whose "uid" (not empty) and "pwd" are texts. False, with uid and pwd
// untouched, for anything else.
bool ParseRegistrationReply(const std::string& body, std::string* uid, std::string* pwd);

class AppManager : public RKCoreDelegate,
                   public rkapp::URLConnectionDelegate,
                   public std::enable_shared_from_this<AppManager> {
 public:
  using ReachabilityFactory = std::function<std::unique_ptr<rkapp::Reachability>()>;

  // Creates the manager and then the bridge (which initialises the library);
  // main thread.
  static std::shared_ptr<AppManager> Create();
  ~AppManager() override;

  // Tests: how setNetListener makes its monitor (default: netlink).
  void setReachabilityFactory(ReachabilityFactory factory) { reachabilityFactory_ = factory; }

  void setNetListener();
  void checkNetworkStatus();
  void registerNewAcount();
  void RegisterRKVEventDelegate(std::shared_ptr<RKVEventDelegate> listener);
  void UnregisterRKVEventDelegate(const RKVEventDelegate* listener);
  void pushLocalNotification() {}

  // RKCoreDelegate
  void rkStateUpdate(int state, int code, const std::string& desc) override;
  void rkEventNotify(int event, int msg, int param0, int param1) override;
  void rkMessageNotify(const std::string& text) override;
  void rkRemoteControlRequest(unsigned int requestId, const std::string& uid,
                              int type) override;
  void rkRemoteControlRequest(unsigned int requestId, const std::string& uid, int type,
                              const std::string& authCode) override;
  void onRKVEventNotify(int clientId, int event, int msg, int* param0, int* param1) override;
  void onRKVFrameUpdateNotify(int clientId, void* buf, int size, int x, int y, int width,
                              int height) override;
  void rkRemoteFileNotify(unsigned int sessionId, const std::string& uid, int event,
                          const std::string& param0, const std::string& param1) override;
  void rkRemoteFileResponse(const std::string& uid, unsigned int sessionId, int code,
                            void* data) override;

  // URLConnectionDelegate (the registration request; main thread)
  void didReceiveResponse(int status) override;
  void didReceiveData(const std::string& bytes) override;
  void didFinishLoading() override;
  void didFailWithError(const std::string& error) override;

  // Whether the sign-in connection is alive, asked of the server over it: a
  // ping query that the server answers (with a result or an error) within
  // kAliveWaitMs. done(true) on the answer; done(false) at once when not
  // signed in, or when the connection closes first or no answer comes in
  // time. A stalled connection still looks signed in until the library
  // notices, so a failure that could mean either "the far side is away" or
  // "this side is cut off" asks here first. Main thread; done runs on the
  // main queue, once.
  static constexpr int64_t kAliveWaitMs = 10000;
  void checkSignInAlive(std::function<void(bool alive)> done);

  RKCoreObject* rkCore() { return rkCore_.get(); }
  rkapp::Reachability* internetReachable() { return internetReachable_.get(); }
  bool registrationInFlight() const { return registration_ != nullptr; }

  // Parsers; tests may replace them before traffic starts.
  std::unique_ptr<IQParser> iqParser;
  std::unique_ptr<PresentParser> presentParser;
  std::unique_ptr<MessageParser> messageParser;

  std::string account;
  std::string password;
  std::string userName;

  // Main thread only; delegate slots are not owned and are cleared by their
  // owners when they go.
  bool fileManagerInRemoteView = false;
  hideMainViewDelegate* hideMainviewDelegate = nullptr;
  fileManagerResponseDelegate* fileMenagerDelegate = nullptr;
  remoteViewShowFileDelegate* remoteFileDelegate = nullptr;
  // Makes the chat windows an incoming message opens (not owned).
  ChatWindowFactory* chatWindowFactory = nullptr;
  std::map<std::string, std::shared_ptr<ChatWindowController>> chatWindows;
  std::map<std::string, std::shared_ptr<RemoteControlWindowController>> remoteWindows;
  std::map<std::string, std::shared_ptr<RemoteControlConnectWindowController>> connectWindowDic;
  std::map<std::string, std::shared_ptr<FileManagerWindowController>> fileWindowDic;
  std::vector<uint32_t> remoteControlrkvClientIDs;
  std::vector<uint32_t> rkvsFileIDs;
  std::map<std::string, std::shared_ptr<RemoteManagerData>> remoteViewData;

 private:
  AppManager();
  void init();
  void signIn();
  std::vector<std::shared_ptr<RKVEventDelegate>> Listeners();

  std::unique_ptr<RKCoreObject> rkCore_;
  std::unique_ptr<rkapp::Reachability> internetReachable_;
  ReachabilityFactory reachabilityFactory_;
  std::unique_ptr<rkapp::URLConnection> registration_;
  std::string mutableData_;

  // The liveness checks waiting for their answer, by query id; main thread.
  void finishAliveChecks(const std::string& id, bool alive);
  bool signedIn_ = false;
  unsigned aliveSerial_ = 0;
  std::map<std::string, std::function<void(bool)>> aliveChecks_;

  std::mutex listenersLock_;
  std::vector<std::shared_ptr<RKVEventDelegate>> rkvEventDelegates_;
};
