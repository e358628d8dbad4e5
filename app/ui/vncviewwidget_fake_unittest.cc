// The frame widget on the offscreen platform: a changed part of a frame is
// repainted alone, and what reaches the window's backing store after such
// partial paints is the newest frame.
#include <QApplication>
#include <QPaintEvent>
#include <QScreen>

#include <vector>

#include <gtest/gtest.h>

#include "app/platform/mainqueue.h"
#include "app/ui/qtmainqueue.h"
#include "app/ui/uitest_testutil.h"
#include "app/ui/vncviewwidget.h"

namespace {

class PaintLog : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint)
      regions.push_back(static_cast<QPaintEvent*>(e)->region());
    return false;
  }
  std::vector<QRegion> regions;
};

class FrameWidget : public ::testing::Test {
 protected:
  static constexpr int kW = 100, kH = 50;  // drawn 1:1 at (50, 50) of 200 x 150

  void SetUp() override {
    OffscreenApp();
    rkapp::MainQueue::Get().Reset();
    InstallQtMainQueue();
    widget_ = std::make_unique<VNCViewWidget>(nullptr, nullptr);
    widget_->resize(200, 150);
    widget_->vncView()->initRender();
    widget_->show();
    RunQt();
    widget_->installEventFilter(&log_);
    rgb_.assign(static_cast<size_t>(kW) * kH * 3, 0x40);
  }
  void TearDown() override {
    widget_.reset();
    RunQt();
    rkapp::MainQueue::Get().Reset();
  }
  void RunQt() {
    for (int i = 0; i < 20; ++i) {
      QApplication::processEvents();
      rkapp::MainQueue::Get().RunPending();
    }
  }
  void Send() {
    ASSERT_TRUE(widget_->vncView()->updateVNCFrameWithBuffer(rgb_.data(),
                                                             static_cast<int>(rgb_.size()), kW, kH));
  }
  uint8_t* Pixel(int x, int y) { return &rgb_[(static_cast<size_t>(y) * kW + x) * 3]; }
  // What the window's backing store holds now.
  QImage Screen() {
    return widget_->screen()->grabWindow(widget_->winId()).toImage();
  }
  QColor Shown(const QImage& screen, int x, int y) { return screen.pixelColor(50 + x, 50 + y); }

  std::unique_ptr<VNCViewWidget> widget_;
  PaintLog log_;
  std::vector<uint8_t> rgb_;
};

TEST_F(FrameWidget, RepaintsOnlyTheChangedPart) {
  Send();
  RunQt();
  ASSERT_EQ(1u, log_.regions.size());
  EXPECT_EQ(QRect(0, 0, 200, 150), log_.regions[0].boundingRect());  // first frame: all

  // The last row's last pixel: view rows count from the top here.
  Pixel(kW - 1, kH - 1)[0] = 0xFF;
  Send();
  RunQt();
  ASSERT_EQ(2u, log_.regions.size());
  EXPECT_EQ(QRect(148, 98, 3, 3), log_.regions[1].boundingRect());

  // The same frame again paints nothing.
  Send();
  RunQt();
  EXPECT_EQ(2u, log_.regions.size());

  // Two frames before the main thread runs: one paint over both changes.
  Pixel(0, 0)[1] = 0xFF;
  Send();
  Pixel(20, 10)[2] = 0xFF;
  Send();
  RunQt();
  ASSERT_EQ(3u, log_.regions.size());
  EXPECT_EQ(QRect(49, 49, 23, 13), log_.regions[2].boundingRect());

  QImage screen = Screen();
  ASSERT_FALSE(screen.isNull());
  EXPECT_EQ(QColor(0xFF, 0x40, 0x40), Shown(screen, kW - 1, kH - 1));
  EXPECT_EQ(QColor(0x40, 0xFF, 0x40), Shown(screen, 0, 0));
  EXPECT_EQ(QColor(0x40, 0x40, 0xFF), Shown(screen, 20, 10));
  EXPECT_EQ(QColor(0x40, 0x40, 0x40), Shown(screen, 50, 25));
  EXPECT_EQ(QColor(33, 33, 33), screen.pixelColor(10, 10));  // the background
}

// Many partial frames, each painted alone: the backing store ends equal to
// the newest frame everywhere.
TEST_F(FrameWidget, PartialPaintsShowTheNewestFrame) {
  Send();
  RunQt();
  for (int round = 0; round < 30; ++round) {
    for (int y = round % 5; y < kH; y += 9)
      for (int x = round % 7; x < kW; x += 13)
        Pixel(x, y)[round % 3] = static_cast<uint8_t>(round * 8);
    Send();
    if (round % 4 == 0)
      RunQt();
  }
  RunQt();
  QImage screen = Screen();
  ASSERT_FALSE(screen.isNull());
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const uint8_t* p = Pixel(x, y);
      ASSERT_EQ(QColor(p[0], p[1], p[2]), Shown(screen, x, y)) << x << "," << y;
    }
}

}  // namespace
