// ctest-labels: threads
// Frames installed on a viewer thread while the main thread draws, with the
// library's buffer rewritten in place and replaced at a size change: the
// view draws only whole frames of its own copy, and repainting only the
// rectangles it asks for leaves the screen equal to the newest frame.
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/RemoteView/vncview.h"

namespace {

class Host : public VNCViewHost {
 public:
  CGSize boundsSize() override { return bounds; }
  void setNeedsDisplay() override { ++redraws; }
  void display() override {}
  uint32_t pressedMouseButtons() override { return 0; }
  uint32_t modifierFlags() override { return 0; }
  std::atomic<int> redraws{0};
  CGSize bounds{640, 480};
};

TEST(FrameViewThreads, InstallWhileDrawing) {
  Host host;
  VNCView view(&host, nullptr);
  view.initRender();
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    for (int round = 0; round < 200; ++round) {
      // The library's buffer: a new one at each size change, rewritten in
      // place between frames, freed after.
      int w = round % 50 < 25 ? 64 : 96, h = round % 50 < 25 ? 48 : 72;
      std::vector<uint8_t> library(static_cast<size_t>(w) * h * 3);
      for (int fill = 0; fill < 3; ++fill) {
        std::fill(library.begin(), library.end(), static_cast<uint8_t>(round * 3 + fill));
        view.updateVNCFrameWithBuffer(library.data(), static_cast<int>(library.size()), w, h);
      }
    }
    done = true;
  });
  int draws = 0;
  while (!done || draws == 0) {
    view.drawRect([&](const uint32_t* pixels, int w, int h, CGRect, bool) {
      // One frame's pixels all alike: never a mix of two frames.
      size_t n = static_cast<size_t>(w) * h;
      for (size_t i = 1; i < n; ++i)
        ASSERT_EQ(pixels[0], pixels[i]);
      ++draws;
    });
    if (draws > 100000)
      break;
  }
  viewer.join();
  EXPECT_GT(draws, 0);
  EXPECT_EQ(600, host.redraws.load());
}

// The main thread repaints only what takeNeedsDisplayRect answers, as the
// widget does, while the viewer thread changes small parts of the frame:
// no change is lost between the two threads.
TEST(FrameViewThreads, PartialRepaintsKeepTheScreenCurrent) {
  constexpr int w = 64, h = 48;
  Host host;
  host.bounds = {w, h};  // drawn 1:1 at the origin
  VNCView view(&host, nullptr);
  view.initRender();
  std::vector<uint8_t> library(static_cast<size_t>(w) * h * 3, 0);
  view.updateVNCFrameWithBuffer(library.data(), static_cast<int>(library.size()), w, h);
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    std::mt19937 random(11);
    for (int frame = 0; frame < 3000; ++frame) {
      int x = static_cast<int>(random() % w), y = static_cast<int>(random() % h);
      int rw = 1 + static_cast<int>(random() % 4), rh = 1 + static_cast<int>(random() % 4);
      for (int yy = y; yy < std::min(h, y + rh); ++yy)
        for (int xx = x; xx < std::min(w, x + rw); ++xx)
          library[(static_cast<size_t>(yy) * w + xx) * 3 + frame % 3] += 1;
      view.updateVNCFrameWithBuffer(library.data(), static_cast<int>(library.size()), w, h);
    }
    done = true;
  });
  std::vector<uint32_t> screen(static_cast<size_t>(w) * h, 0);
  auto paint = [&] {
    CGRect r = view.takeNeedsDisplayRect();
    if (r.width <= 0 || r.height <= 0)
      return;
    view.drawRect([&](const uint32_t* pixels, int, int, CGRect, bool) {
      // View y counts up from the bottom, frame rows down from the top.
      for (int vy = static_cast<int>(r.y); vy < static_cast<int>(r.y + r.height); ++vy)
        for (int x = static_cast<int>(r.x); x < static_cast<int>(r.x + r.width); ++x) {
          size_t i = static_cast<size_t>(h - 1 - vy) * w + x;
          screen[i] = pixels[i];
        }
    });
  };
  for (int i = 0; i < 1000000 && !done; ++i)
    paint();
  viewer.join();
  paint();  // the redraw the last frame asked for
  for (size_t i = 0; i < screen.size(); ++i) {
    const uint8_t* p = &library[i * 3];
    uint32_t want = 0xFF000000u | (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    ASSERT_EQ(want, screen[i]) << "pixel " << i % w << "," << i / w;
  }
}

}  // namespace
