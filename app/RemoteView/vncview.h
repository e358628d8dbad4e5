#pragma once

// The frame view of one viewer session: keeps its own copy of the newest
// frame, works out where it is drawn (fit or original size), and turns mouse,
// wheel and key input over it into RFB pointer and key events for the
// session. The platform view under it is reached through VNCViewHost, so the
// logic runs without a window system.
//
// Threads: updateVNCFrameWithBuffer runs on the library's viewer thread; all
// else on the main thread. The frame copy, its size, the area still to be
// redrawn and the log lines are guarded by one lock, held while a frame is
// installed and while it is drawn.

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/CommonCode/drawing.h"
#include "app/RemoteView/framecopy.h"

class RKCoreObject;

class VNCViewHost {
 public:
  virtual ~VNCViewHost() = default;
  // The view's bounds (origin bottom-left, as the view's own coordinates).
  virtual CGSize boundsSize() = 0;
  // Any thread: a redraw soon, on the main thread, of what
  // VNCView::takeNeedsDisplayRect answers then.
  virtual void setNeedsDisplay() = 0;
  // Main thread: redraw now.
  virtual void display() = 0;
  // Currently pressed mouse buttons: 1 primary, 2 secondary, 4 middle, 8 and
  // 16 the fourth and fifth.
  virtual uint32_t pressedMouseButtons() = 0;
  // Current modifier state (keymap::ModifierFlag bits).
  virtual uint32_t modifierFlags() = 0;
};

struct VNCViewLog {
  VNCViewLog(const std::string& text, bool isError) : log(text), error(isError) {}
  std::string log;
  bool error;
};

class VNCView {
 public:
  // Neither is owned; rkCore may be null (nothing is sent then).
  VNCView(VNCViewHost* host, RKCoreObject* rkCore);
  ~VNCView() { stopUpdateTimer(); }

  void initRender();
  void uninitRender() {}
  void setRkvClientID(uint32_t id) { rkvClientID_ = id; }
  uint32_t rkvClientID() const { return rkvClientID_; }
  void setIsFitSize(bool fit);
  bool isFitSize() const { return isFitSize_; }

  // Viewer thread: copies the frame (width x height RGB pixels, 3 bytes
  // each, rows without padding) under the lock, as 32-bit 0xFFRRGGBB pixels
  // that draw without another conversion, and asks for a redraw when any
  // pixel changed. Only the changed pixels are converted; the first frame
  // and a frame of another size are converted whole. A buffer smaller than
  // the frame size says is refused (false).
  bool updateVNCFrameWithBuffer(const void* buffer, int bufferSize, int width, int height);
  // True when buffer holds a whole RGB frame of that size (what the update
  // above takes).
  static bool IsWholeFrame(const void* buffer, int bufferSize, int width, int height);
  // Drops the frame and redraws at once: the view shows an empty area.
  void cleanup();
  // Main thread: the part of the view (view coordinates, origin bottom-left,
  // whole points) that frames have changed since the last call, and forgets
  // it; the whole bounds after the first frame, a frame size change, a
  // fit-size switch or initRender; empty when nothing changed. Frames that
  // arrive between two calls add up to one rectangle.
  CGRect takeNeedsDisplayRect();

  // Where the frame is drawn, in view coordinates (origin bottom-left);
  // empty without a frame.
  CGRect getFrameDrawRect();
  // A view point as frame pixel coordinates; false without a frame.
  bool getFrameMousePoint(double px, double py, double* x, double* y);

  // Draws under the lock: draw gets the frame copy (0xFFRRGGBB pixels, rows
  // of width pixels), its size, the rectangle and whether to smooth (the
  // frame is drawn smaller than its size). Not called without a frame.
  using DrawFunction = std::function<void(const uint32_t* pixels, int width, int height,
                                          CGRect rect, bool smooth)>;
  void drawRect(const DrawFunction& draw);

  // Input, main thread. Points are in view coordinates (origin bottom-left).
  void sendPointerEvent(double px, double py);
  void sendWheelEvent(double px, double py, double deltaY);
  void keyDown(uint16_t keyCode);
  void keyUp(uint16_t keyCode);
  // A modifier key changed; flags is the modifier state the event reports.
  void flagsChanged(uint16_t keyCode, uint32_t flags);
  // Whether the far side holds this key down from a press the view sent.
  bool holdsKey(uint16_t keyCode) const { return pressed_.count(keyCode) != 0; }
  // The view lost the keyboard: whatever it holds down on the far side
  // (keys, modifiers, mouse buttons) is released there, since their own
  // releases will go elsewhere. A Caps Lock that is on is a lock, not a
  // held key, and stays.
  void releasePressed();
  // Key combinations with Command are claimed here and sent nowhere.
  bool performKeyEquivalent() { return true; }
  void sendCADKey();
  int32_t GetRFBKeyCode(uint16_t keyCode);

  // The log overlay (nothing switches it on).
  void updateVNCLog(const std::string& text, bool isError);
  bool showVNCLog() const { return showVNCLog_; }
  void setShowVNCLog(bool show) { showVNCLog_ = show; }
  std::vector<VNCViewLog> logLines();
  // The log lines, newest first, for a DrawFunction (which runs under the
  // lock).
  const std::vector<VNCViewLog>& logLinesLocked() const { return theLogArray_; }
  void frameUpdate();
  // The redraw timer (nothing starts it): every 100 ms on the main queue,
  // frameUpdate. Main thread.
  void startUpdateTimer();
  void stopUpdateTimer() { timer_.reset(); }
  double updateTimerInterval() const { return updateTimerInterval_; }
  // The overlay keeps the newest lines only.
  static constexpr size_t kMaxLogLines = 200;

  int theMouseButtonMask() const { return theMouseButtonMask_; }

 private:
  CGRect DrawRectLocked();
  // Whether the frame drawn into r is scaled down and so smoothed (a
  // repaint must then reach the filter's neighbours too).
  bool SmoothLocked(const CGRect& r) const;
  void ScheduleTick(std::weak_ptr<int> timer);
  void SendKey(int32_t keysym, bool down);

  VNCViewHost* host_;
  RKCoreObject* rkCore_;
  std::mutex mutex_;
  FrameCopy frame_;  // guarded by mutex_
  // What takeNeedsDisplayRect has not yet answered; guarded by mutex_.
  FrameRect dirty_;
  bool redrawAll_ = false;
  int64_t theImageWidth_ = 0;   // guarded by mutex_
  int64_t theImageHeight_ = 0;  // guarded by mutex_
  std::vector<VNCViewLog> theLogArray_;  // guarded by mutex_, newest first
  bool frameNeedUdpate_ = false;
  bool hasFrame_ = false;  // guarded by mutex_; the first frame since initRender is logged
  bool showVNCLog_ = false;
  double updateTimerInterval_ = 0;
  std::shared_ptr<int> timer_;  // the running timer's token; null when none
  int theMouseButtonMask_ = 0;
  uint32_t rkvClientID_ = 0;
  bool isFitSize_ = true;
  // The keysym each held key's press sent, so its release sends the same.
  std::map<uint16_t, int32_t> pressed_;
  // The modifier keys held down on the far side, with the keysym sent.
  std::map<uint16_t, int32_t> heldModifiers_;
  // Where the last pointer event was sent, in frame pixels.
  int lastPointerX_ = 0, lastPointerY_ = 0;
};
