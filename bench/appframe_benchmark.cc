// The application's frame path at 1920x1080, as the application runs it:
// the library's frame callback through the bridge, the manager's fan-out
// and the session window into the frame view's copy, then the main queue's
// redraw request and Qt's paint of the region it asked for, in the real
// remote-desktop window on the offscreen platform (sized so that the frame
// is drawn 1:1). Against a plain copy of the same 24-bit frame, alternated
// in one run. Between frames the library's buffer changes by one byte
// (a cursor blink), a quarter-frame rectangle (a window redrawn), or
// everywhere (a scrolled full-screen page). The counters give mean times
// per frame and their ratio.
#include <stdlib.h>
#include <string.h>

#include <QApplication>
#include <QEvent>
#include <QMainWindow>

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/RemoteView/remoteviews_testutil.h"
#include "app/appmanager.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/defaults.h"
#include "app/platform/mainqueue.h"
#include "app/ui/qtmainqueue.h"
#include "app/ui/remotewindows_qt.h"
#include "app/ui/uitest_testutil.h"
#include "app/ui/vncviewwidget.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

enum Change { kOneByte, kQuarter, kWhole };

// Counts the frame widget's paint events.
class PaintCounter : public QObject {
 public:
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint)
      ++paints;
    return false;
  }
  int paints = 0;
};

// Rewrites the library's buffer between frames as the remote screen would.
void ChangeFrame(std::vector<uint8_t>* library, Change change, int64_t n) {
  uint8_t* p = library->data();
  const size_t row = static_cast<size_t>(kWidth) * 3;
  switch (change) {
    case kOneByte:
      p[static_cast<size_t>(n * 7919) % library->size()] ^= 1;
      break;
    case kQuarter:
      // A 960x540 window in the middle redrawn with new content.
      for (int y = kHeight / 4; y < kHeight / 4 + kHeight / 2; ++y)
        memset(p + row * y + kWidth / 4 * 3, static_cast<int>(n & 0xFF), kWidth / 2 * 3);
      break;
    case kWhole:
      memset(p, static_cast<int>(n & 0xFF), library->size());
      break;
  }
}

void BM_FramePath_Paired(benchmark::State& state) {
  Change change = static_cast<Change>(state.range(0));
  char tmpl[] = "/tmp/rkapp-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  rkapp::Defaults::standardUserDefaults().UseFile(dir + "/defaults.json");
  rkapp::MainQueue::Get().Reset();
  InstallQtMainQueue();
  auto manager = AppManager::Create();
  RecordingMenu menu;
  QtWindowFactory factory(manager.get(), &menu, nullptr);
  auto window = factory.createRemoteControlWindow();
  window->setControledNumber(555);
  window->setClientID(7);
  window->showRemoteControlWindow();
  RemoteWindow* view = factory.remoteWindowOf(window.get());
  // Fit size, with room for the whole frame: drawn 1:1.
  view->window()->resize(kWidth + 40, kHeight + 60);
  for (int i = 0; i < 20; ++i)
    QApplication::processEvents();
  VNCViewWidget* widget = view->frameWidget();
  PaintCounter counter;
  widget->installEventFilter(&counter);

  std::vector<uint8_t> library(static_cast<size_t>(kWidth) * kHeight * 3, 0x5A);
  std::vector<uint8_t> copy(library.size());
  auto frame = fakecore::Registered().frame;
  // The first frame is converted and painted whole; not counted.
  frame(7, library.data(), static_cast<int>(library.size()), 0, 0, kWidth, kHeight);
  for (int i = 0; i < 20; ++i)
    QApplication::processEvents();
  CGRect drawn = widget->vncView()->getFrameDrawRect();
  if (drawn.width != kWidth || drawn.height != kHeight) {
    state.SkipWithError("the frame is not drawn 1:1");
    return;
  }
  double path_ns = 0;
  double plain_ns = 0;
  int64_t n = 0;
  int unpainted = 0;
  for (auto _ : state) {
    ChangeFrame(&library, change, ++n);
    int before = counter.paints;
    auto t0 = std::chrono::steady_clock::now();
    frame(7, library.data(), static_cast<int>(library.size()), 0, 0, kWidth, kHeight);
    // The redraw request, then the paint it asked for.
    for (int i = 0; i < 1000 && counter.paints == before; ++i)
      QApplication::processEvents();
    auto t1 = std::chrono::steady_clock::now();
    memcpy(copy.data(), library.data(), library.size());
    benchmark::DoNotOptimize(copy.data());
    auto t2 = std::chrono::steady_clock::now();
    if (counter.paints == before)
      ++unpainted;
    path_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    plain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  if (unpainted > 0)
    state.SkipWithError("a changed frame was not painted");
  double iterations = static_cast<double>(state.iterations());
  state.counters["path_us"] = path_ns / iterations / 1000;
  state.counters["plain_copy_us"] = plain_ns / iterations / 1000;
  state.counters["ratio"] = plain_ns > 0 ? path_ns / plain_ns : 0;
  widget->removeEventFilter(&counter);
  rkapp::MainQueue::Get().Reset();
  system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_FramePath_Paired)
    ->ArgName("change")  // 0 one byte, 1 a quarter of the frame, 2 all of it
    ->Arg(kOneByte)
    ->Arg(kQuarter)
    ->Arg(kWhole)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  PrivateRuntimeDir();
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
