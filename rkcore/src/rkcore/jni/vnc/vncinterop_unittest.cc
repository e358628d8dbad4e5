// ctest-labels: remote realpeer slow
// The viewer against X-based VNC servers: Xvnc (its own X server) and x11vnc
// on Xvfb, each on a display it picks itself. A small X client of ours draws
// a known screen in pure colours and reads it back; in every encoding the
// viewer offers and every quality, the frames must equal that screen.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "rkcore/src/rkcore/export/rkcore.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "testsupport/privatex.h"
#include "testsupport/realpeer.h"

namespace {

using talk_base::PeerProcess;

// Draws the screen of display with our X client and reads back what the
// display holds. The X servers run with -noreset: the screen must survive
// the drawing client.
bool DrawScreen(int display, unsigned seed, std::vector<uint8_t>* rgb, int* w,
                int* h) {
  PeerProcess draw;
  std::string file = "@FOLDER@";  // the file "run" in its folder
  if (!draw.Start({"/bin/sh", "-c",
                   "DISPLAY=:" + std::to_string(display) + " exec \"$0\" " +
                       std::to_string(seed) + " \"$1\"",
                   rktest::BinaryDir() + "/service/vnc/rkxdraw", file}))
    return false;
  if (draw.Wait(vnctest::kPatienceMs) != 0) {
    ADD_FAILURE() << "rkxdraw: " << draw.Errors();
    return false;
  }
  std::ifstream in(draw.folder() + "/run", std::ios::binary);
  std::string head;
  std::getline(in, head);
  if (sscanf(head.c_str(), "%d %d", w, h) != 2)
    return false;
  rgb->resize(size_t(*w) * size_t(*h) * 3);
  in.read(reinterpret_cast<char*>(rgb->data()), std::streamsize(rgb->size()));
  return in.good();
}

// The display number an X server wrote on its standard output (-displayfd 1).
int DisplayOf(PeerProcess* server) {
  std::string line = server->ReadLine(vnctest::kPatienceMs);
  return line.empty() ? -1 : atoi(line.c_str());
}

std::string Rgb(const std::vector<uint8_t>& rgb, size_t pixel) {
  if (rgb.size() < (pixel + 1) * 3)
    return "-";
  char b[16];
  snprintf(b, sizeof(b), "%02x%02x%02x", rgb[pixel * 3], rgb[pixel * 3 + 1],
           rgb[pixel * 3 + 2]);
  return b;
}

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override { g_vncClientManager.InitManager(); }
  void TearDown() override {
    g_vncClientManager.ClearClients();
    g_vncClientManager.UninitManager();
  }

  // Every encoding and quality gives the drawn screen exactly.
  void CheckAllModes(int port, const std::vector<uint8_t>& screen, int w,
                     int h) {
    std::string host = "127.0.0.1:" + std::to_string(port);
    for (int quality = 1; quality <= 3; ++quality) {
      for (int encoding = 0; encoding <= 4; ++encoding) {
        SCOPED_TRACE("quality " + std::to_string(quality) + " encoding " +
                     std::to_string(encoding));
        {
          std::lock_guard<std::mutex> l(rec_.lock);
          rec_.frames_ = 0;
          rec_.frame_.clear();
        }
        int id = rkvConnect(host.c_str(), "", encoding, quality);
        ASSERT_GT(id, 0);
        bool same = rec_.WaitForFrame(
            [&](const std::vector<uint8_t>& rgb, int fw, int fh) {
              return fw == w && fh == h && rgb == screen;
            });
        if (!same) {
          int fw = 0, fh = 0;
          std::vector<uint8_t> got = rec_.last_frame(&fw, &fh);
          size_t differ = 0, first = 0;
          for (size_t i = 0; i < got.size() && i < screen.size(); ++i)
            if (got[i] != screen[i] && differ++ == 0)
              first = i;
          ADD_FAILURE() << "frame " << fw << "x" << fh << " (screen " << w
                        << "x" << h << "), " << differ
                        << " bytes differ, first at pixel " << first / 3
                        << ": " << int(got.empty() ? -1 : got[first])
                        << " for " << int(screen.empty() ? -1 : screen[first])
                        << "; pixels at (0,0), (100,100): " << Rgb(got, 0)
                        << " " << Rgb(got, size_t(100 * w + 100)) << " for "
                        << Rgb(screen, 0) << " "
                        << Rgb(screen, size_t(100 * w + 100));
        }
        EXPECT_EQ(0, rec_.bad_frames_);
        rkvDisconnect(id);
        ASSERT_TRUE(rec_.WaitForState(id, JNI::E_VNC_STATE_ENDED));
        ASSERT_TRUE(rec_.WaitUntil(
            [&] { return g_vncClientManager.ClientCount() == 0; }));
      }
    }
  }

  vnctest::ViewerRecorder rec_;
};

TEST_F(InteropTest, Xvnc) {
  RK_REQUIRE_PROGRAM("Xvnc");
  PeerProcess xvnc;
  int port = 0, display = -1;
  for (int attempt = 0; attempt < 3 && display < 0; ++attempt) {
    port = talk_base::FreeLoopbackPort();
    ASSERT_TRUE(xvnc.Start(rktest::PrivateX(
        {"Xvnc", "-displayfd", "1", "-geometry", "200x160", "-depth", "24", "-rfbport",
         std::to_string(port), "-localhost", "-interface", "127.0.0.1", "-SecurityTypes",
         "None", "-nolisten", "tcp", "-AlwaysShared", "-noreset"})));
    display = DisplayOf(&xvnc);
    if (display < 0 || !xvnc.WaitForPort(port)) {
      display = -1;
      xvnc.Stop();
    }
  }
  ASSERT_GE(display, 0) << xvnc.Errors();
  std::vector<uint8_t> screen;
  int w = 0, h = 0;
  ASSERT_TRUE(DrawScreen(display, 7, &screen, &w, &h));
  CheckAllModes(port, screen, w, h);
}

TEST_F(InteropTest, X11vncOnXvfb) {
  RK_REQUIRE_PROGRAM("Xvfb");
  RK_REQUIRE_PROGRAM("x11vnc");
  PeerProcess xvfb;
  ASSERT_TRUE(xvfb.Start(rktest::PrivateX({"Xvfb", "-displayfd", "1", "-screen", "0",
                                           "208x144x24", "-nolisten", "tcp", "-noreset"})));
  int display = DisplayOf(&xvfb);
  ASSERT_GE(display, 0) << xvfb.Errors();
  std::vector<uint8_t> screen;
  int w = 0, h = 0;
  ASSERT_TRUE(DrawScreen(display, 11, &screen, &w, &h));

  PeerProcess x11vnc;
  int port = 0;
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    port = talk_base::FreeLoopbackPort();
    ASSERT_TRUE(x11vnc.Start({"x11vnc", "-display",
                              ":" + std::to_string(display), "-rfbport",
                              std::to_string(port), "-localhost", "-nopw",
                              "-forever", "-shared", "-noxdamage", "-quiet"}));
    if (!x11vnc.WaitForPort(port)) {
      x11vnc.Stop();
      port = 0;
    }
  }
  ASSERT_NE(0, port) << x11vnc.Errors();
  CheckAllModes(port, screen, w, h);
}

}  // namespace
