#pragma once

// The connect window: takes the authorisation code for the number chosen in
// the main window and starts a remote-control session ("NeedAuthCode") or a
// remote file manager ("FileManager"), follows the viewer's progress in its
// state line, reports failures in a message box and closes when the remote
// desktop's frame size is known or the file-manager window opens.
//
// Threads: the viewer events arrive on library threads and are handed, with
// their values, to the main queue in arrival order; the client-id test and
// everything else happen on the main thread (checked at the entries).

#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/appmanager.h"

class RemoteControlWindowController;

// The window under the controller.
class ConnectWindowView {
 public:
  virtual ~ConnectWindowView() = default;
  virtual void setServerAddressText(const std::string& text) = 0;
  virtual std::string serverPasswordText() = 0;
  virtual void setConnectStateText(const std::string& text) = 0;
  virtual void setCloseButtonEnabled(bool enabled) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void showWindow() = 0;
  virtual void closeWindow() = 0;
  // A modal alert: the text, one button "OK".
  virtual void MessageBox(const std::string& text) = 0;
};

// Makes the windows a connect window opens; the widget layer supplies it.
class WindowFactory {
 public:
  virtual ~WindowFactory() = default;
  virtual std::shared_ptr<RemoteControlWindowController> createRemoteControlWindow() = 0;
  // The file-manager window for the number, shown; null while the
  // application has none.
  virtual std::shared_ptr<FileManagerWindowController> createFileManagerWindow(int number) = 0;
  // Makes an open file-manager window key and brings it to the front.
  virtual void raiseFileManagerWindow(std::shared_ptr<FileManagerWindowController> window) = 0;
};

// The quality a remote-control attempt asks for, from "drawSpeed".
int QualityOfDrawSpeed(const std::string& drawSpeed);
// The connect window's text for a failure code of states 8 and 9.
std::string ConnectFailureText(int code);

class RemoteControlConnectWindowController
    : public RKVEventDelegate,
      public fileManagerResponseDelegate,
      public std::enable_shared_from_this<RemoteControlConnectWindowController> {
 public:
  // Registers as a viewer listener and becomes the manager's
  // fileMenagerDelegate. Not owned: manager, view, factory.
  static std::shared_ptr<RemoteControlConnectWindowController> Create(
      AppManager* manager, ConnectWindowView* view, WindowFactory* factory);
  ~RemoteControlConnectWindowController() override;

  void setServerAddress(const std::string& address) { serverAddress_ = address; }
  const std::string& serverAddress() const { return serverAddress_; }
  void setWindowType(const std::string& type) { windowType_ = type; }
  const std::string& windowType() const { return windowType_; }
  void setClientID(uint32_t id) { rkvClientID_ = id; }
  uint32_t rkvClientID() const { return rkvClientID_; }
  const std::string& serverPassword() const { return serverPassword_; }
  ConnectWindowView* view() { return view_; }

  void windowDidLoad();
  void startConnect();
  void buttonConnectClick() { startConnect(); }
  void controlTextDidEndEditing();
  void buttonCancelClick();
  // The close button; answers YES.
  bool windowShouldClose();

  // RKVEventDelegate
  void rkvEventNotify(int clientId, int event, int msg, int* param0, int* param1) override;
  void rkvFrameUpdateNotify(int, void*, int, int, int, int, int) override {}
  // fileManagerResponseDelegate
  void changeLabelMessageWithString(const std::string& text) override;
  void showFileManagerWindow() override;

  // The remote-desktop windows this window made, newest last (tests).
  std::shared_ptr<RemoteControlWindowController> lastRemoteWindow() { return lastRemote_; }

 private:
  RemoteControlConnectWindowController(AppManager* manager, ConnectWindowView* view,
                                       WindowFactory* factory);
  void cleanConnection();
  void RemoveFromRegistry();  // main thread
  void ViewerEvent(int clientId, int event, int msg, int param0, int param1);  // main thread
  void OnMain(std::function<void(RemoteControlConnectWindowController*)> routine);

  AppManager* manager_;
  std::weak_ptr<AppManager> managerAlive_;
  ConnectWindowView* view_;
  WindowFactory* factory_;
  std::atomic<uint32_t> rkvClientID_{0};
  std::string serverAddress_;
  std::string serverPassword_;
  std::string windowType_;
  std::shared_ptr<RemoteControlWindowController> lastRemote_;
  // The session of rkvClientID_ has shown its remote-desktop window.
  bool handedOver_ = false;
  // An attempt runs: from the start until the viewer ends, the session
  // fails, or a file session's answer is a failure.
  bool attempt_ = false;
};
