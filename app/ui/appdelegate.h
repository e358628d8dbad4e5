#pragma once

// The top of the window tree: creates the application manager at launch,
// builds the main window, reflects sign-in and network state in it, and runs
// the quit clean-up. Main thread.

#include <QMainWindow>

#include <memory>

#include "app/appmanager.h"
#include "app/ui/mainviewcontroller.h"
#include "app/ui/waitingwindowcontroller.h"

class AppDelegate : public hideMainViewDelegate {
 public:
  AppDelegate();
  ~AppDelegate() override;

  // factory: tests replace the network monitor (default: netlink).
  void applicationDidFinishLaunching(AppManager::ReachabilityFactory factory = nullptr);
  void applicationWillTerminate();
  // The main window shown again (the application asked to reopen).
  void applicationShouldHandleReopen();

  // hideMainViewDelegate
  void changeMainViewTitle(const std::string& account) override;
  void hideMainViewWindow() override;
  void showMainViewWindow() override;
  void loginSuccessed() override;
  void loginFailed() override;

  void windowDidBecomeKey();

  AppManager* appManager() { return appManager_.get(); }
  RKCoreObject* rkCore() { return appManager_ ? appManager_->rkCore() : nullptr; }
  QMainWindow* window() { return window_; }
  MainViewController* mainView() { return mainView_.get(); }
  WaitingWindowController* waitWindow() { return waitWindow_.get(); }

 private:
  std::shared_ptr<AppManager> appManager_;
  std::unique_ptr<MainViewController> mainView_;
  QMainWindow* window_;
  // Waiting windows dropped without being closed stay on screen until exit.
  std::unique_ptr<WaitingWindowController> waitWindow_;
  std::vector<std::unique_ptr<WaitingWindowController>> droppedWaitWindows_;
  QObject* keyWatch_ = nullptr;
};
