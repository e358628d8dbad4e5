#pragma once

// The widgets of the connect window and the remote-desktop window, and the
// factory that makes remote-desktop windows for connect windows. A window
// object lives as long as its controller (the manager's listener list keeps
// both for the rest of the process); closing hides it. Main thread.

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollArea>

#include <memory>
#include <vector>

#include "app/RemoteView/connectwindowcontroller.h"
#include "app/RemoteView/remotecontrolwindowcontroller.h"
#include "app/ui/filemanagerwindow_qt.h"
#include "app/ui/vncviewwidget.h"
#include "app/ui/waitingwindowcontroller.h"

class QMenu;

class ConnectWindow : public ConnectWindowView {
 public:
  ConnectWindow();
  ~ConnectWindow() override;

  void setController(RemoteControlConnectWindowController* c) { controller_ = c; }

  void setServerAddressText(const std::string& text) override;
  std::string serverPasswordText() override;
  void setConnectStateText(const std::string& text) override;
  void setCloseButtonEnabled(bool enabled) override { closeEnabled_ = enabled; }
  void setTitle(const std::string& title) override;
  void showWindow() override;
  void closeWindow() override;
  void MessageBox(const std::string& text) override;

  QWidget* window() { return window_; }
  QLineEdit* serverPasswordTextField() { return serverPasswordTextField_; }
  QPushButton* connectButton() { return connectButton_; }
  QLabel* connectStateTextField() { return connectStateTextField_; }
  bool closeEnabled() const { return closeEnabled_; }
  // The close button: refused while an attempt runs.
  bool OnCloseRequested();

 private:
  QWidget* window_;
  QLineEdit* serverAddressTextField_;
  QLineEdit* serverPasswordTextField_;
  QLabel* connectStateTextField_;
  QPushButton* connectButton_;
  QPushButton* cancelButton_;
  bool closeEnabled_ = true;
  bool closing_ = false;
  RemoteControlConnectWindowController* controller_ = nullptr;
};

class RemoteWindow : public RemoteWindowView {
 public:
  // sessionMenu: the application's session menu, shown in this window's
  // menu bar while it is key (may be null).
  RemoteWindow(RKCoreObject* rkCore, QMenu* sessionMenu);
  ~RemoteWindow() override;

  void setController(RemoteControlWindowController* c) { controller_ = c; }

  void loadWindow() override;
  void showWindow() override;
  void closeWindow() override;
  void setTitle(const std::string& title) override;
  void setNumberLabel(const std::string& text) override;
  std::string numberLabel() override;
  VNCView* vncView() override;
  CGSize scrollSize() override;
  void setContentSize(CGSize size) override;
  void setScrollers(bool horizontal, bool vertical) override;
  void askEndSession() override;
  void showWaiting(const std::string& text) override;
  void closeWaiting() override;
  void setSessionMenuVisible(bool visible) override;
  void showMessage(const std::string& text) override;
  WaitingWindowController* waitingWindow() { return waitWindow_.get(); }

  QMainWindow* window() { return window_; }
  VNCViewWidget* frameWidget() { return vncView_; }
  QWidget* contentWidget() { return contectView_; }
  QScrollArea* scrollArea() { return scrollView_; }
  bool OnCloseRequested();

 private:
  RKCoreObject* rkCore_;
  QMenu* sessionMenu_;
  QMainWindow* window_;
  QScrollArea* scrollView_ = nullptr;
  QWidget* contectView_ = nullptr;
  VNCViewWidget* vncView_ = nullptr;
  QLabel* controledNumberLabel_ = nullptr;
  std::unique_ptr<WaitingWindowController> waitWindow_;
  RemoteControlWindowController* controller_ = nullptr;
  bool closing_ = false;
};

class QtWindowFactory : public WindowFactory {
 public:
  QtWindowFactory(AppManager* manager, SessionMenu* menu, QMenu* sessionMenu)
      : manager_(manager), menu_(menu), sessionMenu_(sessionMenu) {}
  std::shared_ptr<RemoteControlWindowController> createRemoteControlWindow() override;
  std::shared_ptr<FileManagerWindowController> createFileManagerWindow(int number) override;
  void raiseFileManagerWindow(std::shared_ptr<FileManagerWindowController> window) override;

  // Connect windows: a new one with its controller, listed nowhere yet.
  std::shared_ptr<RemoteControlConnectWindowController> createConnectWindow(ConnectWindow** view);

  RemoteWindow* remoteWindowOf(const RemoteControlWindowController* c);
  FileManagerWindow* fileWindowOf(const FileManagerWindowController* c);

 private:
  AppManager* manager_;
  SessionMenu* menu_;
  QMenu* sessionMenu_;
  // Every window made lives to exit, as its controller does.
  std::vector<std::unique_ptr<RemoteWindow>> remoteWindows_;
  std::vector<RemoteControlWindowController*> remoteControllers_;
  std::vector<std::unique_ptr<ConnectWindow>> connectWindows_;
  std::vector<std::unique_ptr<FileManagerWindow>> fileWindows_;
  std::vector<std::shared_ptr<FileManagerWindowController>> fileControllers_;
};
