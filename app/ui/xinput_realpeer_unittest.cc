// ctest-labels: realpeer
// The application over the stand-in client library on a private X server,
// driven with real input (xdotool): typing a number and Return opens the
// connect window, the code and Return start the session, and key presses
// in the remote-desktop window reach the library as RFB keysyms.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "app/ui/process_testutil.h"
#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

// Runs one xdotool command on the display, bounded in time.
bool XDoTool(const std::string& display, const std::string& args) {
  return RunOnDisplay(display, "timeout 10 xdotool " + args);
}

TEST(XInput, NumberCodeAndKeysReachTheLibrary) {
  RK_REQUIRE_PROGRAM("xdotool");
  Xvfb x;
  RK_REQUIRE_PEER(!x.display().empty(), "Xvfb did not start (scripts/install-deps.sh)");
  rktest::TempFolder folder("rkapp-xinput");
  ASSERT_NE("", folder.path());
  std::string config = folder.path();
  config.pop_back();
  chmod(config.c_str(), 0700);  // a runtime folder is the user's alone
  mkdir((config + "/rokva").c_str(), 0700);
  std::ofstream(config + "/rokva/defaults.json")
      << "{\"account\":\"100200300\",\"password\":\"pw\",\"drawSpeed\":\"middle\"}";
  {
    Child app({rktest::BinaryDir() + "/app/ui/rokva_fake"},
              {"XDG_CONFIG_HOME=" + config, "XDG_RUNTIME_DIR=" + config, "DISPLAY=" + x.display(),
               "QT_QPA_PLATFORM=xcb", "RK_FAKECORE_PRINT=1", "RK_FAKECORE_SIGNIN=1",
               "RK_FAKECORE_SESSION=1", "RK_APP_XMPP_DOMAIN=rokva.test",
               "RK_APP_XMPP_SERVER=127.0.0.1:443"});
    ASSERT_NE("", app.WaitForText("OnXmppStateCallback >> 3 0 0", 15000)) << app.Output();
    const std::string d = x.display();
    ASSERT_TRUE(XDoTool(d, "search --sync --name 'Rokva个人版－100200300' windowfocus --sync"));
    ASSERT_TRUE(XDoTool(d, "type --delay 30 555"));
    ASSERT_TRUE(XDoTool(d, "key Return"));
    ASSERT_NE("", app.WaitForText("connect Number 555", 10000)) << app.Output();
    ASSERT_TRUE(XDoTool(d, "search --sync --name '授权码验证－555' windowfocus --sync"));
    ASSERT_TRUE(XDoTool(d, "type --delay 30 code"));
    ASSERT_TRUE(XDoTool(d, "key Return"));
    EXPECT_NE("", app.WaitForText("fakecore: QueryRemoteControl(555,code,0,0,2)", 10000))
        << app.Output();
    ASSERT_NE("", app.WaitForText("Get screen size : 800x600", 10000)) << app.Output();
    ASSERT_TRUE(XDoTool(d, "search --sync --name '555远程桌面' windowfocus --sync"));
    ASSERT_TRUE(XDoTool(d, "key a"));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0x61,0)", 10000)) << app.Output();
    ASSERT_TRUE(XDoTool(d, "key Return"));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0xff0d,0)", 10000))
        << app.Output();
    // Shift held over a key: the shifted keysym, its release the same one.
    ASSERT_TRUE(XDoTool(d, "key shift+2"));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0xffe1,1)", 10000));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0x40,0)", 10000)) << app.Output();
    // A menu shortcut key combination still goes to the far side.
    ASSERT_TRUE(XDoTool(d, "key ctrl+q"));
    EXPECT_NE("", app.WaitForText("fakecore: rkvSendKeyEvent(7,0x71,0)", 10000)) << app.Output();
    EXPECT_EQ(0, app.Terminate(10000)) << app.Output();
    EXPECT_NE("", app.WaitForText("fakecore: Logout()", 5000));
  }
}

}  // namespace
