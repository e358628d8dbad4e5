#include "app/RemoteView/connectwindowcontroller.h"

#include <stdlib.h>

#include "app/RemoteView/remotecontrolwindowcontroller.h"
#include "app/platform/applog.h"
#include "app/platform/defaults.h"
#include "app/platform/mainqueue.h"
#include "app/sessionrecords.h"
#include "rkcore/src/rkcore/export/rkviewerevents.h"

using rkapp::AppLog;

int QualityOfDrawSpeed(const std::string& drawSpeed) {
  if (drawSpeed == "ultra")
    return 0;
  if (drawSpeed == "high")
    return 1;
  if (drawSpeed == "middle")
    return 2;
  return 3;
}

std::string ConnectFailureText(int code) {
  switch (code) {
    case -2: return "身份认证错误，连接失败。";
    case -3:
    case -4: return "用户不在线，连接失败。";
    case -10: return "未被授权，无法连接。";
    case -11: return "对方计算机禁止访问，无法连接。";
    case -17: return "对方当前已处于远程连接状态，无法访问";
    case -18: return "超时，连接中断";
    case -20: return "对方已断开远程连接";
    case -21: return "对方正处于Windows远程控制状态，无法访问";
    case -22: return "由于远程Windows没有有效的桌面会话，远程控制会话已结束。";
    case -23:
    case -24: return "由于远程Windows桌面会话已断开，远程控制会话已结束。请尝试再次连接。";
    case -25: return "连接过于频繁，请稍后再试。";
    default: return "连接失败，未知错误。(" + std::to_string(code) + ")";
  }
}

std::shared_ptr<RemoteControlConnectWindowController> RemoteControlConnectWindowController::Create(
    AppManager* manager, ConnectWindowView* view, WindowFactory* factory) {
  std::shared_ptr<RemoteControlConnectWindowController> c(
      new RemoteControlConnectWindowController(manager, view, factory));
  manager->RegisterRKVEventDelegate(c);
  manager->fileMenagerDelegate = c.get();
  return c;
}

RemoteControlConnectWindowController::RemoteControlConnectWindowController(
    AppManager* manager, ConnectWindowView* view, WindowFactory* factory)
    : manager_(manager), managerAlive_(manager->weak_from_this()), view_(view), factory_(factory) {}

RemoteControlConnectWindowController::~RemoteControlConnectWindowController() {
  std::shared_ptr<AppManager> manager = managerAlive_.lock();
  if (manager && manager->fileMenagerDelegate == this)
    manager->fileMenagerDelegate = nullptr;
}

void RemoteControlConnectWindowController::OnMain(
    std::function<void(RemoteControlConnectWindowController*)> routine) {
  rkapp::MainQueue::Get().Async([self = shared_from_this(), routine] { routine(self.get()); });
}

void RemoteControlConnectWindowController::windowDidLoad() {
  RK_MAIN_THREAD_ONLY();
  view_->setServerAddressText(serverAddress_);
}

void RemoteControlConnectWindowController::controlTextDidEndEditing() {
  AppLog("开始发送");
  startConnect();
}

void RemoteControlConnectWindowController::startConnect() {
  RK_MAIN_THREAD_ONLY();
  bool remote = windowType_ == "NeedAuthCode";
  bool files = windowType_ == "FileManager";
  if (!remote && !files)
    return;
  if (remote && manager_->remoteWindows.count(serverAddress_) != 0) {
    view_->MessageBox("本机已正在远程该计算机！");
    return;
  }
  if (files && manager_->fileWindowDic.count(serverAddress_) != 0) {
    view_->MessageBox("本机已正在对该计算机远程进行文件管理。");
    return;
  }
  if (attempt_) {
    // One attempt per computer at a time: a double click or a repeated
    // Return would start a second session that no window ever ends.
    AppLog("an attempt for %s is running", serverAddress_.c_str());
    return;
  }
  view_->setServerAddressText(serverAddress_);
  serverPassword_ = view_->serverPasswordText();
  if (serverAddress_.empty() || serverPassword_.empty()) {
    view_->MessageBox("授权码不能为空!");
    return;
  }
  if (remote) {
    int quality =
        QualityOfDrawSpeed(rkapp::Defaults::standardUserDefaults().stringForKey("drawSpeed"));
    // The remote-desktop window listens before the query goes out: the
    // viewer's first events may come before the query has returned.
    if (factory_ != nullptr)
      lastRemote_ = factory_->createRemoteControlWindow();
    rkvClientID_ = static_cast<uint32_t>(
        manager_->rkCore()->queryRemoteControl(serverAddress_, serverPassword_, 0, 0, quality));
    handedOver_ = false;
    attempt_ = true;
    if (lastRemote_) {
      lastRemote_->setControledNumber(atoi(serverAddress_.c_str()));
      lastRemote_->setPassword(serverPassword_);
      lastRemote_->setClientID(rkvClientID_);
    }
    view_->setCloseButtonEnabled(false);
  } else {
    rkvClientID_ = manager_->rkCore()->initRemoteFileManager(serverAddress_, serverPassword_);
    attempt_ = true;
    ConnectionManagerData::shareManager()->rkvclientID = rkvClientID_;
  }
}

void RemoteControlConnectWindowController::cleanConnection() {
  uint32_t id = rkvClientID_;
  if (id != 0) {
    if (windowType_ == "NeedAuthCode")
      manager_->rkCore()->terminateRemoteControl(id, 0);
    else if (windowType_ == "FileManager")
      manager_->rkCore()->uninitRemoteFileManager(id);
  }
  RemoveFromRegistry();
}

void RemoteControlConnectWindowController::RemoveFromRegistry() {
  RK_MAIN_THREAD_ONLY();
  // Only this window's own entry: a newer window of the same type may have
  // taken the place since.
  auto it = manager_->connectWindowDic.find(windowType_);
  if (it != manager_->connectWindowDic.end() && it->second.get() == this)
    manager_->connectWindowDic.erase(it);
}

void RemoteControlConnectWindowController::buttonCancelClick() {
  RK_MAIN_THREAD_ONLY();
  cleanConnection();
  view_->closeWindow();
}

bool RemoteControlConnectWindowController::windowShouldClose() {
  RK_MAIN_THREAD_ONLY();
  cleanConnection();
  return true;
}

void RemoteControlConnectWindowController::rkvEventNotify(int clientId, int event, int msg,
                                                         int* param0, int* param1) {
  if (event != RKV_EVENT_STATE && event != RKV_EVENT_FRAME_SIZE)
    return;
  // The id is tested on the main queue: startConnect stores it only when
  // the query returns, and the session's first events may come before.
  int first = param0 != nullptr ? *param0 : 0;
  int second = param1 != nullptr ? *param1 : 0;
  OnMain([clientId, event, msg, first, second](RemoteControlConnectWindowController* self) {
    self->ViewerEvent(clientId, event, msg, first, second);
  });
}

void RemoteControlConnectWindowController::ViewerEvent(int clientId, int event, int msg,
                                                       int param0, int param1) {
  RK_MAIN_THREAD_ONLY();
  if (static_cast<uint32_t>(clientId) != rkvClientID_ || rkvClientID_ == 0)
    return;
  if (event == RKV_EVENT_FRAME_SIZE) {
    AppLog("Get screen size : %dx%d", param0, param1);
    handedOver_ = true;
    RemoveFromRegistry();
    // Closed behind the remote-desktop window's own routine for this event,
    // so some window is always open during the hand-over.
    OnMain([](RemoteControlConnectWindowController* self) { self->view_->closeWindow(); });
    return;
  }
  const char* state = nullptr;
  switch (msg) {
    case RKV_STATE_PORT_READY: state = "准备握手"; break;
    case RKV_STATE_THREAD_STARTED: state = "初始化"; break;
    case RKV_STATE_CONNECTING: state = " 连接中..."; break;
    case RKV_STATE_AUTHENTICATING: state = "正在认证"; break;
    case RKV_STATE_CONNECTED: state = "认证通过，已经连接上"; break;
    case RKV_STATE_ENDED:
      // The viewer ended; the session's reason (state 8 or 9) may still
      // follow, so the id stays until it does. The window may close now.
      state = " ";
      attempt_ = false;
      view_->setCloseButtonEnabled(true);
      break;
    case RKV_STATE_REJECTED:
    case RKV_STATE_TERMINATED: {
      rkvClientID_ = 0;
      attempt_ = false;
      view_->setConnectStateText(" ");
      view_->setCloseButtonEnabled(true);
      // A shown session that the far side ends without a known reason was
      // ended by it, not a failed connection.
      int code = handedOver_ && param1 == -100 ? -20 : param1;
      if (code != -3 && code != -4) {
        view_->MessageBox(ConnectFailureText(code));
        return;
      }
      // "Not online" only when this side's own connection answers: a
      // stalled sign-in loses every probe too.
      std::weak_ptr<RemoteControlConnectWindowController> alive = shared_from_this();
      manager_->checkSignInAlive([alive, code](bool connected) {
        auto self = alive.lock();
        if (!self)
          return;
        self->view_->MessageBox(connected ? ConnectFailureText(code) : kNetworkLostText);
      });
      return;
    }
    default: return;
  }
  view_->setConnectStateText(state);
}

void RemoteControlConnectWindowController::changeLabelMessageWithString(const std::string& text) {
  bool progress = false;
  for (int code : {0, 3, 100, 101})
    progress = progress || text == FileResponseText(code);
  if (!progress)
    attempt_ = false;  // a failure: the user may try again
  view_->setConnectStateText(text);
}

void RemoteControlConnectWindowController::showFileManagerWindow() {
  std::shared_ptr<FileManagerWindowController> window;
  if (factory_ != nullptr)
    window = factory_->createFileManagerWindow(atoi(serverAddress_.c_str()));
  if (window)
    manager_->fileWindowDic[serverAddress_] = window;
  else
    AppLog("no file-manager window for %s", serverAddress_.c_str());
  RemoveFromRegistry();
  view_->closeWindow();
}
