#include "app/ui/appdelegate.h"

#include <QEvent>

#include "app/quitcleanup.h"

namespace {

// Tells the delegate when the main window becomes the active window.
class KeyWatch : public QObject {
 public:
  KeyWatch(AppDelegate* delegate, QObject* parent) : QObject(parent), delegate_(delegate) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::WindowActivate)
      delegate_->windowDidBecomeKey();
    return QObject::eventFilter(watched, event);
  }

 private:
  AppDelegate* delegate_;
};

}  // namespace

AppDelegate::AppDelegate() : window_(new QMainWindow()) {
  window_->setWindowTitle("Rokva 个人版");
}

AppDelegate::~AppDelegate() {
  if (appManager_ && appManager_->hideMainviewDelegate == this)
    appManager_->hideMainviewDelegate = nullptr;
  delete window_;
}

void AppDelegate::applicationDidFinishLaunching(AppManager::ReachabilityFactory factory) {
  appManager_ = AppManager::Create();
  appManager_->hideMainviewDelegate = this;
  if (factory)
    appManager_->setReachabilityFactory(factory);
  appManager_->setNetListener();
  mainView_ = std::make_unique<MainViewController>();
  keyWatch_ = new KeyWatch(this, window_);
  window_->installEventFilter(keyWatch_);
  window_->setCentralWidget(mainView_->view());
  window_->resize(360, 300);
}

void AppDelegate::applicationWillTerminate() {
  QuitCleanUp(appManager_.get(), nullptr);
}

void AppDelegate::applicationShouldHandleReopen() {
  window_->show();
}

void AppDelegate::changeMainViewTitle(const std::string& account) {
  window_->setWindowTitle(QString::fromStdString("Rokva个人版－" + account));
}

void AppDelegate::hideMainViewWindow() {
  window_->close();
  if (waitWindow_)
    droppedWaitWindows_.push_back(std::move(waitWindow_));
  waitWindow_ = std::make_unique<WaitingWindowController>();
  waitWindow_->showWindow();
  waitWindow_->setMessage("网络中断,请检查网络连接状况，并保持网络畅通。");
}

void AppDelegate::showMainViewWindow() {
  if (waitWindow_) {
    waitWindow_->close();
    waitWindow_.reset();
  }
  window_->show();
  window_->update();
  window_->raise();
  window_->activateWindow();
}

void AppDelegate::loginSuccessed() {
  mainView_->connectButton->setEnabled(true);
  mainView_->loginFailedLabel->hide();
}

void AppDelegate::loginFailed() {
  mainView_->connectButton->setEnabled(false);
  mainView_->loginFailedLabel->show();
}

void AppDelegate::windowDidBecomeKey() {
  if (mainView_)
    mainView_->refillServerNumbers();
}
