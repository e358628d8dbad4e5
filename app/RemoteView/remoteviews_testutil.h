/*
 * Recording test doubles for the connect window's view, the remote-desktop window's view, the
 * session menu and the window factory. Each setter keeps its last value in a public field, and
 * each visible action appends a short text to lines, so tests can compare what the controllers did
 * as plain strings. The factory builds a RecordingRemoteView and a controller together and keeps
 * both, so a test can reach a window's view by creation order in views.
 */
#pragma once

// Recording stand-ins for the connect window's and the remote-desktop
// window's views, the session menu and the window factory.

#include <memory>
#include <string>
#include <vector>

#include "app/RemoteView/connectwindowcontroller.h"
#include "app/RemoteView/remotecontrolwindowcontroller.h"

class RecordingConnectView : public ConnectWindowView {
 public:
  void setServerAddressText(const std::string& text) override { address = text; }
  std::string serverPasswordText() override { return password; }
  void setConnectStateText(const std::string& text) override { lines.push_back("state [" + text + "]"); }
  void setCloseButtonEnabled(bool enabled) override { closeEnabled = enabled; }
  void setTitle(const std::string& t) override { title = t; }
  void showWindow() override { lines.push_back("show"); }
  void closeWindow() override { lines.push_back("close"); }
  void MessageBox(const std::string& text) override { lines.push_back("alert " + text); }
  std::string address, password, title;
  bool closeEnabled = true;
  std::vector<std::string> lines;
};

// The view is also the host of its own frame view, so the frame view measures itself by the
// content size that the controller last set.
class RecordingRemoteView : public RemoteWindowView, public VNCViewHost {
 public:
  explicit RecordingRemoteView(RKCoreObject* core) : core_(core) {}
  // Each call counts in loads and builds a new frame view, so vncView() stays null until the first
  // load; a loads of 0 shows a window was never loaded.
  void loadWindow() override {
    loads++;
    vnc = std::make_unique<VNCView>(this, core_);
  }
  void showWindow() override { lines.push_back("show"); }
  void closeWindow() override { lines.push_back("close"); }
  void setTitle(const std::string& t) override { title = t; }
  void setNumberLabel(const std::string& text) override { label = text; }
  std::string numberLabel() override { return label; }
  VNCView* vncView() override { return vnc.get(); }
  CGSize scrollSize() override { return scroll; }
  void setContentSize(CGSize size) override { content = size; }
  void setScrollers(bool h, bool v) override {
    horizontal = h;
    vertical = v;
  }
  void askEndSession() override { lines.push_back("ask"); }
  void showWaiting(const std::string& text) override { lines.push_back("waiting " + text); }
  void closeWaiting() override { lines.push_back("waiting closed"); }
  void showMessage(const std::string& text) override { lines.push_back("message " + text); }
  void setSessionMenuVisible(bool visible) override { menuVisible = visible; }
  // VNCViewHost
  CGSize boundsSize() override { return content; }
  void setNeedsDisplay() override {}
  void display() override {}
  uint32_t pressedMouseButtons() override { return 0; }
  uint32_t modifierFlags() override { return 0; }

  RKCoreObject* core_;
  std::unique_ptr<VNCView> vnc;
  int loads = 0;
  std::string title, label;
  // The scroll area that LayoutContent fits into: in fit mode an 800 x 600 screen gets content 640
  // x 480, and in original size 800 x 600 with both scrollers.
  CGSize scroll{640, 480};
  CGSize content{0, 0};
  bool horizontal = false, vertical = false, menuVisible = false;
  std::vector<std::string> lines;
};

class RecordingMenu : public SessionMenu {
 public:
  bool automateFitSizeChecked() override { return fit; }
  void setSizeChecks(bool f) override { fit = f; }
  void setSpeedChecks(const std::string& drawSpeed) override { speed = drawSpeed; }
  void setCurrentRemoteController(std::shared_ptr<RemoteControlWindowController> w) override {
    current = w;
  }
  // Starts checked, so a new window reports fit until setSizeChecks changes it.
  bool fit = true;
  std::string speed;
  std::shared_ptr<RemoteControlWindowController> current;
};

class RecordingFactory : public WindowFactory {
 public:
  RecordingFactory(AppManager* manager, SessionMenu* menu) : manager_(manager), menu_(menu) {}
  // views is declared before windows, so the factory drops its controller references before it
  // destroys the views they point at.
  std::shared_ptr<RemoteControlWindowController> createRemoteControlWindow() override {
    views.push_back(std::make_unique<RecordingRemoteView>(manager_->rkCore()));
    auto w = RemoteControlWindowController::Create(manager_, views.back().get(), menu_, this);
    windows.push_back(w);
    return w;
  }
  // Only records the number and returns null, so no file window is ever built.
  std::shared_ptr<FileManagerWindowController> createFileManagerWindow(int number) override {
    fileWindows.push_back(number);
    return nullptr;
  }
  void raiseFileManagerWindow(std::shared_ptr<FileManagerWindowController>) override { ++raised; }
  AppManager* manager_;
  SessionMenu* menu_;
  std::vector<std::unique_ptr<RecordingRemoteView>> views;
  std::vector<std::shared_ptr<RemoteControlWindowController>> windows;
  std::vector<int> fileWindows;
  int raised = 0;
};
