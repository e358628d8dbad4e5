#pragma once

// The top of the window tree: creates the application manager at launch,
// builds the main window, reflects sign-in and network state in it, and runs
// the quit clean-up. Main thread.

#include <QMainWindow>

#include <memory>

#include "app/RemoteView/remotecontrolwindowcontroller.h"
#include "app/appmanager.h"
#include "app/settingsView/settingwindowcontroller.h"
#include "app/ui/chatwindow_qt.h"
#include "app/ui/mainviewcontroller.h"
#include "app/ui/remotewindows_qt.h"
#include "app/ui/waitingwindowcontroller.h"

class QAction;
class QMenu;

// What the main view asks of the application delegate.
class popAlertDelegate {
 public:
  virtual ~popAlertDelegate() = default;
  virtual void popCleanHistoryListAlert() = 0;
  virtual void popPasswordSettingsView() = 0;
  virtual void addNameListWindow() = 0;
};

class AppDelegate : public hideMainViewDelegate, public popAlertDelegate, public SessionMenu {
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

  // popAlertDelegate
  void popCleanHistoryListAlert() override;
  void popPasswordSettingsView() override { showSettingPopwindowWithSelected(1); }
  void addNameListWindow() override;
  // The clear-history sheet's answer: 1 "是", 0 "否".
  void alertEnded(int code);

  // SessionMenu
  bool automateFitSizeChecked() override;
  void setSizeChecks(bool fit) override;
  void setSpeedChecks(const std::string& drawSpeed) override;
  void setCurrentRemoteController(std::shared_ptr<RemoteControlWindowController> w) override {
    currentRemoteController_ = w;
  }
  std::shared_ptr<RemoteControlWindowController> currentRemoteController() {
    return currentRemoteController_;
  }

  // Menu actions.
  void sendSpeedSetting(const std::string& drawSpeed);
  void automateFiteSizeButtonPressed();
  void originalSize();
  void sendCtrlAltDelButtonPressed();
  void popFileManagerItemPressed();
  void popChatViewItemPressed();
  void showSettingPopwindowWithSelected(int page);
  void goToNetHelp();

  // The connect button and the number box of the main view.
  void beginConnect();
  void comboBoxSelectionDidChange(int index);

  QMenu* sessionMenu() { return sessionMenu_; }
  QAction* speedAction(int quality) { return speed_[quality]; }
  QAction* automateFitSizeButton() { return automateFitSizeButton_; }
  QAction* originalSizeButton() { return originalSizeButton_; }
  SettingWindowController* settings() { return settings_.get(); }
  QtWindowFactory* windowFactory() { return factory_.get(); }
  QtChatWindowFactory* chatFactory() { return chatFactory_.get(); }
  QWidget* nameListWindow() { return nameList_.get(); }

  AppManager* appManager() { return appManager_.get(); }
  RKCoreObject* rkCore() { return appManager_ ? appManager_->rkCore() : nullptr; }
  QMainWindow* window() { return window_; }
  MainViewController* mainView() { return mainView_.get(); }
  WaitingWindowController* waitWindow() { return waitWindow_.get(); }

 private:
  std::shared_ptr<AppManager> appManager_;
  std::unique_ptr<MainViewController> mainView_;
  QMainWindow* window_;
  std::unique_ptr<WaitingWindowController> waitWindow_;
  QObject* keyWatch_ = nullptr;
  void BuildMenus();
  QMenu* sessionMenu_ = nullptr;
  QAction* speed_[4] = {};
  QAction* automateFitSizeButton_ = nullptr;
  QAction* originalSizeButton_ = nullptr;
  std::shared_ptr<RemoteControlWindowController> currentRemoteController_;
  std::unique_ptr<SettingWindowController> settings_;
  std::unique_ptr<QtWindowFactory> factory_;
  std::unique_ptr<QtChatWindowFactory> chatFactory_;
  std::unique_ptr<QWidget> nameList_;
};
