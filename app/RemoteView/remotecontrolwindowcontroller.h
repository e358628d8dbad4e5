#pragma once

// The remote-desktop window of one session: hosts the frame view, sizes it
// for fit or original size, passes speed and Ctrl-Alt-Del to the viewer,
// keeps the session record, learns the partner's name by a probe presence,
// and ends the session when the user confirms closing.
//
// Threads: frames arrive on the viewer thread and go straight to the frame
// view (which locks); a frame that comes before the window has loaded its
// view is held (the latest one, under frameLock_) and drawn when the view
// loads; for the end of a session the client-id test and its reset happen
// on the calling thread; the frame size is tested and every other reaction
// to a viewer event happens on the main queue, in arrival order. Everything
// else: main thread.

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/CommonCode/drawing.h"
#include "app/RemoteView/vncview.h"
#include "app/appmanager.h"
#include "app/presentparser.h"

class RemoteManagerData;
class WindowFactory;

// The window under the controller.
class RemoteWindowView {
 public:
  virtual ~RemoteWindowView() = default;
  // Builds the window's controls the first time (the frame view included).
  virtual void loadWindow() = 0;
  virtual void showWindow() = 0;
  virtual void closeWindow() = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void setNumberLabel(const std::string& text) = 0;
  virtual std::string numberLabel() = 0;
  // The frame view; null before the window is loaded.
  virtual VNCView* vncView() = 0;
  virtual CGSize scrollSize() = 0;
  virtual void setContentSize(CGSize size) = 0;
  virtual void setScrollers(bool horizontal, bool vertical) = 0;
  // Asks "是否要结束本次远程？" as a sheet; the answer comes back through
  // alertEnded (1 "是", 0 "否").
  virtual void askEndSession() = 0;
  virtual void showWaiting(const std::string& text) = 0;
  virtual void closeWaiting() = 0;
  virtual void setSessionMenuVisible(bool visible) = 0;
  // A message to the user about this window's session.
  virtual void showMessage(const std::string& text) { (void)text; }
};

// The application delegate's session menu, as the window uses it.
class SessionMenu {
 public:
  virtual ~SessionMenu() = default;
  virtual bool automateFitSizeChecked() = 0;
  virtual void setSizeChecks(bool fit) = 0;
  // "ultra", "high", "middle" or anything else for low.
  virtual void setSpeedChecks(const std::string& drawSpeed) = 0;
  virtual void setCurrentRemoteController(std::shared_ptr<RemoteControlWindowController> window) = 0;
};

// The content size and scrollers of the original-size mode for a remote
// screen of W x H in a scroll view of the given size.
struct ContentLayout {
  CGSize content;
  bool horizontal;
  bool vertical;
};
ContentLayout LayoutContent(bool fit, CGSize scroll, int screenWidth, int screenHeight);

class RemoteControlWindowController
    : public RKVEventDelegate,
      public ovraDelegate,
      public remoteViewShowFileDelegate,
      public showChatWindowDelegate,
      public std::enable_shared_from_this<RemoteControlWindowController> {
 public:
  // Registers as a viewer listener. Not owned: manager, view, menu, factory.
  static std::shared_ptr<RemoteControlWindowController> Create(AppManager* manager,
                                                               RemoteWindowView* view,
                                                               SessionMenu* menu,
                                                               WindowFactory* factory);
  ~RemoteControlWindowController() override;

  void setControledNumber(int number) { controledNumber_ = number; }
  int controledNumber() const { return controledNumber_; }
  void setPassword(const std::string& password) { password_ = password; }
  void setClientID(uint32_t id) { rkvClientID_ = id; }
  uint32_t rkvClientID() const { return rkvClientID_; }
  bool loaded() const { return loaded_; }
  bool shown() const { return shown_; }
  RemoteWindowView* view() { return view_; }
  std::shared_ptr<RemoteManagerData> getCurrentRemoteData();

  void showRemoteControlWindow();
  void showDefaultView();
  void updatecontentViewFrame();
  void windowDidResize() { updatecontentViewFrame(); }
  void windowDidBecomeKey();
  void windowDidResignKey();
  // The close button: asks first (answers NO). A window never shown is
  // released without loading it.
  bool windowShouldClose();
  void alertEnded(int code);

  void automateFitSize();
  void originalSize();
  void sendUltraSpeedSetting() { SetQuality(0); }
  void sendHighSpeedSetting() { SetQuality(1); }
  void sendDefaultSpeedSetting() { SetQuality(2); }
  void sendLowSpeedSetting() { SetQuality(3); }
  void sendCtrlAltDel();
  void popFileManagerView();
  // The chat window for this window's remote computer, raised or opened.
  void popChatView();
  // showChatWindowDelegate
  void showChatWindowWithNumber(const std::string& number) override;

  // RKVEventDelegate
  void rkvEventNotify(int clientId, int event, int msg, int* param0, int* param1) override;
  void rkvFrameUpdateNotify(int clientId, void* buf, int size, int x, int y, int width,
                            int height) override;
  // ovraDelegate
  void reciveOvraPacket(std::shared_ptr<PresencePacket> packet) override;
  // remoteViewShowFileDelegate
  void showFileManagerView(const std::string& number) override;
  void fileManagerFailed(const std::string& text) override;
  // The waiting window's cancel: the file session asked for ends.
  void cancelFileManager();

 private:
  RemoteControlWindowController(AppManager* manager, RemoteWindowView* view, SessionMenu* menu,
                                WindowFactory* factory);
  void windowDidLoad();
  void initData();
  void EnsureLoaded();
  void SetQuality(int quality);
  void EndSession();  // terminate, leave the registries, close
  void OnMain(std::function<void(RemoteControlWindowController*)> routine);

  AppManager* manager_;
  std::weak_ptr<AppManager> managerAlive_;
  RemoteWindowView* view_;
  SessionMenu* menu_;
  WindowFactory* factory_;
  std::atomic<uint32_t> rkvClientID_{0};
  int controledNumber_ = 0;
  std::string password_;
  std::shared_ptr<RemoteManagerData> currentData_;
  uint32_t fileClientID_ = 0;  // the file session being opened, 0 when none
  bool loaded_ = false;
  bool shown_ = false;
  // The frame view while it takes frames: set on the main thread, cleared
  // at the session's end, read on the viewer thread.
  std::atomic<VNCView*> frameView_{nullptr};
  // The latest frame that came before the view loaded (the far desktop may
  // send no other until something changes on it): its session, size and
  // pixels. Setting frameView_ and taking this frame happen under the lock,
  // so no frame falls between the two.
  std::mutex frameLock_;
  uint32_t heldFrameClient_ = 0;
  int heldFrameWidth_ = 0;
  int heldFrameHeight_ = 0;
  std::vector<uint8_t> heldFrame_;
  bool framesEnded_ = false;
};
