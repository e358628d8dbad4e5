// ctest-labels: remote threads
// The viewer against a scripted RFB server on loopback: what it sends, how it
// converts and paces frames, the type-224 message, clipboard, input and stop.

#include "rkcore/src/rkcore/jni/vnc/vncclient.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "talk/base/timeutils.h"
#include "testsupport/latch.h"

namespace {

using vnctest::ClientMessage;
using vnctest::ScriptedServer;
using vnctest::ViewerRecorder;

// --- Pure functions ---------------------------------------------------------

// The host text names the server, with 5900 when no port is given.
TEST(VNCClient, HostText) {
  struct Row {
    const char* text;
    const char* host;
    int port;
  } rows[] = {
      {"127.0.0.1:21950", "127.0.0.1", 21950},
      {"127.0.0.1", "127.0.0.1", 5900},
      {"localhost:5901", "localhost", 5901},
      {"host:12:34", "host", 12},  // the first colon splits
      {"host:", "host", 0},
      {"", "", 5900},
  };
  for (const Row& r : rows) {
    std::string host;
    int port = -1;
    VNCClient::ParseHostText(r.text, &host, &port);
    EXPECT_EQ(r.host, host) << r.text;
    EXPECT_EQ(r.port, port) << r.text;
  }
}

// Each quality has its pixel format and library levels; each encoding its
// string, tight for anything unknown.
TEST(VNCClient, QualityAndEncoding) {
  struct Row {
    int quality;
    int bpp, depth, rmax, gmax, bmax, rshift, gshift, bshift, qlevel, clevel;
  } rows[] = {
      {1, 16, 16, 63, 31, 31, 0, 6, 11, 9, 3},
      {2, 8, 8, 7, 7, 3, 0, 3, 6, 6, 6},
      {3, 8, 6, 3, 3, 3, 4, 2, 0, 6, 6},
      {0, 8, 8, 7, 7, 3, 0, 3, 6, 6, 6},
      {7, 8, 8, 7, 7, 3, 0, 3, 6, 6, 6},
  };
  for (const Row& r : rows) {
    rfbPixelFormat f;
    int q = 0, c = 0;
    VNCPixelFormat::QualityFormat(static_cast<JNI::eVNCQuality>(r.quality), &f,
                                  &q, &c);
    EXPECT_EQ(r.bpp, f.bitsPerPixel) << r.quality;
    EXPECT_EQ(r.depth, f.depth) << r.quality;
    EXPECT_EQ(1, f.trueColour) << r.quality;
    EXPECT_EQ(0, f.bigEndian) << r.quality;
    EXPECT_EQ(r.rmax, f.redMax) << r.quality;
    EXPECT_EQ(r.gmax, f.greenMax) << r.quality;
    EXPECT_EQ(r.bmax, f.blueMax) << r.quality;
    EXPECT_EQ(r.rshift, f.redShift) << r.quality;
    EXPECT_EQ(r.gshift, f.greenShift) << r.quality;
    EXPECT_EQ(r.bshift, f.blueShift) << r.quality;
    EXPECT_EQ(r.qlevel, q) << r.quality;
    EXPECT_EQ(r.clevel, c) << r.quality;
  }
  const char* names[] = {"tight", "hextile", "zrle", "zlib", "raw", "tight",
                         "tight"};
  int encodings[] = {0, 1, 2, 3, 4, 7, -1};
  for (int i = 0; i < 7; ++i)
    EXPECT_STREQ(names[i], VNCClient::EncodingsString(
                               static_cast<JNI::eVNCEncoding>(encodings[i])));
}

// Each component is ((value >> shift) & max) * 255 / max.
TEST(VNCClient, ConversionFormula) {
  struct Row {
    int quality;
    uint32_t value;
    uint8_t r, g, b;
  } rows[] = {
      {1, 0xFFFF, 255, 255, 255},
      {1, 0x003F, 255, 0, 0},
      {1, 0x07C0, 0, 255, 0},
      {1, 0xF800, 0, 0, 255},
      {1, 0x0021, 133, 0, 0},  // 33 * 255 / 63, truncated
      {2, 0x07, 255, 0, 0},
      {2, 0x38, 0, 255, 0},
      {2, 0xC0, 0, 0, 255},
      {2, 0x49, 36, 36, 85},  // 1, 1, 1
      {3, 0x30, 255, 0, 0},
      {3, 0x0C, 0, 255, 0},
      {3, 0x03, 0, 0, 255},
      {3, 0x15, 85, 85, 85},  // 1, 1, 1
      {3, 0xC0, 0, 0, 0},     // bits above the depth are ignored
  };
  for (const Row& row : rows) {
    rfbPixelFormat f;
    int q, c;
    VNCPixelFormat::QualityFormat(static_cast<JNI::eVNCQuality>(row.quality),
                                  &f, &q, &c);
    // A 3x2 frame; only the middle pixel of the second row is converted.
    uint8_t fb[3 * 2 * 4] = {};
    int bytes = f.bitsPerPixel / 8;
    memcpy(fb + (3 + 1) * bytes, &row.value, size_t(bytes));
    uint8_t rgb[3 * 2 * 3];
    memset(rgb, 0xAA, sizeof(rgb));
    VNCPixelFormat::ConvertRect(fb, 3, f, _xRect(1, 1, 2, 2), rgb);
    EXPECT_EQ(row.r, rgb[4 * 3 + 0]) << row.quality << " " << row.value;
    EXPECT_EQ(row.g, rgb[4 * 3 + 1]) << row.quality << " " << row.value;
    EXPECT_EQ(row.b, rgb[4 * 3 + 2]) << row.quality << " " << row.value;
    EXPECT_EQ(0xAA, rgb[0]) << "outside the rectangle";
    EXPECT_EQ(0xAA, rgb[5 * 3]) << "outside the rectangle";
  }
}

// Union, emptiness and the switch-desktop bytes.
TEST(VNCClient, RectAndSwitchDesktopBytes) {
  _xRect r;
  EXPECT_TRUE(r.isEmpty());
  r += _xRect(10, 20, 30, 40);
  EXPECT_EQ(10, r.left);
  EXPECT_EQ(20, r.top);
  EXPECT_EQ(30, r.right);
  EXPECT_EQ(40, r.bottom);
  r += _xRect(5, 25, 12, 50);
  EXPECT_EQ(5, r.left);
  EXPECT_EQ(20, r.top);
  EXPECT_EQ(30, r.right);
  EXPECT_EQ(50, r.bottom);
  EXPECT_TRUE(_xRect(3, 3, 3, 9).isEmpty());
  _xRect sized;
  sized.setWidth(100);
  sized.setHeight(50);
  EXPECT_EQ(99, sized.right);
  EXPECT_TRUE(sized.isEmpty());

  uint8_t sw[6];
  VNCClient::SwitchDesktopMessage(sw);
  const uint8_t want[6] = {10, 0, 0, 1, 0, 1};
  EXPECT_EQ(0, memcmp(want, sw, 6));
}

// --- Against the scripted server --------------------------------------------

// A rectangle's header at (0, 0).
std::string Rect(int w, int h, uint32_t encoding) {
  return vnctest::U16(0) + vnctest::U16(0) + vnctest::U16(unsigned(w)) +
         vnctest::U16(unsigned(h)) + vnctest::U32(encoding);
}

// The server's list of the messages it takes, every message allowed, the
// update request included.
std::string MessageList() {
  return Rect(64, 0, rfbEncodingSupportedMessages) + std::string(64, '\xff');
}

// A FramebufferUpdate of these rectangles.
std::string Update(const std::vector<std::string>& rects) {
  std::string update = std::string("\x00\x00", 2) + vnctest::U16(unsigned(rects.size()));
  for (const std::string& one : rects)
    update += one;
  return update;
}

// Whether the manager keeps log line i.
bool LogLineKept(int i) {
  char none[1];
  int length = 0;
  return g_vncClientManager.GetVNCLog(i, none, length) != -1;
}

// The index the next log line gets. Lines are numbered from the process's
// first, and the newest kMaxKeptLines are kept: steps of half that cannot
// pass over them.
int NextLogLine() {
  const int step = int(VNCClientManager::kMaxKeptLines / 2);
  int i = 0;
  while (!LogLineKept(i) && i < (1 << 24))
    i += step;
  while (LogLineKept(i))
    ++i;
  return i;
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override { g_vncClientManager.InitManager(); }
  void TearDown() override {
    // The test's own reference goes first: held, it would keep its viewer
    // past the clearing below.
    held_.reset();
    if (id_ != 0) {
      ScopedVNCClient v(&g_vncClientManager, id_);
      if (v.get() != nullptr)
        v->StopVNCClient(true);
    }
    server_.CloseClient();
    EXPECT_TRUE(g_vncClientManager.ClearClients()) << "a viewer is left";
    g_vncClientManager.UninitManager();
  }

  // Starts a viewer against the server on the port whose handshake gives up
  // after the given seconds of silence: its id, or 0.
  static int StartViewer(int port, unsigned handshake_timeout, int encoding,
                         int quality) {
    int id = g_vncClientManager.QueryVNCClient();
    ScopedVNCClient v(&g_vncClientManager, id);
    if (v.get() == nullptr)
      return 0;
    v->SetReadTimeout(handshake_timeout);
    std::string host = "127.0.0.1:" + std::to_string(port);
    return v->InitVNCClient(host.c_str(), "",
                            static_cast<JNI::eVNCEncoding>(encoding),
                            static_cast<JNI::eVNCQuality>(quality)) == 0
               ? id
               : 0;
  }

  // Starts a viewer against the scripted server and runs the handshake until
  // the viewer's first update request. A handshake time-out of 0 keeps the
  // viewer's own.
  bool Connect(int quality, int encoding = 4, int width = 16, int height = 8,
               unsigned handshake_timeout = 0) {
    std::string host = "127.0.0.1:" + std::to_string(server_.port());
    if (handshake_timeout == 0) {
      id_ = g_vncClientManager.NewVNCClient(
          host.c_str(), "", static_cast<JNI::eVNCEncoding>(encoding),
          static_cast<JNI::eVNCQuality>(quality));
    } else {
      id_ = StartViewer(server_.port(), handshake_timeout, encoding, quality);
    }
    if (id_ <= 0 || !server_.Accept(width, height))
      return false;
    ClientMessage m;
    std::vector<ClientMessage> before;
    if (!server_.ReadUntil(3, &m, &before))
      return false;
    first_messages_ = before;
    first_messages_.push_back(m);
    return rec_.WaitForState(id_, JNI::E_VNC_STATE_CONNECTED);
  }

  // The next messages are a quality change's: format, encodings and a full
  // update request.
  bool QualityChangeFollows() {
    ClientMessage m;
    std::vector<int> types;
    for (int i = 0; i < 3 && server_.Read(&m); ++i)
      types.push_back(m.type);
    return types == std::vector<int>({0, 2, 3}) && m.bytes[1] == 0;
  }

  VNCClient* viewer() {
    held_.reset(new ScopedVNCClient(&g_vncClientManager, id_));
    return held_->get();
  }

  ViewerRecorder rec_;
  ScriptedServer server_;
  int id_ = 0;
  std::vector<ClientMessage> first_messages_;
  std::unique_ptr<ScopedVNCClient> held_;
  // A test's fake clock lives here, not in the test body: the manager's
  // thread reads the clock until TearDown stops it.
  std::optional<talk_base::ScopedFakeClock> clock_;
};

// The viewer reports 2, 3, 6, sends its format and encodings, and delivers
// frames whose pixels follow the conversion, in every quality.
TEST_F(ViewerTest, ConnectsAndConvertsEveryQuality) {
  struct Row {
    int quality;
    int bpp;
    int encoding;
    const char* encodings_first;  // first encoding announced
  } rows[] = {{1, 16, 4, "raw"}, {2, 8, 1, "hextile"}, {3, 8, 0, "tight"}};
  int32_t wire[] = {rfbEncodingRaw, rfbEncodingHextile, rfbEncodingTight};
  for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.quality);
    ASSERT_TRUE(Connect(r.quality, r.encoding));
    EXPECT_EQ(std::vector<int>({2, 3, 6}), rec_.states(id_));
    ASSERT_GE(first_messages_.size(), 3u);
    EXPECT_EQ(0, first_messages_[0].type);
    EXPECT_EQ(r.bpp, server_.bpp);
    EXPECT_EQ(2, first_messages_[1].type);
    const std::string& enc = first_messages_[1].bytes;
    int32_t first = int32_t((uint8_t(enc[4]) << 24) | (uint8_t(enc[5]) << 16) |
                            (uint8_t(enc[6]) << 8) | uint8_t(enc[7]));
    EXPECT_EQ(wire[i], first) << r.encodings_first;
    EXPECT_EQ(16, viewer()->GetVNCFrameWidth());
    EXPECT_EQ(8, viewer()->GetScreenHeight());

    // Every pure colour in a raw rectangle comes out exactly.
    const unsigned colours[8] = {0x000000, 0x0000FF, 0x00FF00, 0x00FFFF,
                                 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
    auto colour = [&](int x, int y) { return colours[(x + y) % 8]; };
    ASSERT_TRUE(server_.Send(server_.RawUpdate(
        {{0, 0, 16, 8}}, [&](int x, int y) { return server_.Pure(colour(x, y)); })));
    EXPECT_TRUE(rec_.WaitForFrame([&](const std::vector<uint8_t>& rgb, int w,
                                      int h) {
      if (w != 16 || h != 8)
        return false;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          unsigned c = colour(x, y);
          const uint8_t* p = &rgb[size_t(y * w + x) * 3];
          if (p[0] != ((c >> 16) & 0xFF) || p[1] != ((c >> 8) & 0xFF) ||
              p[2] != (c & 0xFF))
            return false;
        }
      return true;
    }));
    EXPECT_EQ(0, rec_.bad_frames_);
    viewer()->StopVNCClient(true);
    held_.reset();
    server_.CloseClient();
    id_ = 0;
  }
}

// At most one frame per millisecond tick: a rectangle decoded in the tick of
// the last delivery waits for the next tick and is then delivered together
// with the ones that followed it.
TEST_F(ViewerTest, DirtyRectanglePacing) {
  talk_base::ScopedFakeClock& clock = clock_.emplace();
  ASSERT_TRUE(Connect(2));
  const uint32_t white = server_.Pure(0xFFFFFF);
  struct Row {
    std::vector<std::vector<int>> rects;  // one update
    bool advance_before;                  // a tick passes before the update
    int frames_at_once;                   // delivered before the tick passes
  } rows[] = {
      // The connection's tick is the last delivery tick: nothing yet.
      {{{0, 0, 2, 2}}, false, 0},
      // A new tick: delivered at once, rectangle by rectangle only once per
      // tick (the second rectangle waits).
      {{{4, 0, 2, 2}, {8, 0, 2, 2}}, true, 1},
      // Same tick again: waits.
      {{{12, 0, 2, 2}}, false, 0},
  };
  int frames = rec_.frames();
  for (const Row& r : rows) {
    if (r.advance_before)
      clock.AdvanceTime(1);
    ASSERT_TRUE(server_.Send(server_.RawUpdate(r.rects, [&](int, int) {
      return white;
    })));
    ClientMessage m;
    ASSERT_TRUE(server_.ReadUntil(3, &m));  // the update was handled
    EXPECT_EQ(frames + r.frames_at_once, rec_.frames());
    frames = rec_.frames();
    // Once the tick moves on, what waited is delivered, with every waiting
    // rectangle converted.
    clock.AdvanceTime(1);
    ASSERT_TRUE(rec_.WaitUntil([&] { return rec_.frames_ == frames + 1; }));
    frames = rec_.frames();
    int w, h;
    std::vector<uint8_t> rgb = rec_.last_frame(&w, &h);
    for (const std::vector<int>& rect : r.rects)
      EXPECT_EQ(255, rgb[size_t(rect[1] * w + rect[0]) * 3]);
  }
}

// A rectangle reaching past the frame never converts outside it.
TEST_F(ViewerTest, EdgeRectanglesStayInsideTheFrame) {
  ASSERT_TRUE(Connect(2, 4, 16, 8));
  const uint32_t red = server_.Pure(0xFF0000);
  ASSERT_TRUE(server_.Send(server_.RawUpdate(
      {{15, 0, 1, 8}, {0, 7, 16, 1}}, [&](int, int) { return red; })));
  EXPECT_TRUE(rec_.WaitForFrame([&](const std::vector<uint8_t>& rgb, int w,
                                    int h) {
    return rgb[size_t(15) * 3] == 255 &&
           rgb[size_t((h - 1) * w + w - 1) * 3] == 255 &&
           rgb[size_t((h - 1) * w) * 3] == 255;
  }));
  EXPECT_EQ(0, rec_.bad_frames_);
}

// A quality change goes out after the next update: pixel format, encodings
// and a full (non-incremental) update request, with no request of the
// library's in between; the frame buffer is reallocated (event 5).
TEST_F(ViewerTest, QualitySwitchSequence) {
  ASSERT_TRUE(Connect(2));
  const uint32_t black = server_.Pure(0);
  int size_events = rec_.count(JNI::E_VNC_EVENT_FRAME_SIZE);

  // The same quality: nothing but the usual incremental request.
  EXPECT_TRUE(viewer()->SetRFBQuality(JNI::E_VNC_QUALITY_MIDDLE));
  ASSERT_TRUE(server_.Send(
      server_.RawUpdate({{0, 0, 1, 1}}, [&](int, int) { return black; })));
  ClientMessage m;
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(3, m.type);
  EXPECT_EQ(1, m.bytes[1]) << "incremental";
  EXPECT_TRUE(server_.Quiet(100));

  EXPECT_TRUE(viewer()->SetRFBQuality(JNI::E_VNC_QUALITY_HIGH));
  ASSERT_TRUE(server_.Send(
      server_.RawUpdate({{0, 0, 1, 1}}, [&](int, int) { return black; })));
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(0, m.type);
  EXPECT_EQ(16, server_.bpp);
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(2, m.type);
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(3, m.type);
  EXPECT_EQ(0, m.bytes[1]) << "full request";
  EXPECT_EQ(std::string("\x00\x00\x00\x00\x00\x10\x00\x08", 8),
            m.bytes.substr(2));
  EXPECT_TRUE(server_.Quiet(100));
  EXPECT_TRUE(rec_.WaitUntil([&] {
    int n = 0;
    for (const vnctest::Event& e : rec_.events_)
      n += e.event == JNI::E_VNC_EVENT_FRAME_SIZE;
    return n == size_events + 1;
  }));

  // An update without rectangles holds the library's request back too: the
  // change follows it with no request outstanding.
  EXPECT_TRUE(viewer()->SetRFBQuality(JNI::E_VNC_QUALITY_LOW));
  ASSERT_TRUE(server_.Send(std::string("\x00\x00\x00\x00", 4)));
  EXPECT_TRUE(QualityChangeFollows());
  EXPECT_TRUE(server_.Quiet(100));
  EXPECT_EQ(8, server_.bpp);
  EXPECT_EQ(3, server_.red_max);
}

// One update request after each update, from the viewer: after a new frame
// size the whole new frame (and no incremental request beside it), else the
// usual incremental request, also when the server's list of the messages it
// takes allows the library's own. A
// quality change goes out right after the update that follows it: format,
// encodings and a full request, which also asks for the whole frame of a new
// size in that update; no request goes out before the format.
TEST_F(ViewerTest, UpdateRequestsAfterNewSizesAndTheServersMessageList) {
  ASSERT_TRUE(Connect(2));
  const std::string size_20x10 = Rect(20, 10, rfbEncodingNewFBSize);
  const std::string size_12x6 = Rect(12, 6, rfbEncodingNewFBSize);
  const std::string full_20x10("\x03\x00\x00\x00\x00\x00\x00\x14\x00\x0a", 10);
  const std::string next_20x10("\x03\x01\x00\x00\x00\x00\x00\x14\x00\x0a", 10);
  const std::string full_12x6("\x03\x00\x00\x00\x00\x00\x00\x0c\x00\x06", 10);
  const std::string next_12x6("\x03\x01\x00\x00\x00\x00\x00\x0c\x00\x06", 10);
  const std::string format(1, '\x00');     // SetPixelFormat
  const std::string encodings(1, '\x02');  // SetEncodings
  // One pixel in the 8-bit format the viewer has before a change.
  const std::string pixel = Rect(1, 1, rfbEncodingRaw) + std::string(1, '\0');
  struct Row {
    const char* name;
    int quality;  // set before the update; 0 none
    std::vector<std::string> rects;
    // The messages that follow, whole; a lone type byte stands for any
    // message of that type.
    std::vector<std::string> messages;
  } rows[] = {
      {"new size", 0, {size_20x10}, {full_20x10}},
      {"message list", 0, {MessageList()}, {next_20x10}},
      {"message list, then a new size",
       0,
       {MessageList(), size_12x6},
       {full_12x6}},
      {"message list, then pixels", 0, {MessageList(), pixel}, {next_12x6}},
      {"a quality change and a new size",
       JNI::E_VNC_QUALITY_LOW,
       {size_20x10},
       {format, encodings, full_20x10}},
      {"a quality change and a new size with pixels after it",
       JNI::E_VNC_QUALITY_MIDDLE,
       {size_12x6, pixel},
       {format, encodings, full_12x6}},
      {"a quality change and the message list",
       JNI::E_VNC_QUALITY_LOW,
       {MessageList()},
       {format, encodings, full_12x6}},
      {"a quality change, the message list and a new size",
       JNI::E_VNC_QUALITY_HIGH,
       {MessageList(), size_20x10},
       {format, encodings, full_20x10}},
      // The whole new frame is the one request after a new size: a quality
      // change on the next update then finds none outstanding.
      {"a new size", 0, {size_12x6}, {full_12x6}},
      {"a quality change on the update after a new size",
       JNI::E_VNC_QUALITY_LOW,
       {},
       {format, encodings, full_12x6}},
      {"and back", JNI::E_VNC_QUALITY_HIGH, {}, {format, encodings, full_12x6}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (r.quality != 0) {
      EXPECT_TRUE(viewer()->SetRFBQuality(
          static_cast<JNI::eVNCQuality>(r.quality)));
    }
    ASSERT_TRUE(server_.Send(Update(r.rects)));
    for (const std::string& want : r.messages) {
      ClientMessage m;
      ASSERT_TRUE(server_.Read(&m));
      // Past a difference the rows that follow would only repeat it.
      if (want.size() == 1)
        ASSERT_EQ(uint8_t(want[0]), m.type);
      else
        ASSERT_EQ(want, m.bytes);
    }
    EXPECT_TRUE(server_.Quiet(200)) << "one request each";
  }
  EXPECT_EQ(16, server_.bpp);
}

// Switch desktop: the six bytes after the next update.
TEST_F(ViewerTest, SwitchDesktopOnTheWire) {
  ASSERT_TRUE(Connect(2));
  viewer()->SwitchDesktop();
  ASSERT_TRUE(server_.Send(server_.RawUpdate({{0, 0, 1, 1}}, [](int, int) {
    return 0u;
  })));
  ClientMessage m;
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(std::string("\x0a\x00\x00\x01\x00\x01", 6), m.bytes);
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(3, m.type);
  EXPECT_EQ(1, m.bytes[1]);
  EXPECT_TRUE(server_.Quiet(100));
}

// Server message 224: read whole (any length, also zero), the next message
// handled at once, a text above the cap skipped without losing the stream.
TEST_F(ViewerTest, ServerMessage224) {
  ASSERT_TRUE(Connect(2));
  struct Row {
    uint32_t length;
  } rows[] = {{0}, {5}, {VNCClient::kMaxRKMsgLength},
              {VNCClient::kMaxRKMsgLength + 1}, {3 * 1024 * 1024 + 7}};
  int x = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.length);
    int frames = rec_.frames();
    const uint32_t white = server_.Pure(0xFFFFFF);
    // The 224 message and an update in one write: the update must not wait
    // for more data from the server.
    std::string m = std::string(1, char(224)) + std::string(3, '\0') +
                    vnctest::U32(r.length) + std::string(r.length, 'x') +
                    server_.RawUpdate({{x, 1, 1, 1}},
                                      [&](int, int) { return white; });
    ASSERT_TRUE(server_.Send(m));
    ClientMessage req;
    ASSERT_TRUE(server_.ReadUntil(3, &req));
    EXPECT_TRUE(rec_.WaitUntil([&] { return rec_.frames_ > frames; }));
    ++x;
  }
  EXPECT_EQ(JNI::E_VNC_STATE_CONNECTED, viewer()->GetViewerState());
}

// The same server clipboard text twice raises event 4 once; a new text again.
TEST_F(ViewerTest, ClipboardDedupe) {
  ASSERT_TRUE(Connect(2));
  auto cut = [](const std::string& text) {
    return std::string("\x03\x00\x00\x00", 4) + vnctest::U32(uint32_t(text.size())) +
           text;
  };
  struct Row {
    std::string text;
    int events_after;
  } rows[] = {{"abc", 1}, {"abc", 1}, {"", 1}, {"abd", 2}, {std::string("ab\0c", 4), 3}};
  for (const Row& r : rows) {
    // A bell after the text marks that the text was handled.
    ASSERT_TRUE(server_.Send(cut(r.text) + std::string(1, '\x02')));
    ASSERT_TRUE(server_.Send(server_.RawUpdate({{0, 0, 1, 1}}, [](int, int) {
      return 0u;
    })));
    ClientMessage m;
    ASSERT_TRUE(server_.ReadUntil(3, &m));
    EXPECT_EQ(r.events_after, rec_.count(JNI::E_VNC_EVENT_CLIPBOARD)) << r.text;
  }
  char buffer[16];
  int length = sizeof(buffer);
  EXPECT_EQ(2, viewer()->GetCutText(buffer, length));
  EXPECT_STREQ("ab", buffer);
  length = 2;
  EXPECT_EQ(-1, viewer()->GetCutText(buffer, length));
}

// Input reaches the server byte for byte; before the connection is up the
// calls answer "not connected".
TEST_F(ViewerTest, Input) {
  VNCClient* idle = nullptr;
  int idle_id = g_vncClientManager.QueryVNCClient();
  ASSERT_TRUE(g_vncClientManager.FindVNCClient(idle_id, &idle));
  EXPECT_EQ(-1, idle->SendVNCPointerEvent(1, 2, 1));
  EXPECT_EQ(-101, idle->SendVNCKeyEvent(0x61, true));
  EXPECT_EQ(-101, idle->SendClipboardText("x", 1));
  EXPECT_EQ(-1, idle->ShowRemoteCursor(1));
  EXPECT_EQ(-1, idle->GetVNCFrameWidth());
  EXPECT_EQ(-1, idle->GetScreenWidth());
  idle->Release();

  ASSERT_TRUE(Connect(2));
  VNCClient* v = viewer();
  EXPECT_EQ(0, v->SendVNCPointerEvent(300, 2, 5));
  EXPECT_EQ(0, v->SendVNCKeyEvent(0xFF0D, true));
  EXPECT_EQ(0, v->SendVNCKeyEvent(0x61, false));
  EXPECT_EQ(-1, v->SendVNCKeyEvent(0xFFFFFFFFu, true));
  EXPECT_EQ(0, v->SendClipboardText("hello", 5));
  ClientMessage m;
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(std::string("\x05\x05\x01\x2c\x00\x02", 6), m.bytes);
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(std::string("\x04\x01\x00\x00\x00\x00\xff\x0d", 8), m.bytes);
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(std::string("\x04\x00\x00\x00\x00\x00\x00\x61", 8), m.bytes);
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(std::string("\x06\x00\x00\x00\x00\x00\x00\x05hello", 13), m.bytes);

  // The remote cursor switch re-sends format and encodings.
  EXPECT_EQ(0, v->ShowRemoteCursor(1));
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(0, m.type);
  ASSERT_TRUE(server_.Read(&m));
  EXPECT_EQ(2, m.type);
  std::string with_cursor = first_messages_[1].bytes;
  EXPECT_LT(m.bytes.size(), with_cursor.size()) << "cursor encodings dropped";
}

// Stopping: without a thread the deletion is asked at once; a running viewer
// ends with state 7 and deletes itself; a waiting stop reports nothing more.
TEST_F(ViewerTest, StopSemantics) {
  // Idle viewer.
  int idle = g_vncClientManager.QueryVNCClient();
  {
    ScopedVNCClient v(&g_vncClientManager, idle);
    ASSERT_NE(nullptr, v.get());
    v->StopVNCClient(false);
  }
  EXPECT_TRUE(rec_.WaitUntil([&] {
    VNCClient* found = nullptr;
    bool there = g_vncClientManager.FindVNCClient(idle, &found);
    if (there)
      found->Release();
    return !there;
  }));

  // Running viewer, stop without waiting: state 7 (0, 0), then deleted.
  ASSERT_TRUE(Connect(2));
  viewer()->StopVNCClient(false);
  held_.reset();
  EXPECT_TRUE(rec_.WaitForState(id_, JNI::E_VNC_STATE_ENDED));
  for (const vnctest::Event& e : rec_.events())
    if (e.id == id_ && e.event == 0 && e.msg == JNI::E_VNC_STATE_ENDED) {
      EXPECT_EQ(0, e.first);
      EXPECT_EQ(0, e.second);
    }
  EXPECT_TRUE(rec_.WaitUntil([&] {
    return g_vncClientManager.ClientCount() == 0;
  }));
  server_.CloseClient();

  // Waiting stop: no state 7, deleted all the same.
  int first = id_;
  ASSERT_TRUE(Connect(2));
  ASSERT_NE(first, id_);
  viewer()->StopVNCClient(true);
  held_.reset();
  EXPECT_TRUE(rec_.WaitUntil([&] {
    return g_vncClientManager.ClientCount() == 0;
  }));
  std::vector<int> states = rec_.states(id_);
  EXPECT_EQ(std::vector<int>({2, 3, 6}), states);

  // The server going away ends the viewer the same way as a stop.
  ASSERT_TRUE(Connect(2));
  server_.CloseClient();
  EXPECT_TRUE(rec_.WaitForState(id_, JNI::E_VNC_STATE_ENDED));
  EXPECT_TRUE(rec_.WaitUntil([&] {
    return g_vncClientManager.ClientCount() == 0;
  }));
  id_ = 0;
}

// The library's callbacks belong to the viewer thread: the password request
// made from the test's thread fails the test.
TEST_F(ViewerTest, ViewerThreadWorkFromAnotherThreadFailsTheTest) {
  int idle = g_vncClientManager.QueryVNCClient();
  ScopedVNCClient v(&g_vncClientManager, idle);
  ASSERT_NE(nullptr, v.get());
  char* password = nullptr;
  EXPECT_NONFATAL_FAILURE(password = v->GetPassword(nullptr),
                          "ASSERT FAILED: OnViewerThread()");
  free(password);
  v->StopVNCClient(false);
}

// A connection refused ends the viewer with state 7 (-1, 0).
TEST_F(ViewerTest, ConnectionRefused) {
  int port = server_.port();
  ScriptedServer* gone = new ScriptedServer();
  int closed_port = gone->port();
  delete gone;
  ASSERT_NE(port, closed_port);
  std::string host = "127.0.0.1:" + std::to_string(closed_port);
  id_ = g_vncClientManager.NewVNCClient(host.c_str(), "");
  ASSERT_GT(id_, 0);
  EXPECT_TRUE(rec_.WaitForState(id_, JNI::E_VNC_STATE_ENDED));
  bool seen = false;
  for (const vnctest::Event& e : rec_.events())
    if (e.id == id_ && e.event == 0 && e.msg == JNI::E_VNC_STATE_ENDED) {
      EXPECT_EQ(-1, e.first);
      EXPECT_EQ(0, e.second);
      seen = true;
    }
  EXPECT_TRUE(seen);
  EXPECT_EQ(std::vector<int>({2, 3, 7}), rec_.states(id_));
  id_ = 0;
}

// --- A hostile server --------------------------------------------------------

// A server that closes while the viewer writes (input from the
// application's thread, update requests on the viewer thread): the viewer
// ends, the process lives on, with SIGPIPE at its default as in a host
// program that never thought of it.
TEST_F(ViewerTest, ServerClosingWhileTheViewerWrites) {
  struct sigaction old_action;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &action, &old_action);
  ASSERT_TRUE(Connect(2));
  VNCClient* v = viewer();
  ASSERT_NE(nullptr, v);
  // Input without pause from before the close until the viewer has let its
  // connection go: writes meet the closed peer and its reset.
  std::atomic<bool> stop{false};
  std::thread input([v, &stop] {
    for (int i = 0; !stop; ++i)
      v->SendVNCPointerEvent(i % 16, 1, 0);
  });
  usleep(20000);
  server_.CloseClient();
  EXPECT_TRUE(rec_.WaitForState(id_, JNI::E_VNC_STATE_ENDED));
  stop = true;
  input.join();
  EXPECT_EQ(-1, v->SendVNCPointerEvent(1, 1, 0));
  held_.reset();
  sigaction(SIGPIPE, &old_action, nullptr);
  id_ = 0;
}

// Input from another thread while the viewer handles an update: the update
// request that follows the update goes out between whole messages, also
// when the update's last rectangle is the server's list of the messages it
// takes, which allows the library's own request again (a server on the same
// library sends the list, with the cursor's shape, after each SetEncodings).
// The clipboard text is larger than the connection's buffers hold, so its
// message is still on its way when the update arrives.
TEST_F(ViewerTest, UpdateRequestWaitsForTheInputMessageOnItsWay) {
  talk_base::ScopedFakeClock& clock = clock_.emplace();
  ASSERT_TRUE(Connect(2));
  VNCClient* v = viewer();
  ASSERT_NE(nullptr, v);
  // A 2x2 X cursor: colours, shape and mask.
  const std::string cursor =
      Rect(2, 2, rfbEncodingXCursor) + std::string(6, '\0') + "\xc0\xc0\xc0\xc0";
  const std::string pixels =
      Rect(16, 8, rfbEncodingRaw) + std::string(16 * 8, '\0');
  struct Row {
    const char* name;
    std::vector<std::string> rects;
  } rows[] = {
      {"pixels", {pixels}},
      {"the message list", {MessageList()}},
      {"a cursor, then the message list", {cursor, MessageList()}},
      {"the message list, then a cursor", {MessageList(), cursor}},
  };
  std::string text(16u << 20, '\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = char('a' + i % 26);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new millisecond: the update's frame goes out as it is decoded.
    clock.AdvanceTime(1);
    const int frames = rec_.frames();
    const int line = NextLogLine();
    std::atomic<int> result{1};
    std::thread clipboard([&] {
      result = v->SendClipboardText(text.data(), int(text.size()));
    });
    std::string header;
    bool header_read = server_.ReadBytes(8, &header);
    bool update_sent = header_read && server_.Send(Update(r.rects));
    // The update is being handled: its frame shows, or the library has
    // logged the list as it read it. Its request comes next.
    bool handled = update_sent && rec_.WaitUntil([&] {
      return rec_.frames_ > frames || LogLineKept(line);
    });
    std::string body;
    // Whatever happened above, the rest of the stream is read so that the
    // writer can finish.
    bool body_read = server_.ReadBytes(text.size(), &body);
    clipboard.join();
    ASSERT_TRUE(header_read);
    EXPECT_EQ(std::string("\x06\0\0\0\x01\0\0\0", 8), header);
    EXPECT_TRUE(update_sent);
    EXPECT_TRUE(handled);
    ASSERT_TRUE(body_read);
    EXPECT_EQ(0, result.load());
    // Where the text was cut, if it was (sizes are equal).
    size_t differs = text.size();
    if (body != text)
      for (differs = 0; body[differs] == text[differs]; ++differs) {
      }
    ASSERT_EQ(text.size(), differs) << "the text was cut at " << differs;
    ClientMessage m;
    ASSERT_TRUE(server_.Read(&m));
    EXPECT_EQ(3, m.type);
    EXPECT_EQ(1, m.bytes[1]) << "incremental";
    EXPECT_TRUE(server_.Quiet(200)) << "one request";
  }
}

// Bytes of the process in memory (VmRSS), or 0 when unknown.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmRSS:") == 0)
      return size_t(atol(line.c_str() + 6)) * 1024;
  return 0;
}

// Desktops too large by side or by area are refused before anything is
// allocated; the largest one allowed costs memory only as updates fill it.
TEST_F(ViewerTest, LargeDesktops) {
  struct Row {
    int width, height;
    bool accepted;
  } rows[] = {
      {16384, 16384, false},
      {16385, 1, false},
      {8192, 8193, false},
      {16384, 4097, false},
      {16384, 4096, true},
      {8192, 8192, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
    const size_t before = ResidentBytes();
    std::string host = "127.0.0.1:" + std::to_string(server_.port());
    id_ = g_vncClientManager.NewVNCClient(host.c_str(), "");
    ASSERT_GT(id_, 0);
    ASSERT_TRUE(server_.Accept(r.width, r.height));
    if (r.accepted) {
      ASSERT_TRUE(rec_.WaitForState(id_, JNI::E_VNC_STATE_CONNECTED));
      ClientMessage m;
      ASSERT_TRUE(server_.ReadUntil(3, &m));
      EXPECT_EQ(r.width, viewer()->GetVNCFrameWidth());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // 448 MB of buffers for 8192x8192, untouched: far below that in use.
      EXPECT_LT(ResidentBytes(), before + (64u << 20));
#endif
      held_.reset();
      ScopedVNCClient(&g_vncClientManager, id_).get()->StopVNCClient(true);
    } else {
      ASSERT_TRUE(rec_.WaitForState(id_, JNI::E_VNC_STATE_ENDED));
      EXPECT_EQ(std::vector<int>({2, 3, 7}), rec_.states(id_));
      EXPECT_LT(ResidentBytes(), before + (64u << 20));
    }
    server_.CloseClient();
    ASSERT_TRUE(rec_.WaitUntil([] { return g_vncClientManager.ClientCount() == 0; }));
  }
  id_ = 0;
}

// Stops the viewer (waiting) on another thread; whether that returned within
// the generous bound, which only a viewer stuck on the server exceeds.
bool StopReturns(int id) {
  auto done = std::make_shared<rktest::Latch>();
  std::thread stopper([id, done] {
    ScopedVNCClient v(&g_vncClientManager, id);
    if (v.get() != nullptr)
      v->StopVNCClient(true);
    done->CountDown();
  });
  bool returned = done->Wait(vnctest::kPatienceMs);
  // A stuck stop stays stuck; the test has failed and must not wait on it.
  stopper.detach();
  return returned;
}

// A server that goes silent in the middle of a message holds the viewer's
// read; a stop shuts the socket down and returns at once whatever the server
// does. The library's read time-out covers only the handshake, so only the
// stop can end the read.
TEST_F(ViewerTest, StopEndsAReadTheServerLeftHanging) {
  ASSERT_TRUE(Connect(2));
  held_.reset();
  // A FramebufferUpdate of one rectangle whose header never ends.
  ASSERT_TRUE(server_.Send(std::string("\x00\x00", 2) + vnctest::U16(1) +
                           std::string("\x00\x00\x00", 3)));
  usleep(100000);
  EXPECT_TRUE(StopReturns(id_));
  EXPECT_TRUE(rec_.WaitUntil([] { return g_vncClientManager.ClientCount() == 0; }));
  id_ = 0;
}

// A connected viewer whose server goes silent in the middle of a frame for
// longer than the handshake's read time-out (the tunnel's path down) keeps
// the connection: when the rest comes, the frame is shown and the viewer
// carries on, reporting no end. The time-out is cut to a second. The
// silence lasts until a second viewer with the same time-out, started after
// the silence began, has given up its handshake with a server that never
// speaks (a time-out as the library counts it, however slowly the machine
// runs it), and half a second more, so that the two counts cannot finish
// together.
TEST_F(ViewerTest, SilenceMidFrameLongerThanTheHandshakeTimeoutKeepsTheViewer) {
  const unsigned kHandshakeTimeout = 1;
  ASSERT_TRUE(Connect(2, 4, 16, 8, kHandshakeTimeout));
  const std::string update = server_.RawUpdate(
      {{0, 0, 16, 8}}, [&](int, int) { return server_.Pure(0xFF0000); });
  const size_t head = 10;
  ASSERT_TRUE(server_.Send(update.substr(0, head)));
  ScriptedServer silent;
  const int timer = StartViewer(silent.port(), kHandshakeTimeout, 4, 2);
  ASSERT_GT(timer, 0);
  ASSERT_TRUE(silent.AcceptOnly());
  ASSERT_TRUE(rec_.WaitForState(timer, JNI::E_VNC_STATE_ENDED));
  usleep(500000);
  EXPECT_EQ(std::vector<int>({2, 3, 6}), rec_.states(id_));
  ASSERT_TRUE(server_.Send(update.substr(head)));
  EXPECT_TRUE(rec_.WaitForFrame([](const std::vector<uint8_t>& rgb, int w, int h) {
    return w == 16 && h == 8 && rgb[0] == 0xFF && rgb[1] == 0 && rgb[2] == 0;
  }));
  EXPECT_EQ(std::vector<int>({2, 3, 6}), rec_.states(id_));
  // The manager deletes the viewer that gave up; only ours stays.
  EXPECT_TRUE(rec_.WaitUntil(
      [] { return g_vncClientManager.ClientCount() <= 1; }));
}

// A server that accepts and never speaks: the handshake ends after the
// library's read time-out, so a stop during it returns within that, not
// when the server lets go.
TEST_F(ViewerTest, StopDuringASilentHandshake) {
  std::string host = "127.0.0.1:" + std::to_string(server_.port());
  id_ = g_vncClientManager.NewVNCClient(host.c_str(), "");
  ASSERT_GT(id_, 0);
  ASSERT_TRUE(server_.AcceptOnly());
  ASSERT_TRUE(rec_.WaitForState(id_, JNI::E_VNC_STATE_CONNECTING));
  EXPECT_TRUE(StopReturns(id_));
  EXPECT_TRUE(rec_.WaitUntil([] { return g_vncClientManager.ClientCount() == 0; }));
  id_ = 0;
}

}  // namespace
