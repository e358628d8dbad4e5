/*
 * Keeps a private 32-bit copy of the newest frame, which the viewer thread installs under mutex_,
 * and records which pixels changed so the main thread can redraw only their area in view
 * coordinates. The same draw rectangle turns view points into frame pixels for RFB pointer events.
 * Key presses record the keysym they sent so their releases, and releasePressed, send the same
 * one. A 100 ms main-queue tick, guarded by a token, requests a redraw when a log line has
 * arrived.
 */
#include "app/RemoteView/vncview.h"

#include <math.h>
#include <string.h>

#include <algorithm>

#include "app/RemoteView/keymap.h"
#include "app/platform/applog.h"
#include "app/platform/mainqueue.h"
#include "rkcore/project/ios/rkcore/rkcore/rkcoreobject.h"

using namespace keymap;

namespace {

// Pressed-button bit of the platform -> RFB button bit, in order.
struct ButtonMap {
  uint32_t platform;
  int rfb;
};
// The zero entry ends the loop in sendPointerEvent. Platform bits 2 and 4 swap places, so pressed
// 5 (primary and middle) gives RFB mask 1|2 = 3.
constexpr ButtonMap buttonMapping[] = {
    {1, 1}, {2, 4}, {4, 2}, {8, 8}, {16, 16}, {0, 0},
};

}  // namespace

VNCView::VNCView(VNCViewHost* host, RKCoreObject* rkCore) : host_(host), rkCore_(rkCore) {}

// Sets redrawAll_ so the next takeNeedsDisplayRect answers the whole bounds. Held keys and log
// lines are left as they are.
void VNCView::initRender() {
  std::lock_guard<std::mutex> hold(mutex_);
  frame_.Clear();
  theImageWidth_ = 0;
  theImageHeight_ = 0;
  dirty_ = {};
  redrawAll_ = true;
  frameNeedUdpate_ = false;
  hasFrame_ = false;
  theMouseButtonMask_ = 0;
  isFitSize_ = true;
}

void VNCView::setIsFitSize(bool fit) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (fit == isFitSize_)
      return;
    isFitSize_ = fit;
    redrawAll_ = true;
  }
  // Called after the lock is released, since a host that answers at once through
  // takeNeedsDisplayRect would take the same non-recursive mutex.
  host_->setNeedsDisplay();
}

bool VNCView::IsWholeFrame(const void* buffer, int bufferSize, int width, int height) {
  // The product is taken in 64 bits because width*height*3 can pass the int range: 40000x40000
  // needs 4.8e9 bytes.
  return buffer != nullptr && width > 0 && height > 0 &&
         static_cast<int64_t>(bufferSize) >= static_cast<int64_t>(width) * height * 3;
}

bool VNCView::updateVNCFrameWithBuffer(const void* buffer, int bufferSize, int width,
                                       int height) {
  if (!IsWholeFrame(buffer, bufferSize, width, height)) {
    rkapp::AppLog("frame refused: %dx%d in %d bytes", width, height, bufferSize);
    return false;
  }
  bool first;
  FrameRect changed;
  {
    // The library rewrites its buffer in place and frees it when the size
    // changes, so the view draws only its own copy.
    std::lock_guard<std::mutex> hold(mutex_);
    // Must be read before Update, which installs the new size.
    bool resized = frame_.empty() || width != frame_.width() || height != frame_.height();
    changed = frame_.Update(static_cast<const uint8_t*>(buffer), width, height);
    // The old dirty area is not merged on a resize, since it is in the old geometry and redrawAll_
    // covers everything.
    if (resized)
      redrawAll_ = true;  // the drawn rectangle moves: background too
    else
      dirty_ = dirty_.united(changed);
    theImageWidth_ = width;
    theImageHeight_ = height;
    first = !hasFrame_;
    hasFrame_ = true;
  }
  // The moment a session's desktop first shows (the connect benchmark and
  // the road wait for this line).
  if (first)
    rkapp::AppLog("first frame %dx%d", width, height);
  // An empty changed rectangle, as with a frame equal to the last, asks for no redraw.
  if (!changed.empty())
    host_->setNeedsDisplay();
  return true;
}

void VNCView::cleanup() {
  uninitRender();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    frame_.Clear();
    dirty_ = {};
    // With frame_ empty, DrawRectLocked is empty, so later takes answer a zero rectangle.
    redrawAll_ = false;  // the display below covers it
  }
  host_->display();
}

CGRect VNCView::takeNeedsDisplayRect() {
  std::lock_guard<std::mutex> hold(mutex_);
  CGSize b = host_->boundsSize();
  FrameRect d = dirty_;
  // Cleared on every path, including the whole-bounds answer, so changes are never reported twice.
  dirty_ = {};
  if (redrawAll_) {
    redrawAll_ = false;
    return {0, 0, b.width, b.height};
  }
  // Example: an 800x600 frame at (100,100) with pixel (799,599) changed gives sx = 1 and top 700.
  // x0 = 899-1 = 898, x1 = 900+1 = 901, y0 = 100-1 = 99, y1 = 101+1 = 102, which yields
  // {898,99,3,3}.
  CGRect r = DrawRectLocked();
  if (d.empty() || r.width <= 0 || r.height <= 0)
    return {0, 0, 0, 0};
  double sx = r.width / static_cast<double>(theImageWidth_);
  double sy = r.height / static_cast<double>(theImageHeight_);
  // Outward to whole points, with a margin for pixels drawn at a fractional
  // offset and, when smoothing, for the filter reading neighbours.
  double margin = SmoothLocked(r) ? 2 : 1;
  // Frame rows grow downwards and view y grows upwards, so frame row 0 sits at the top edge of r.
  double top = r.y + r.height;  // frame row 0
  double x0 = std::max(0.0, std::floor(r.x + d.x * sx) - margin);
  double x1 = std::min(b.width, std::ceil(r.x + (d.x + d.width) * sx) + margin);
  double y0 = std::max(0.0, std::floor(top - (d.y + d.height) * sy) - margin);
  double y1 = std::min(b.height, std::ceil(top - d.y * sy) + margin);
  if (x1 <= x0 || y1 <= y0)
    return {0, 0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

bool VNCView::SmoothLocked(const CGRect& r) const {
  // Scaling down in either axis alone counts.
  return theImageWidth_ > r.width || theImageHeight_ > r.height;
}

CGRect VNCView::DrawRectLocked() {
  if (frame_.empty() || theImageWidth_ <= 0 || theImageHeight_ <= 0)
    return {0, 0, 0, 0};
  CGSize b = host_->boundsSize();
  CGSize i = {static_cast<double>(theImageWidth_), static_cast<double>(theImageHeight_)};
  if (isFitSize_) {
    CGSize s = DrawHelper::GetFitSize(i, b, true);
    return {(b.width - s.width) / 2, (b.height - s.height) / 2, s.width, s.height};
  }
  // A frame larger than the bounds on an axis starts at 0 there and runs past the far edge. For
  // example, 1200x600 in 1000x800 gives {0,100,1200,600}.
  double x = b.width > i.width ? (b.width - i.width) / 2 : 0;
  double y = b.height > i.height ? (b.height - i.height) / 2 : 0;
  return {x, y, i.width, i.height};
}

CGRect VNCView::getFrameDrawRect() {
  std::lock_guard<std::mutex> hold(mutex_);
  return DrawRectLocked();
}

bool VNCView::getFrameMousePoint(double px, double py, double* x, double* y) {
  std::lock_guard<std::mutex> hold(mutex_);
  CGRect r = DrawRectLocked();
  if (r.width <= 0 || r.height <= 0)
    return false;
  // Points outside r clamp to its edges, so the result can equal the frame size: 800, not 799.
  double dx = px < r.x ? 0 : px > r.x + r.width ? r.width : px - r.x;
  double dy = py < r.y ? 0 : py > r.y + r.height ? r.height : py - r.y;
  // Flips y to frame rows. With r = (100,100,800,600), the view point (100,700) gives dy = 600,
  // then 0, which is the top-left pixel.
  dy = r.height - dy;
  *x = dx * (static_cast<double>(theImageWidth_) / r.width);
  *y = dy * (static_cast<double>(theImageHeight_) / r.height);
  return true;
}

void VNCView::drawRect(const DrawFunction& draw) {
  // The callback runs with mutex_ held, so it must not call locking members such as logLines;
  // logLinesLocked exists for that.
  std::lock_guard<std::mutex> hold(mutex_);
  if (frame_.empty())
    return;
  CGRect r = DrawRectLocked();
  bool smooth = SmoothLocked(r);
  draw(frame_.pixels(), static_cast<int>(theImageWidth_), static_cast<int>(theImageHeight_), r,
       smooth);
}

void VNCView::sendPointerEvent(double px, double py) {
  double x, y;
  if (!getFrameMousePoint(px, py, &x, &y))
    return;  // no frame yet: no position to send
  uint32_t pressed = host_->pressedMouseButtons();
  // The mask is rebuilt from the host's current buttons on each event, so each event carries the
  // whole button state.
  for (const ButtonMap* m = buttonMapping; m->platform != 0; ++m) {
    if ((pressed & m->platform) == m->platform)
      theMouseButtonMask_ |= m->rfb;
    else
      theMouseButtonMask_ &= ~m->rfb;
  }
  lastPointerX_ = static_cast<int>(x);
  lastPointerY_ = static_cast<int>(y);
  if (rkCore_ != nullptr)
    rkCore_->rkvSendPointerEvent(rkvClientID_, lastPointerX_, lastPointerY_, theMouseButtonMask_);
  // Bits 8 and 16 are the ones sendWheelEvent sets, so they last for one event only.
  theMouseButtonMask_ &= ~(8 | 16);
}

void VNCView::sendWheelEvent(double px, double py, double deltaY) {
  double x, y;
  if (!getFrameMousePoint(px, py, &x, &y))
    return;
  // A positive delta sets 8, a negative one sets 16, and zero sets neither. Held buttons stay, so
  // primary held sends 9, 17, then 1.
  if (deltaY < 0)
    theMouseButtonMask_ |= 16;
  else
    theMouseButtonMask_ &= ~16;
  if (deltaY > 0)
    theMouseButtonMask_ |= 8;
  else
    theMouseButtonMask_ &= ~8;
  lastPointerX_ = static_cast<int>(x);
  lastPointerY_ = static_cast<int>(y);
  if (rkCore_ != nullptr)
    rkCore_->rkvSendPointerEvent(rkvClientID_, lastPointerX_, lastPointerY_, theMouseButtonMask_);
  theMouseButtonMask_ &= ~(8 | 16);
}

int32_t VNCView::GetRFBKeyCode(uint16_t keyCode) {
  uint32_t m = host_->modifierFlags();
  // Caps Lock affects letters only through upper; shift is passed separately, so Caps Lock with
  // '1' still sends '1'.
  bool upper = (m & (NSEventModifierFlagShift | NSEventModifierFlagCapsLock)) != 0;
  bool shift = (m & NSEventModifierFlagShift) != 0;
  return GetRFBKeyCodeWithKeyCode(keyCode, upper, shift);
}

void VNCView::SendKey(int32_t keysym, bool down) {
  if (rkCore_ != nullptr)
    rkCore_->rkvSendKeyEvent(rkvClientID_, keysym, down ? 1 : 0);
}

void VNCView::keyDown(uint16_t keyCode) {
  int32_t k = GetRFBKeyCode(keyCode);
  rkapp::AppLog("keyDown: key:%d witd sendKey 0x%X", keyCode, static_cast<unsigned>(k));
  // A repeated press of the same key overwrites the entry, leaving one release to send.
  pressed_[keyCode] = k;
  SendKey(k, true);
}

void VNCView::keyUp(uint16_t keyCode) {
  // The release carries what the press sent: a modifier let go first must
  // not leave the pressed keysym stuck on the far side.
  auto it = pressed_.find(keyCode);
  // A release with no recorded press is mapped with the current modifiers.
  int32_t k = it != pressed_.end() ? it->second : GetRFBKeyCode(keyCode);
  if (it != pressed_.end())
    pressed_.erase(it);
  SendKey(k, false);
}

void VNCView::flagsChanged(uint16_t keyCode, uint32_t flags) {
  rkapp::AppLog("flagsChanged: key:%d", keyCode);
  int32_t k = GetRFBKeyCode(keyCode);
  uint32_t bit = ModifierFlagOfKey(keyCode);
  // Keys that ModifierFlagOfKey does not know send nothing.
  if (bit == 0)
    return;
  bool down = (flags & bit) != 0;
  // Caps Lock being on is not recorded, so releasePressed leaves it on the far side. Its turning
  // off still erases the entry.
  if (down && bit != NSEventModifierFlagCapsLock)
    heldModifiers_[keyCode] = k;
  else if (!down)
    heldModifiers_.erase(keyCode);
  SendKey(k, down);
}

void VNCView::releasePressed() {
  std::map<uint16_t, int32_t> keys, modifiers;
  // The maps are emptied before sending, so they are empty once the releases go out.
  keys.swap(pressed_);
  modifiers.swap(heldModifiers_);
  for (const auto& key : keys)
    SendKey(key.second, false);
  for (const auto& key : modifiers)
    SendKey(key.second, false);
  // Only the three main buttons count; a release goes out at the last sent position.
  if ((theMouseButtonMask_ & 7) != 0) {
    theMouseButtonMask_ = 0;
    if (rkCore_ != nullptr)
      rkCore_->rkvSendPointerEvent(rkvClientID_, lastPointerX_, lastPointerY_, 0);
  }
}

void VNCView::sendCADKey() {
  // Three presses, then the releases in reverse order, so the far side sees all three held at
  // once.
  SendKey(0xFFE3, true);
  SendKey(0xFFE9, true);
  SendKey(0xFFFF, true);
  SendKey(0xFFFF, false);
  SendKey(0xFFE9, false);
  SendKey(0xFFE3, false);
}

void VNCView::updateVNCLog(const std::string& text, bool isError) {
  std::lock_guard<std::mutex> hold(mutex_);
  theLogArray_.insert(theLogArray_.begin(), VNCViewLog(text, isError));
  if (theLogArray_.size() > kMaxLogLines)
    theLogArray_.resize(kMaxLogLines, VNCViewLog("", false));
  // No redraw is requested here; frameUpdate picks up the flag on the next tick.
  frameNeedUdpate_ = true;
}

std::vector<VNCViewLog> VNCView::logLines() {
  std::lock_guard<std::mutex> hold(mutex_);
  return theLogArray_;
}

void VNCView::frameUpdate() {
  bool redraw;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // Test-and-clear, so several ticks after one log line request one redraw.
    redraw = frameNeedUdpate_;
    frameNeedUdpate_ = false;
  }
  if (redraw)
    host_->setNeedsDisplay();
}

void VNCView::startUpdateTimer() {
  stopUpdateTimer();
  // Kept for reporting only; the delay used is the 100 in ScheduleTick.
  updateTimerInterval_ = 0.1;
  timer_ = std::make_shared<int>(0);
  ScheduleTick(timer_);
}

void VNCView::ScheduleTick(std::weak_ptr<int> timer) {
  // A stopped (or restarted) timer's pending tick finds its token gone.
  rkapp::MainQueue::Get().AsyncAfter(100, [this, timer] {
    // The destructor's stopUpdateTimer expires the token too, so a tick queued before destruction
    // returns before touching this.
    if (timer.expired())
      return;
    frameUpdate();
    ScheduleTick(timer);
  });
}
