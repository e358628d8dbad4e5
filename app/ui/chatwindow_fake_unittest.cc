// The chat window's widgets on the offscreen platform: an incoming message
// opens the window, Return in the edit box sends and appends, a screenshot
// of the transcript is saved.
#include <QApplication>
#include <QKeyEvent>

#include <gtest/gtest.h>

#include "app/appmanager_testutil.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "app/sessionrecords.h"
#include "app/ui/chatwindow_qt.h"
#include "app/ui/qtmainqueue.h"
#include "app/ui/uitest_testutil.h"
#include "app/userdata.h"

namespace {

// Fixed rounds of Qt events and main-queue work, enough for the message to reach the manager and
// the window it opens.
void RunQt() {
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    rkapp::MainQueue::Get().RunPending();
  }
}

TEST(ChatWindowUi, ReceiveTypeReturnAndScreenshot) {
  OffscreenApp();
  rkapp::MainQueue::Get().Reset();
  InstallQtMainQueue();
  setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
  ScratchDefaults defaults;
  auto manager = AppManager::Create();
  QtChatWindowFactory factory(manager.get());
  // The manager keeps only this raw pointer; it is set back to null before the factory leaves
  // scope.
  manager->chatWindowFactory = &factory;
  fakecore::ClearCalls();

  // The body's escaped angle brackets must come out plain in the transcript, and the registry key
  // is the number before the @.
  fakecore::Registered().message(
      "<cli:message from=\"1234567@rokva.test/rk_m\" type=\"chat\" name=\"办公室\" "
      "xmlns:cli=\"jabber:client\"><cli:body>你好，文件在桌面上 &lt;report.pdf&gt;</cli:body>"
      "</cli:message>");
  RunQt();
  ASSERT_EQ(1u, manager->chatWindows.count("1234567"));
  ChatWindow* w = factory.windowOf(manager->chatWindows["1234567"].get());
  ASSERT_NE(nullptr, w);
  EXPECT_TRUE(w->window()->isVisible());
  EXPECT_EQ("办公室(1234567)", w->heading()->text().toStdString());

  // Return in an empty box is the box's own line break; with text it sends.
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(w->editBox(), &press);
  EXPECT_TRUE(fakecore::Calls().empty());
  w->editBox()->setPlainText("收到 & 谢谢");
  // With text in the box the same key sends once: the & is escaped in the outgoing stanza, the box
  // is emptied, and the transcript gains a line with the user name and the text on the next line.
  QApplication::sendEvent(w->editBox(), &press);
  RunQt();
  auto calls = fakecore::Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_NE(std::string::npos,
            calls[0].find("<message to=\"1234567@rokva.test/rk_m\" type=\"chat\""))
      << calls[0];
  EXPECT_NE(std::string::npos, calls[0].find("<body>收到 &amp; 谢谢</body>")) << calls[0];
  EXPECT_TRUE(w->editBox()->toPlainText().isEmpty());
  std::string transcript = w->transcript()->toPlainText().toStdString();
  EXPECT_NE(std::string::npos, transcript.find("你好，文件在桌面上 <report.pdf>")) << transcript;
  EXPECT_NE(std::string::npos, transcript.find(UserData::userName() + "        ")) << transcript;
  EXPECT_NE(std::string::npos, transcript.find("\n 收到 & 谢谢")) << transcript;
  // Text left in the box only so the screenshot shows it.
  w->editBox()->setPlainText("正在输入…");
  EXPECT_FALSE(SaveScreenshot(w->window(), "chat_window").empty());

  // Closing the window must remove its registry entry.
  w->window()->close();
  RunQt();
  EXPECT_TRUE(manager->chatWindows.empty());
  manager->chatWindowFactory = nullptr;
  rkapp::MainQueue::Get().Reset();
}

}  // namespace
