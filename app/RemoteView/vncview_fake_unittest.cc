// The frame view's logic against the fake client library: draw rectangles,
// pointer mapping and buttons, wheel, keysyms, modifiers, Ctrl-Alt-Del.
#include <string>

#include <gtest/gtest.h>

#include "app/RemoteView/keymap.h"
#include "app/RemoteView/vncview.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "rkcore/project/ios/rkcore/rkcore/rkcoreobject.h"

namespace {

using namespace keymap;

class FakeHost : public VNCViewHost {
 public:
  CGSize boundsSize() override { return bounds; }
  void setNeedsDisplay() override { ++redraws; }
  void display() override { ++displays; }
  uint32_t pressedMouseButtons() override { return buttons; }
  uint32_t modifierFlags() override { return modifiers; }
  CGSize bounds{1000, 800};
  uint32_t buttons = 0;
  uint32_t modifiers = 0;
  int redraws = 0;
  int displays = 0;
};

class FrameView : public ::testing::Test {
 protected:
  void SetUp() override {
    core_ = std::make_unique<RKCoreObject>(std::weak_ptr<RKCoreDelegate>());
    view_ = std::make_unique<VNCView>(&host_, core_.get());
    view_->setRkvClientID(7);
    view_->initRender();
    fakecore::ClearCalls();
  }
  void Frame(int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 0x55);
    ASSERT_TRUE(view_->updateVNCFrameWithBuffer(rgb.data(), static_cast<int>(rgb.size()), w, h));
  }
  std::vector<std::string> Sent() {
    auto calls = fakecore::Calls();
    fakecore::ClearCalls();
    return calls;
  }
  FakeHost host_;
  std::unique_ptr<RKCoreObject> core_;
  std::unique_ptr<VNCView> view_;
};

TEST_F(FrameView, DrawRectangles) {
  CGRect none = view_->getFrameDrawRect();
  EXPECT_EQ(0, none.width);
  int draws = 0;
  view_->drawRect([&](const uint32_t*, int, int, CGRect, bool) { ++draws; });
  EXPECT_EQ(0, draws);  // nothing before the first frame
  struct {
    int w, h;
    bool fit;
    CGRect want;
    bool smooth;
  } cases[] = {
      {800, 600, true, {100, 100, 800, 600}, false},
      {1920, 1080, true, {0, 118.75, 1000, 562.5}, true},
      {1920, 1080, false, {0, 0, 1920, 1080}, false},
      {800, 600, false, {100, 100, 800, 600}, false},
      {1200, 600, false, {0, 100, 1200, 600}, false},
  };
  for (const auto& c : cases) {
    Frame(c.w, c.h);
    view_->setIsFitSize(c.fit);
    CGRect r = view_->getFrameDrawRect();
    EXPECT_DOUBLE_EQ(c.want.x, r.x) << c.w << " " << c.fit;
    EXPECT_DOUBLE_EQ(c.want.y, r.y) << c.w << " " << c.fit;
    EXPECT_DOUBLE_EQ(c.want.width, r.width) << c.w << " " << c.fit;
    EXPECT_DOUBLE_EQ(c.want.height, r.height) << c.w << " " << c.fit;
    bool smooth = !c.smooth;
    view_->drawRect([&](const uint32_t* pixels, int w, int h, CGRect, bool s) {
      smooth = s;
      EXPECT_EQ(c.w, w);
      EXPECT_EQ(c.h, h);
      EXPECT_EQ(0xFF555555u, pixels[w * h - 1]);
    });
    EXPECT_EQ(c.smooth, smooth) << c.w << " " << c.fit;
  }
  // A buffer smaller than its frame size is refused.
  std::vector<uint8_t> small(10);
  EXPECT_FALSE(view_->updateVNCFrameWithBuffer(small.data(), 10, 4, 4));
  view_->cleanup();
  EXPECT_EQ(1, host_.displays);
  view_->drawRect([&](const uint32_t*, int, int, CGRect, bool) { ++draws; });
  EXPECT_EQ(0, draws);
}

void ExpectRect(CGRect want, CGRect got, const std::string& what) {
  EXPECT_DOUBLE_EQ(want.x, got.x) << what;
  EXPECT_DOUBLE_EQ(want.y, got.y) << what;
  EXPECT_DOUBLE_EQ(want.width, got.width) << what;
  EXPECT_DOUBLE_EQ(want.height, got.height) << what;
}

// Only what frames changed is asked to be redrawn, in view coordinates
// (origin bottom-left) with a point of margin; the whole view after the
// first frame, a size change or a fit-size switch; nothing for a frame
// equal to the last.
TEST_F(FrameView, RedrawOnlyWhatChanged) {
  const int w = 800, h = 600;  // drawn 1:1 at (100, 100) in 1000 x 800
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 0x55);
  auto send = [&] {
    ASSERT_TRUE(view_->updateVNCFrameWithBuffer(rgb.data(), static_cast<int>(rgb.size()), w, h));
  };
  auto pixel = [&](int x, int y) { return &rgb[(static_cast<size_t>(y) * w + x) * 3]; };
  ExpectRect({0, 0, 1000, 800}, view_->takeNeedsDisplayRect(), "initRender");
  send();
  EXPECT_EQ(1, host_.redraws);
  ExpectRect({0, 0, 1000, 800}, view_->takeNeedsDisplayRect(), "first frame");
  ExpectRect({0, 0, 0, 0}, view_->takeNeedsDisplayRect(), "taken");

  send();  // the same bytes again
  EXPECT_EQ(1, host_.redraws);
  ExpectRect({0, 0, 0, 0}, view_->takeNeedsDisplayRect(), "identical frame");

  pixel(w - 1, h - 1)[2] ^= 1;  // last row, last column
  send();
  EXPECT_EQ(2, host_.redraws);
  // Frame x 799 is view x 899..900; frame row 599 is view y 100..101.
  ExpectRect({898, 99, 3, 3}, view_->takeNeedsDisplayRect(), "last pixel");

  // Two frames before the main thread takes them: one rectangle over both.
  pixel(0, 0)[0] ^= 1;
  send();
  pixel(10, 20)[1] ^= 1;
  send();
  EXPECT_EQ(4, host_.redraws);
  ExpectRect({99, 678, 13, 23}, view_->takeNeedsDisplayRect(), "two changes merged");
  ExpectRect({0, 0, 0, 0}, view_->takeNeedsDisplayRect(), "merged rectangle taken");

  view_->setIsFitSize(false);  // same place here, but the whole view is asked for
  EXPECT_EQ(5, host_.redraws);
  ExpectRect({0, 0, 1000, 800}, view_->takeNeedsDisplayRect(), "fit-size switch");

  // A new frame size: the whole view, then changes tracked at the new size.
  std::vector<uint8_t> small(static_cast<size_t>(400) * 300 * 3, 0x55);
  ASSERT_TRUE(view_->updateVNCFrameWithBuffer(small.data(), static_cast<int>(small.size()), 400, 300));
  ExpectRect({0, 0, 1000, 800}, view_->takeNeedsDisplayRect(), "new size");
  small.back() ^= 1;
  ASSERT_TRUE(view_->updateVNCFrameWithBuffer(small.data(), static_cast<int>(small.size()), 400, 300));
  // Drawn at (300, 250): frame x 399 is view x 699, row 299 is view y 250.
  ExpectRect({698, 249, 3, 3}, view_->takeNeedsDisplayRect(), "last pixel after resize");

  // Scaled down (smoothing): two points of margin around the scaled pixel.
  std::vector<uint8_t> big(static_cast<size_t>(2000) * 1600 * 3, 0x55);
  view_->setIsFitSize(true);
  ASSERT_TRUE(view_->updateVNCFrameWithBuffer(big.data(), static_cast<int>(big.size()), 2000, 1600));
  view_->takeNeedsDisplayRect();
  big[(static_cast<size_t>(1600) * 2000 - 1) * 3] ^= 1;  // last pixel, drawn at half size
  ASSERT_TRUE(view_->updateVNCFrameWithBuffer(big.data(), static_cast<int>(big.size()), 2000, 1600));
  ExpectRect({997, 0, 3, 3}, view_->takeNeedsDisplayRect(), "scaled last pixel");

  view_->cleanup();
  ExpectRect({0, 0, 0, 0}, view_->takeNeedsDisplayRect(), "after cleanup");
}

// After partial updates the drawn pixels are those of a whole conversion
// of the library's current buffer.
TEST_F(FrameView, PartialUpdatesDrawTheCurrentFrame) {
  const int w = 64, h = 48;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<uint8_t>(i);
  for (int round = 0; round < 20; ++round) {
    for (int y = round; y < h; y += 7)
      for (int x = round * 3 % w; x < w; x += 5)
        rgb[(static_cast<size_t>(y) * w + x) * 3 + round % 3] += 17;
    ASSERT_TRUE(view_->updateVNCFrameWithBuffer(rgb.data(), static_cast<int>(rgb.size()), w, h));
    VNCView whole(&host_, nullptr);
    whole.initRender();
    ASSERT_TRUE(whole.updateVNCFrameWithBuffer(rgb.data(), static_cast<int>(rgb.size()), w, h));
    std::vector<uint32_t> want;
    whole.drawRect([&](const uint32_t* p, int, int, CGRect, bool) { want.assign(p, p + w * h); });
    view_->drawRect([&](const uint32_t* p, int, int, CGRect, bool) {
      for (int i = 0; i < w * h; ++i)
        ASSERT_EQ(want[i], p[i]) << "round " << round << " pixel " << i;
    });
  }
}

// Points left, right, below and above the drawn frame clamp to its edges;
// view y grows upwards, frame rows downwards.
TEST_F(FrameView, PointerMapping) {
  Frame(800, 600);  // drawn at (100, 100), 800 x 600
  struct {
    double px, py, x, y;
  } cases[] = {
      {50, 400, 0, 300},     // left of it
      {950, 400, 800, 300},  // right of it
      {500, 50, 400, 600},   // below it
      {500, 750, 400, 0},    // above it
      {100, 700, 0, 0},      // its top-left corner
      {500, 400, 400, 300},
  };
  for (const auto& c : cases) {
    double x, y;
    ASSERT_TRUE(view_->getFrameMousePoint(c.px, c.py, &x, &y));
    EXPECT_DOUBLE_EQ(c.x, x) << c.px << "," << c.py;
    EXPECT_DOUBLE_EQ(c.y, y) << c.px << "," << c.py;
  }
}

// Each pointer event carries the whole current button state; the wheel
// adds its button for one event only.
TEST_F(FrameView, ButtonsAndWheel) {
  view_->sendPointerEvent(500, 400);
  EXPECT_TRUE(Sent().empty()) << "no frame yet, no position";
  Frame(800, 600);
  struct {
    uint32_t pressed;
    const char* sent;
  } buttons[] = {
      {1, "rkvSendPointerEvent(7,400,300,1)"},  {0, "rkvSendPointerEvent(7,400,300,0)"},
      {2, "rkvSendPointerEvent(7,400,300,4)"},  {4, "rkvSendPointerEvent(7,400,300,2)"},
      {5, "rkvSendPointerEvent(7,400,300,3)"},  {8, "rkvSendPointerEvent(7,400,300,8)"},
      {16, "rkvSendPointerEvent(7,400,300,16)"}, {0, "rkvSendPointerEvent(7,400,300,0)"},
  };
  for (const auto& b : buttons) {
    host_.buttons = b.pressed;
    view_->sendPointerEvent(500, 400);
    EXPECT_EQ(std::vector<std::string>{b.sent}, Sent()) << b.pressed;
  }
  host_.buttons = 1;
  view_->sendPointerEvent(500, 400);
  Sent();
  view_->sendWheelEvent(500, 400, 1.0);
  view_->sendWheelEvent(500, 400, -1.0);
  view_->sendWheelEvent(500, 400, 0.0);
  view_->sendPointerEvent(500, 400);
  std::vector<std::string> want = {
      "rkvSendPointerEvent(7,400,300,9)", "rkvSendPointerEvent(7,400,300,17)",
      "rkvSendPointerEvent(7,400,300,1)", "rkvSendPointerEvent(7,400,300,1)"};
  EXPECT_EQ(want, Sent());
}

TEST(KeyMap, KeysymTable) {
  struct {
    uint16_t code;
    bool upper, shift;
    int32_t keysym;
  } cases[] = {
      {kVK_ANSI_A, false, false, 'a'}, {kVK_ANSI_A, true, false, 'A'},
      {kVK_ANSI_2, false, true, '@'},  {kVK_ANSI_1, true, false, '1'},
      {kVK_ANSI_Grave, false, true, '~'}, {kVK_ANSI_Backslash, false, true, '|'},
      {kVK_ANSI_Quote, false, true, '"'}, {kVK_Return, true, true, 0xFF0D},
      {kVK_Delete, false, false, 0xFF08}, {kVK_ForwardDelete, false, false, 0xFFFF},
      {kVK_Command, false, false, 0xFFEB}, {kVK_RightOption, false, false, 0xFFEA},
      {kVK_F1, false, false, 0xFFBE},  {kVK_F15, false, false, 0xFFCC},
      {kVK_F16, false, false, 0xFFCD}, {kVK_F19, false, false, 0xFFD0},
      {kVK_ANSI_Keypad9, false, false, 0xFFB9}, {kVK_ANSI_KeypadEquals, false, false, 0xFFBD},
      {kVK_ISO_Section, false, false, -1}, {kVK_Function, false, false, -1},
      {kVK_VolumeUp, false, false, -1}, {kVK_F20, false, false, -1},
      {kVK_Help, false, false, -1},    {127, false, false, -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.keysym, GetRFBKeyCodeWithKeyCode(c.code, c.upper, c.shift)) << c.code;
  struct {
    uint32_t x11;
    uint16_t code;
  } x11[] = {
      {38, kVK_ANSI_A}, {11, kVK_ANSI_2}, {50, kVK_Shift}, {62, kVK_RightShift},
      {37, kVK_Control}, {64, kVK_Option}, {133, kVK_Command}, {66, kVK_CapsLock},
      {36, kVK_Return}, {22, kVK_Delete}, {119, kVK_ForwardDelete}, {111, kVK_UpArrow},
      {67, kVK_F1}, {96, kVK_F12}, {90, kVK_ANSI_Keypad0}, {1, kVK_None}, {255, kVK_None},
  };
  for (const auto& k : x11)
    EXPECT_EQ(k.code, VirtualKeyOfX11KeyCode(k.x11)) << k.x11;
}

// Keys read the modifier state at handling time; a release sends what its
// press sent; modifiers go through their own path; Ctrl-Alt-Del is six
// events.
TEST_F(FrameView, KeysAndModifiers) {
  struct {
    uint32_t modifiers;
    uint16_t code;
    const char* press;
  } keys[] = {
      {NSEventModifierFlagShift, kVK_ANSI_2, "rkvSendKeyEvent(7,0x40,1)"},
      {NSEventModifierFlagCapsLock, kVK_ANSI_A, "rkvSendKeyEvent(7,0x41,1)"},
      {NSEventModifierFlagCapsLock, kVK_ANSI_1, "rkvSendKeyEvent(7,0x31,1)"},
      {NSEventModifierFlagCapsLock | NSEventModifierFlagShift, kVK_ANSI_A,
       "rkvSendKeyEvent(7,0x41,1)"},
      {0, kVK_ISO_Section, "rkvSendKeyEvent(7,0xffffffff,1)"},
  };
  for (const auto& k : keys) {
    host_.modifiers = k.modifiers;
    view_->keyDown(k.code);
    host_.modifiers = 0;  // the modifier let go before the key
    view_->keyUp(k.code);
    auto sent = Sent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(k.press, sent[0]);
    std::string release = k.press;
    release.replace(release.size() - 2, 1, "0");
    EXPECT_EQ(release, sent[1]);
  }
  view_->flagsChanged(kVK_Shift, NSEventModifierFlagShift);
  view_->flagsChanged(kVK_Shift, 0);
  view_->flagsChanged(kVK_CapsLock, NSEventModifierFlagCapsLock);
  view_->flagsChanged(kVK_CapsLock, 0);
  view_->flagsChanged(kVK_RightCommand, NSEventModifierFlagCommand);
  view_->flagsChanged(kVK_ANSI_A, NSEventModifierFlagShift);  // not a modifier
  std::vector<std::string> want = {"rkvSendKeyEvent(7,0xffe1,1)", "rkvSendKeyEvent(7,0xffe1,0)",
                                   "rkvSendKeyEvent(7,0xffe5,1)", "rkvSendKeyEvent(7,0xffe5,0)",
                                   "rkvSendKeyEvent(7,0xffec,1)"};
  EXPECT_EQ(want, Sent());
  view_->sendCADKey();
  want = {"rkvSendKeyEvent(7,0xffe3,1)", "rkvSendKeyEvent(7,0xffe9,1)",
          "rkvSendKeyEvent(7,0xffff,1)", "rkvSendKeyEvent(7,0xffff,0)",
          "rkvSendKeyEvent(7,0xffe9,0)", "rkvSendKeyEvent(7,0xffe3,0)"};
  EXPECT_EQ(want, Sent());
  EXPECT_TRUE(view_->performKeyEquivalent());
}

}  // namespace

namespace {

// Log lines are kept newest first and ask for a redraw on the next timer
// tick only.
TEST_F(FrameView, LogLines) {
  view_->updateVNCLog("one", false);
  view_->updateVNCLog("two", true);
  auto lines = view_->logLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("two", lines[0].log);
  EXPECT_TRUE(lines[0].error);
  int before = host_.redraws;
  view_->frameUpdate();
  view_->frameUpdate();
  EXPECT_EQ(before + 1, host_.redraws);
  EXPECT_FALSE(view_->showVNCLog());
  for (int i = 0; i < 1000; ++i)
    view_->updateVNCLog("line " + std::to_string(i), false);
  lines = view_->logLines();
  ASSERT_EQ(VNCView::kMaxLogLines, lines.size());
  EXPECT_EQ("line 999", lines[0].log);
}

// The redraw timer on a manual clock: each 100 ms tick redraws only when a
// log line asked for it; stopped, it ticks no more.
TEST_F(FrameView, UpdateTimer) {
  rkapp::MainQueue& q = rkapp::MainQueue::Get();
  q.Reset();
  q.SetMainThread();
  int64_t now = 0;
  q.SetClock([&now] { return now; });
  view_->startUpdateTimer();
  EXPECT_EQ(0.1, view_->updateTimerInterval());
  int before = host_.redraws;
  now = 100;
  q.RunPending();
  EXPECT_EQ(before, host_.redraws);
  view_->updateVNCLog("x", false);
  now = 150;
  q.RunPending();
  EXPECT_EQ(before, host_.redraws);
  now = 200;
  q.RunPending();
  EXPECT_EQ(before + 1, host_.redraws);
  view_->updateVNCLog("y", false);
  view_->stopUpdateTimer();
  now = 1000;
  q.RunPending();
  EXPECT_EQ(before + 1, host_.redraws);
  EXPECT_EQ(-1, q.NextDelay());
  q.Reset();
}

}  // namespace
