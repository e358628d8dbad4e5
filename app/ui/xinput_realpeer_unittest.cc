// ctest-labels: realpeer
// The application over the stand-in client library on a private X server,
// driven with real input (xdotool): typing a number and Return opens the
// connect window, the code and Return start the session, and key presses
// in the remote-desktop window reach the library as RFB keysyms; what the
// window holds down when it loses the keyboard is let go on the far side.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "app/ui/process_testutil.h"
#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"
#include "testsupport/xwindow.h"

namespace {

// Bounds for a hung run only, each returning at its event: the application
// starting and signing in, and one input or exit reaching the stand-in
// library, under a sanitizer on a loaded machine. Sequential waits of a test
// that fail with EXPECT add up, so the one for an event stays well under the
// test's time.
const int kStartMs = 60000;
const int kEventMs = 30000;

// Runs one xdotool command on the display, bounded in time.
bool XDoTool(const std::string& display, const std::string& args) {
  return RunOnDisplay(display, "timeout 30 xdotool " + args);
}

// Gives the keyboard to the window of that name, once it shows and takes
// it (windows come and go meanwhile); at most 60 s, which only bounds a
// broken run. Fails with what xdotool said.
::testing::AssertionResult Focus(const std::string& display, const std::string& name) {
  std::string errors;
  if (rktest::FocusXWindow({{}, {"DISPLAY=" + display}}, name, 60000, &errors))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "no keyboard for " << name << ": " << errors;
}

// The settings of an account that signs in: a private configuration folder
// in the test's own folder; empty when it could not be made. more: further
// members of the stored object, each with its leading comma.
std::string SignedInConfig(const rktest::TempFolder& folder, const std::string& more = "") {
  if (folder.path().empty())
    return "";
  std::string config = folder.path();
  config.pop_back();
  chmod(config.c_str(), 0700);  // a runtime folder is the user's alone
  mkdir((config + "/rokva").c_str(), 0700);
  std::ofstream(config + "/rokva/defaults.json")
      << "{\"account\":\"100200300\",\"password\":\"pw\",\"drawSpeed\":\"middle\"" << more
      << "}";
  return config;
}

// The application over the stand-in library with that configuration on the
// display; it signs in by itself.
std::unique_ptr<Child> StartApp(const std::string& config, const std::string& display) {
  return std::make_unique<Child>(
      std::vector<std::string>{rktest::BinaryDir() + "/app/ui/rokva_fake"},
      std::vector<std::string>{"XDG_CONFIG_HOME=" + config, "XDG_RUNTIME_DIR=" + config,
                               "DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "RK_FAKECORE_PRINT=1",
                               "RK_FAKECORE_SIGNIN=1", "RK_FAKECORE_SESSION=1",
                               "RK_APP_XMPP_DOMAIN=rokva.test", "RK_APP_XMPP_SERVER=127.0.0.1:443"});
}

// Signed in: the number 555 and the code typed, Return each time, until the
// remote-desktop window has its frame size.
void ConnectTo555(Child& app, const std::string& d) {
  ASSERT_NE("", app.WaitForText("OnXmppStateCallback >> 3 0 0", kStartMs)) << app.Output();
  ASSERT_TRUE(Focus(d, "Rokva个人版－100200300"));
  ASSERT_TRUE(XDoTool(d, "type --delay 30 555"));
  ASSERT_TRUE(XDoTool(d, "key Return"));
  ASSERT_NE("", app.WaitForText("connect Number 555", kEventMs)) << app.Output();
  ASSERT_TRUE(Focus(d, "授权码验证－555"));
  ASSERT_TRUE(XDoTool(d, "type --delay 30 code"));
  ASSERT_TRUE(XDoTool(d, "key Return"));
  EXPECT_NE("", app.WaitForText("fakecore: QueryRemoteControl(555,code,0,0,2)", kEventMs))
      << app.Output();
  ASSERT_NE("", app.WaitForText("Get screen size : 800x600", kEventMs)) << app.Output();
}

// Signed in on a private X server, connected to 555: the remote-desktop
// window shows.
class XInput : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_PROGRAM("xdotool");
    RK_REQUIRE_PEER(!x_.display().empty(), "Xvfb did not start (scripts/install-deps.sh)");
    std::string config = SignedInConfig(folder_);
    ASSERT_NE("", config);
    d_ = x_.display();
    app_ = StartApp(config, d_);
    ConnectTo555(*app_, d_);
  }

  Xvfb x_;
  rktest::TempFolder folder_{"rkapp-xinput"};
  std::string d_;
  std::unique_ptr<Child> app_;
};

TEST_F(XInput, NumberCodeAndKeysReachTheLibrary) {
  {
    Child& app = *app_;
    const std::string& d = d_;
    ASSERT_TRUE(Focus(d, "555远程桌面"));
    ASSERT_TRUE(XDoTool(d, "key a"));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0x61,0)", kEventMs)) << app.Output();
    ASSERT_TRUE(XDoTool(d, "key Return"));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0xff0d,0)", kEventMs))
        << app.Output();
    // Shift held over a key: the shifted keysym, its release the same one.
    ASSERT_TRUE(XDoTool(d, "key shift+2"));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0xffe1,1)", kEventMs));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0x40,0)", kEventMs)) << app.Output();
    // A menu shortcut key combination still goes to the far side.
    ASSERT_TRUE(XDoTool(d, "key ctrl+q"));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0x71,0)", kEventMs)) << app.Output();
    EXPECT_EQ(0, app.Terminate(kEventMs)) << app.Output();
    EXPECT_NE("", app.WaitForText("fakecore: Logout()", kEventMs));
  }
}

// The history cleared with its row in the number box (the popup's last row,
// then "是" in the sheet) stays cleared: the next start of the application
// with the same settings has none (a Down key in the number box then finds
// no partner's row, only the separator, and connect gets no number).
TEST(XInputHistory, ClearedHistoryStaysClearedAfterARestart) {
  RK_REQUIRE_PROGRAM("xdotool");
  Xvfb x;
  RK_REQUIRE_PEER(!x.display().empty(), "Xvfb did not start (scripts/install-deps.sh)");
  const std::string d = x.display();
  rktest::TempFolder folder("rkapp-history");
  const std::string config =
      SignedInConfig(folder, ",\"IDHistroyList\":[{\"555\":\"办公室\"}]");
  ASSERT_NE("", config);
  const std::string mainWindow = "Rokva个人版－100200300";
  {
    std::unique_ptr<Child> app = StartApp(config, d);
    ASSERT_NE("", app->WaitForText("OnXmppStateCallback >> 3 0 0", kStartMs)) << app->Output();
    ASSERT_TRUE(Focus(d, mainWindow));
    ASSERT_TRUE(XDoTool(d, "key alt+Down"));  // the number box's list
    ASSERT_TRUE(XDoTool(d, "key End Return"));  // its last row: 清理历史纪录
    // The sheet's title alone has a blank after "Rokva".
    ASSERT_TRUE(Focus(d, "^Rokva 个人版$")) << app->Output();
    ASSERT_TRUE(XDoTool(d, "key Return"));  // "是", its default
    ASSERT_NE("", app->WaitForText("清除纪录", kEventMs)) << app->Output();
    EXPECT_EQ(0, app->Terminate(kEventMs)) << app->Output();
  }
  std::ifstream stored(config + "/rokva/defaults.json");
  std::string text((std::istreambuf_iterator<char>(stored)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, text.find("555")) << text;

  std::unique_ptr<Child> again = StartApp(config, d);
  ASSERT_NE("", again->WaitForText("OnXmppStateCallback >> 3 0 0", kStartMs)) << again->Output();
  ASSERT_TRUE(Focus(d, mainWindow));
  ASSERT_TRUE(XDoTool(d, "key Down Return"));
  std::string line = again->WaitForText("connect Number", kEventMs);
  ASSERT_NE("", line) << again->Output();
  EXPECT_EQ(std::string::npos, line.find("555")) << "the history came back: " << line;
  EXPECT_EQ(0, again->Terminate(kEventMs)) << again->Output();
}

// Waits until a line written after the output's first mark bytes matches;
// within timeout_ms.
bool LineAfter(const Child& app, size_t mark, const std::function<bool(const std::string&)>& match,
               int timeout_ms) {
  for (int waited = 0; waited <= timeout_ms; waited += 50) {
    std::string out = app.Output();
    std::istringstream lines(out.size() > mark ? out.substr(mark) : "");
    for (std::string line; std::getline(lines, line);)
      if (match(line))
        return true;
    usleep(50 * 1000);
  }
  return false;
}

bool OutputAfter(const Child& app, size_t mark, const std::string& text, int timeout_ms) {
  return LineAfter(
      app, mark, [&](const std::string& line) { return line.find(text) != std::string::npos; },
      timeout_ms);
}

// A pointer event of client 7 with this button mask.
bool PointerAfter(const Child& app, size_t mark, int mask, int timeout_ms = kEventMs) {
  std::string end = "," + std::to_string(mask) + ")";
  return LineAfter(
      app, mark,
      [&](const std::string& line) {
        return line.find("rkvSendPointerEvent(7,") != std::string::npos && line.size() > end.size() &&
               line.compare(line.size() - end.size(), end.size(), end) == 0;
      },
      timeout_ms);
}

// Puts the pointer over the remote-desktop window's picture and waits until
// the far side has its position. The view maps the pointer only once its
// first frame is in, so a move that went nowhere is made again (bounded).
bool PointerOverTheView(const Child& app, const std::string& d) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    size_t mark = app.Output().size();
    std::string at = std::to_string(300 + attempt % 2);
    if (!XDoTool(d, "search --name '555远程桌面' mousemove --window %1 " + at + " 300"))
      return false;
    if (PointerAfter(app, mark, 0, 1000))
      return true;
  }
  return false;
}

// A modifier and a mouse button held down in the remote-desktop window when
// another window takes the keyboard: the far side gets their releases then,
// the modifier let go over the other window changes nothing there, and back
// in the remote-desktop window every key reaches the far side again.
TEST_F(XInput, ModifierReleasedElsewhereLeavesNothingHeld) {
  Child& app = *app_;
  const std::string& d = d_;
  const std::string mainWindow = "Rokva个人版－100200300";
  const std::string remoteWindow = "555远程桌面";
  ASSERT_TRUE(Focus(d, remoteWindow));
  ASSERT_TRUE(PointerOverTheView(app, d)) << app.Output();

  size_t mark = app.Output().size();
  ASSERT_TRUE(XDoTool(d, "keydown super"));
  ASSERT_TRUE(OutputAfter(app, mark, "rkvSendKeyEvent(7,0xffeb,1)", kEventMs)) << app.Output();
  ASSERT_TRUE(XDoTool(d, "mousedown 1"));
  ASSERT_TRUE(PointerAfter(app, mark, 1)) << app.Output();

  // Another window takes the keyboard; Super is let go over it.
  mark = app.Output().size();
  ASSERT_TRUE(Focus(d, mainWindow));
  EXPECT_TRUE(OutputAfter(app, mark, "rkvSendKeyEvent(7,0xffeb,0)", kEventMs)) << app.Output();
  EXPECT_TRUE(PointerAfter(app, mark, 0)) << app.Output();
  ASSERT_TRUE(XDoTool(d, "keyup super"));
  ASSERT_TRUE(XDoTool(d, "mouseup 1"));

  // Back in the remote-desktop window, keys reach the far side.
  mark = app.Output().size();
  ASSERT_TRUE(Focus(d, remoteWindow));
  ASSERT_TRUE(XDoTool(d, "key b"));
  EXPECT_TRUE(OutputAfter(app, mark, "rkvSendKeyEvent(7,0x62,1)", kEventMs)) << app.Output();
  EXPECT_TRUE(OutputAfter(app, mark, "rkvSendKeyEvent(7,0x62,0)", kEventMs)) << app.Output();
  ASSERT_TRUE(XDoTool(d, "key Return"));
  EXPECT_TRUE(OutputAfter(app, mark, "rkvSendKeyEvent(7,0xff0d,1)", kEventMs)) << app.Output();
  ASSERT_TRUE(XDoTool(d, "key c"));
  EXPECT_TRUE(OutputAfter(app, mark, "rkvSendKeyEvent(7,0x63,0)", kEventMs)) << app.Output();
  // No modifier was pressed on the far side again.
  EXPECT_EQ(std::string::npos, app.Output().find("rkvSendKeyEvent(7,0xffeb,1)", mark));
  EXPECT_EQ(0, app.Terminate(kEventMs)) << app.Output();
}

}  // namespace
