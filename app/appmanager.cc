/*
 * Bridges the client library's callbacks to the application: each RKCoreDelegate entry point
 * arrives on a library thread, and any work that reads or writes delegate slots, window registries
 * or liveness state is posted to the main queue with a weak pointer, so it becomes a no-op once
 * the manager is gone. Network reports drive sign-in: with a stored account it signs in, otherwise
 * it registers one over HTTP and signs in with the reply. Liveness checks send a ping query whose
 * id is matched against incoming iq stanzas, resolved by answer, connection close or timeout.
 * Viewer events and frames fan out to a listener list guarded by a mutex.
 */
#include "app/appmanager.h"

#include <stdlib.h>
#include <time.h>

#include "app/platform/applog.h"
#include "app/platform/defaults.h"
#include "app/platform/deployment.h"
#include "app/platform/mainqueue.h"
#include "app/platform/paths.h"
#include "app/sessionrecords.h"
#include "app/userdata.h"

using rkapp::AppLog;
using rkapp::MainQueue;

namespace {
// The ids of the liveness queries; the answer is matched by them.
const char kAliveIdPrefix[] = "rkalive-";
}  // namespace

const char kNetworkLostText[] = "网络中断,请检查网络连接状况，并保持网络畅通。";

// Codes outside this switch, including 1, 4 and 10, give null, which makes rkRemoteFileResponse
// return before touching the record or any delegate.
const char* FileResponseText(int code) {
  switch (code) {
    case -2: return "授权码错误，重新输入";
    case -1: return "用户处于离线状态，请稍后重试。";
    case 0: return "认证成功，正在连接...";
    case 2: return "数据通道中断，请稍后重试";
    case 3: return "数据通道绑定...";
    case 5: return "会话中断，请稍后重试";
    case 100: return "数据通道连接成功，内部服务器建立...";
    case 101: return "对方接受请求，正在连接...";
    case 102: return "连接超时，请稍后重试";
    case 103: return "对方拒绝了你的请求";
    default: return nullptr;
  }
}

// For example "1234@host" gives "1234"; "@host" gives an empty number with no log line, the same
// result callers treat as no number.
std::string RemoteNumberOfAddress(const std::string& address) {
  size_t at = address.find('@');
  if (at == std::string::npos) {
    AppLog("no remote number in the address \"%s\"", address.c_str());
    return "";
  }
  return address.substr(0, at);
}

// init runs only after the shared_ptr owns the object, because it hands weak_from_this() to the
// bridge; called from the constructor, that weak pointer would be empty.
std::shared_ptr<AppManager> AppManager::Create() {
  std::shared_ptr<AppManager> manager(new AppManager());
  manager->init();
  return manager;
}

AppManager::AppManager() = default;

// Cancels a registration request still in flight, if any, so it no longer reports to this manager.
AppManager::~AppManager() {
  if (registration_)
    registration_->cancel();
}

// A stored account is loaded here so that the first reachable report signs in instead of
// registering.
void AppManager::init() {
  rkCore_ = std::make_unique<RKCoreObject>(weak_from_this());
  iqParser = std::make_unique<IQParser>();
  presentParser = std::make_unique<PresentParser>();
  messageParser = std::make_unique<MessageParser>(this);
  fileManagerInRemoteView = false;
  if (UserData::hasAccount()) {
    account = UserData::account();
    password = UserData::password();
  }
}

void AppManager::setNetListener() {
  userName = UserData::userName();
  AppLog("userName %s", userName.c_str());
  if (reachabilityFactory_)
    internetReachable_ = reachabilityFactory_();
  else
    internetReachable_ = std::make_unique<rkapp::NetlinkReachability>();
  // The handler holds only a weak pointer, so the monitor does not keep the manager alive and a
  // report after it is gone does nothing.
  std::weak_ptr<AppManager> self = weak_from_this();
  auto check = [self] {
    if (auto manager = self.lock())
      manager->checkNetworkStatus();
  };
  internetReachable_->setChangeHandler(check);
  internetReachable_->startNotifier();
  // The first check runs at once, from the main queue.
  MainQueue::Get().Async(check);
}

// Statuses other than the three handled ones change nothing. Logout runs at once on the calling
// thread; only the window change waits for the main queue.
void AppManager::checkNetworkStatus() {
  if (!internetReachable_)
    return;
  switch (internetReachable_->currentReachabilityStatus()) {
    case rkapp::NotReachable:
      AppLog("无网络");
      rkCore_->logout();
      MainQueue::Get().Async([self = weak_from_this()] {
        auto manager = self.lock();
        if (manager && manager->hideMainviewDelegate != nullptr)
          manager->hideMainviewDelegate->hideMainViewWindow();
      });
      break;
    case rkapp::ReachableViaWiFi:
    case rkapp::ReachableViaWWAN:
      AppLog("有网");
      MainQueue::Get().Async([self = weak_from_this()] {
        auto manager = self.lock();
        if (manager && manager->hideMainviewDelegate != nullptr)
          manager->hideMainviewDelegate->showMainViewWindow();
      });
      // An empty account means none was stored or registered yet, so a fresh one is requested.
      if (!account.empty()) {
        AppLog("用已有帐号登陆 account %s", account.c_str());
        signIn();
      } else {
        registerNewAcount();
      }
      break;
  }
}

void AppManager::signIn() {
  rkCore_->loginWithUser(account, password, rkapp::XmppServer());
}

void AppManager::registerNewAcount() {
  AppLog("~~~~~~~~~~注册流程");
  if (registration_) {
    // A reachable report during a registration would start a second one and
    // store two accounts; the one in flight decides.
    AppLog("registration already running");
    return;
  }
  // The same timestamp goes both into the encoded JSON and into the URL query.
  std::string t = std::to_string(static_cast<long>(rkapp::SecondsSince1970()));
  srand(static_cast<unsigned>(time(nullptr)));
  std::string mac;
  // 32 random decimal digits stand in the "mac" field of the request.
  for (int i = 0; i < 32; ++i)
    mac += std::to_string(rand() % 10);
  std::string json = "{\"name\":" + rkapp::JsonQuote(userName) + ",\"mac\":" +
                     rkapp::JsonQuote(mac) + ",\"timestamp\":" + rkapp::JsonQuote(t) + "}";
  std::string data = RKCoreObject::rkEncode(json);
  rkapp::URLRequest request;
  request.url = rkapp::RegistrationBaseUrl() + "/api/reg?v=" + rkapp::BundleVersion() +
                "&t=mac&timestamp=" + t + "&data=" + data;
  request.method = "GET";
  request.timeout_seconds = 60;
  // Cleared so didReceiveData accumulates only this request's reply.
  mutableData_.clear();
  registration_ = rkapp::URLConnection::Start(request, this);
}

void AppManager::didReceiveResponse(int) {}

void AppManager::didReceiveData(const std::string& bytes) {
  mutableData_ += bytes;
}

// "ret" must be the string "0": a numeric 0 fails isString. An empty "pwd" is accepted, an empty
// "uid" is not.
bool ParseRegistrationReply(const std::string& body, std::string* uid, std::string* pwd) {
  Json::Value reply;
  bool ok = rkapp::ParseJson(body, &reply) && reply.isObject() &&
            reply["ret"].isString() && reply["ret"].asString() == "0" &&
            reply["uid"].isString() && !reply["uid"].asString().empty() &&
            reply["pwd"].isString();
  if (!ok)
    return false;
  *uid = reply["uid"].asString();
  *pwd = reply["pwd"].asString();
  return true;
}

// The request is dropped first, even when parsing fails, so a later reachable report can start a
// new registration.
void AppManager::didFinishLoading() {
  registration_.reset();
  std::string uid;
  std::string pwd;
  if (!ParseRegistrationReply(mutableData_, &uid, &pwd)) {
    AppLog("注册失败");
    return;
  }
  AppLog("保存注册信息");
  // The account is saved before it is used, so the next start signs in with it instead of
  // registering again.
  rkapp::Defaults& store = rkapp::Defaults::standardUserDefaults();
  store.setObject("account", uid);
  store.setObject("password", pwd);
  store.setObject("IsFixSize", "YES");
  store.setObject("drawSpeed", "middle");
  store.synchronize();
  account = uid;
  password = pwd;
  AppLog("account %s", account.c_str());
  signIn();
}

// A failed request only clears the slot; the next reachable report retries.
void AppManager::didFailWithError(const std::string& error) {
  registration_.reset();
  AppLog("------上传出错-------%s", error.c_str());
}

// The code and description are ignored; only login start and sign-out are acted on.
void AppManager::rkStateUpdate(int state, int, const std::string&) {
  if (state == kRKLoginStarted) {
    MainQueue::Get().Async([self = weak_from_this()] {
      auto manager = self.lock();
      if (manager && manager->hideMainviewDelegate != nullptr)
        manager->hideMainviewDelegate->changeMainViewTitle(manager->account);
    });
  } else if (state == kRKLoginSignedOut) {
    AppLog("logout");
  }
}

// Two passes over the same messages: socket close updates the signed-in state and fails pending
// liveness checks, but only open and closed reach the login delegate.
void AppManager::rkEventNotify(int event, int msg, int, int) {
  if (event == 0 && (msg == kRKXmppOpen || msg == kRKXmppClosed || msg == kRKXmppSocketClosed)) {
    bool open = msg == kRKXmppOpen;
    MainQueue::Get().Async([self = weak_from_this(), open] {
      auto manager = self.lock();
      if (!manager)
        return;
      manager->signedIn_ = open;
      if (!open)
        manager->finishAliveChecks("", false);  // no answer comes any more
    });
  }
  if (event != 0 || (msg != kRKXmppOpen && msg != kRKXmppClosed))
    return;
  bool success = msg == kRKXmppOpen;
  MainQueue::Get().Async([self = weak_from_this(), success] {
    auto manager = self.lock();
    if (!manager || manager->hideMainviewDelegate == nullptr)
      return;
    if (success)
      manager->hideMainviewDelegate->loginSuccessed();
    else
      manager->hideMainviewDelegate->loginFailed();
  });
}

// For example "<cli:iq ..." yields kind "iq", "<cli:message" yields "me", "<cli:presence" yields
// "pr"; other kinds are only logged.
void AppManager::rkMessageNotify(const std::string& text) {
  AppLog("+++++++++++++++++++++++++++");
  AppLog("XmppMessage:%s", text.c_str());
  // "<cli:" then the root's name: characters 5 and 6 tell the kind. A text
  // too short to hold them is only logged.
  if (text.size() < 7)
    return;
  std::string kind = text.substr(5, 2);
  const std::string idMark = " id=\"" + std::string(kAliveIdPrefix);
  size_t at = kind == "iq" ? text.find(idMark) : std::string::npos;
  if (at != std::string::npos) {
    // The server's answer to a liveness check, whatever it says.
    at += 5;
    // The offset skips the five characters of ` id="` but keeps the prefix, so `<cli:iq
    // type="result" id="rkalive-3">` gives "rkalive-3", the key used in aliveChecks_.
    std::string id = text.substr(at, text.find('"', at) - at);
    MainQueue::Get().Async([self = weak_from_this(), id] {
      if (auto manager = self.lock())
        manager->finishAliveChecks(id, true);
    });
    return;
  }
  // An iq that is not a liveness answer goes to the iq parser as usual.
  if (kind == "iq")
    iqParser->stariqXMLParser(text);
  else if (kind == "me")
    messageParser->starMessageXMLParser(text);
  else if (kind == "pr")
    presentParser->starPresentXMLParser(text);
}

// Reads signedIn_, which is written only on the main queue, so this must be called from the main
// thread.
void AppManager::checkSignInAlive(std::function<void(bool)> done) {
  if (!signedIn_ || rkCore_ == nullptr) {
    MainQueue::Get().Async([done] { done(false); });
    return;
  }
  // Ids run "rkalive-1", "rkalive-2" and so on; each check has its own entry even while others
  // wait.
  std::string id = kAliveIdPrefix + std::to_string(++aliveSerial_);
  aliveChecks_[id] = done;
  rkCore_->SendMessage("<iq type=\"get\" id=\"" + id + "\" to=\"" + rkapp::XmppDomain() +
                       "\"><ping xmlns=\"urn:xmpp:ping\"/></iq>");
  // If the answer or a close came first, the entry is gone and this timeout finds nothing, so done
  // runs once.
  MainQueue::Get().AsyncAfter(kAliveWaitMs, [self = weak_from_this(), id] {
    if (auto manager = self.lock())
      manager->finishAliveChecks(id, false);
  });
}

// Callbacks are collected first and called after the map walk, so a callback may start a new check
// without disturbing the iteration.
void AppManager::finishAliveChecks(const std::string& id, bool alive) {
  std::vector<std::function<void(bool)>> done;
  for (auto it = aliveChecks_.begin(); it != aliveChecks_.end();) {
    if (id.empty() || it->first == id) {
      done.push_back(it->second);
      it = aliveChecks_.erase(it);
    } else {
      ++it;
    }
  }
  // Logged once per call, not per check, and only when something was actually waiting.
  if (!alive && !done.empty())
    AppLog("the sign-in connection did not answer");
  for (auto& d : done)
    d(alive);
}

void AppManager::rkRemoteControlRequest(unsigned int requestId, const std::string& uid,
                                        int type) {
  AppLog("Request:%i,UID:%s,Type:%d", static_cast<int>(requestId), uid.c_str(), type);
}

// The code is dropped unlogged; this overload logs the same fields as the other.
void AppManager::rkRemoteControlRequest(unsigned int requestId, const std::string& uid, int type,
                                        const std::string& authCode) {
  // The code is the far side's secret: never in a log.
  (void)authCode;
  AppLog("Request:%i,UID:%s,Type:%d", static_cast<int>(requestId), uid.c_str(), type);
}

void AppManager::rkRemoteFileNotify(unsigned int sessionId, const std::string& uid, int,
                                    const std::string& param0, const std::string& param1) {
  AppLog("File:%i,UID:%s,param0:%s,param1:%s", static_cast<int>(sessionId), uid.c_str(),
         param0.c_str(), param1.c_str());
}

// Codes 0 and 100 carry data: a C string token for 0 and 101, a 32-bit port for 100. Only code 0
// stores the token and session in the shared record.
void AppManager::rkRemoteFileResponse(const std::string& uid, unsigned int sessionId, int code,
                                      void* data) {
  const char* text = FileResponseText(code);
  if (text == nullptr)
    return;
  ConnectionManagerData* record = ConnectionManagerData::shareManager();
  if (code == 0 || code == 101) {
    std::string token = data != nullptr ? static_cast<const char*>(data) : "";
    // Never the token itself: it is what the far side compares.
    AppLog(">>> File response token %s", token.empty() ? "" : "##");
    if (code == 0) {
      record->fileToken = token;
      record->fileuid = uid;
      record->filesid = sessionId;
    }
  }
  if (code == 100) {
    int32_t port = data != nullptr ? *static_cast<const int32_t*>(data) : 0;
    AppLog(">>> File response inner server %d", port);
    record->innerSrvPort = port;
  }
  AppLog(">>> File response %s(%ul) %s", uid.c_str(), sessionId, text);
  std::string shown = text;
  // The text is copied into the task because text points to a static string but the task outlives
  // this call's locals.
  MainQueue::Get().Async([self = weak_from_this(), code, shown] {
    auto manager = self.lock();
    if (!manager || manager->fileMenagerDelegate == nullptr)
      return;
    // The registry is the main thread's; read it here, not on the library's.
    if (code == 5 && manager->connectWindowDic.empty())
      return;
    manager->fileMenagerDelegate->changeLabelMessageWithString(shown);
  });
  // These are the codes whose texts report a failure; 0, 3, 100 and 101 report progress.
  bool failure = code == -2 || code == -1 || code == 2 || code == 5 || code == 102 || code == 103;
  if (failure) {
    // The remote-desktop window's waiting window ends with the reason.
    MainQueue::Get().Async([self = weak_from_this(), shown] {
      auto manager = self.lock();
      // Only a file session started from the remote-desktop window is ended here; the flag is
      // cleared so the window is told once.
      if (!manager || !manager->fileManagerInRemoteView)
        return;
      manager->fileManagerInRemoteView = false;
      if (manager->remoteFileDelegate != nullptr)
        manager->remoteFileDelegate->fileManagerFailed(shown);
    });
  }
  // Code 100, the inner server being up, is the point at which the file manager is shown.
  if (code != 100)
    return;
  MainQueue::Get().Async([self = weak_from_this(), uid] {
    auto manager = self.lock();
    if (!manager)
      return;
    // Without the remote-desktop flag the standalone file manager window opens; with it, the
    // remote view opens the manager for the peer's number and the flag is cleared.
    if (!manager->fileManagerInRemoteView) {
      if (manager->fileMenagerDelegate != nullptr)
        manager->fileMenagerDelegate->showFileManagerWindow();
      return;
    }
    std::string number = RemoteNumberOfAddress(uid);
    if (number.empty())
      return;
    if (manager->remoteFileDelegate != nullptr)
      manager->remoteFileDelegate->showFileManagerView(number);
    manager->fileManagerInRemoteView = false;
  });
}

// Returns a copy taken under the lock, so callers call listeners without holding it.
std::vector<std::shared_ptr<RKVEventDelegate>> AppManager::Listeners() {
  std::lock_guard<std::mutex> hold(listenersLock_);
  return rkvEventDelegates_;
}

void AppManager::RegisterRKVEventDelegate(std::shared_ptr<RKVEventDelegate> listener) {
  std::lock_guard<std::mutex> hold(listenersLock_);
  rkvEventDelegates_.push_back(std::move(listener));
}

// Removes every entry with that address, including duplicates; an unknown pointer changes nothing.
void AppManager::UnregisterRKVEventDelegate(const RKVEventDelegate* listener) {
  std::lock_guard<std::mutex> hold(listenersLock_);
  for (auto it = rkvEventDelegates_.begin(); it != rkvEventDelegates_.end();) {
    if (it->get() == listener)
      it = rkvEventDelegates_.erase(it);
    else
      ++it;
  }
}

void AppManager::onRKVEventNotify(int clientId, int event, int msg, int* param0, int* param1) {
  // A snapshot: listeners may register or go while the walk calls them.
  for (auto& listener : Listeners())
    listener->rkvEventNotify(clientId, event, msg, param0, param1);
}

// Like onRKVEventNotify, walks a snapshot, so a listener may unregister itself during the call
// without deadlocking on listenersLock_.
void AppManager::onRKVFrameUpdateNotify(int clientId, void* buf, int size, int x, int y,
                                        int width, int height) {
  for (auto& listener : Listeners())
    listener->rkvFrameUpdateNotify(clientId, buf, size, x, y, width, height);
}
