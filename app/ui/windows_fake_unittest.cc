// The windows on the offscreen platform against the fake client library:
// connect from the main window, the session's window drawing a test frame,
// menu check marks, the clear-history answer, settings pages, link-style
// controls; screenshots of each window are saved.
#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/appmanager_testutil.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "app/ui/appdelegate.h"
#include "app/ui/customcontrols.h"
#include "app/ui/qtmainqueue.h"
#include "app/ui/showpromptbutton.h"
#include "app/ui/uitest_testutil.h"
#include "app/userdata.h"

namespace {

void RunQt() {
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    rkapp::MainQueue::Get().RunPending();
  }
}

class Ui : public ::testing::Test {
 protected:
  void SetUp() override {
    OffscreenApp();
    rkapp::MainQueue::Get().Reset();
    InstallQtMainQueue();
    setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
    setenv("RK_APP_XMPP_SERVER", "127.0.0.1:443", 1);
    rkapp::Defaults::standardUserDefaults().setObject("account", "100200300");
    rkapp::Defaults::standardUserDefaults().setObject("password", "pw");
    UserData::addHistory("123456", "办公室");
    delegate_ = std::make_unique<AppDelegate>();
    delegate_->applicationDidFinishLaunching(
        [] { return std::make_unique<rkapp::FakeReachability>(rkapp::ReachableViaWWAN); });
    RunQt();
    fakecore::Registered().state(kRKXmppOpen, 0, 0);
    RunQt();
    fakecore::ClearCalls();
    fakecore::SetQueryResult(41);
  }
  void TearDown() override {
    RunQt();
    rkapp::MainQueue::Get().Reset();
  }
  void Press(const std::string& text, int mode) {
    delegate_->mainView()->serverNumber->setEditText(QString::fromStdString(text));
    delegate_->mainView()->servers->button(mode)->setChecked(true);
    delegate_->beginConnect();
    RunQt();
  }
  ConnectWindow* ConnectView(const std::string& type) {
    auto it = delegate_->appManager()->connectWindowDic.find(type);
    if (it == delegate_->appManager()->connectWindowDic.end())
      return nullptr;
    return static_cast<ConnectWindow*>(it->second->view());
  }

  ScratchDefaults defaults_;
  std::unique_ptr<AppDelegate> delegate_;
};

// Opening, re-targeting and the other mode's window beside it; then a
// session: the code starts it, the frame size shows the remote-desktop
// window, which draws the frame it gets.
TEST_F(Ui, ConnectAndDrawATestFrame) {
  EXPECT_FALSE(SaveScreenshot(delegate_->window(), "main_window_signed_in").empty());
  Press("123456", 0);
  ConnectWindow* remote = ConnectView("NeedAuthCode");
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ("授权码验证－123456", remote->window()->windowTitle().toStdString());
  EXPECT_TRUE(remote->window()->isVisible());
  Press("办公室(123456)", 0);
  EXPECT_EQ(remote, ConnectView("NeedAuthCode"));
  EXPECT_EQ("授权码验证－办公室(123456)", remote->window()->windowTitle().toStdString());
  EXPECT_EQ("123456", delegate_->appManager()->connectWindowDic["NeedAuthCode"]->serverAddress());
  Press("777", 1);
  ASSERT_NE(nullptr, ConnectView("FileManager"));
  EXPECT_NE(remote, ConnectView("FileManager"));
  EXPECT_EQ("文件管理－777", ConnectView("FileManager")->window()->windowTitle().toStdString());

  remote->serverPasswordTextField()->setText("code");
  remote->connectButton()->click();
  RunQt();
  EXPECT_EQ(std::vector<std::string>{"QueryRemoteControl(123456,code,0,0,3)"}, fakecore::Calls());
  EXPECT_FALSE(remote->closeEnabled());
  auto cb = fakecore::Registered();
  int zero = 0, w = 800, h = 600;
  cb.vncEvent(41, 0, 4, &zero, &zero);
  RunQt();
  EXPECT_EQ("正在认证", remote->connectStateTextField()->text().toStdString());
  EXPECT_FALSE(SaveScreenshot(remote->window(), "connect_window").empty());
  cb.vncEvent(41, 5, 0, &w, &h);
  RunQt();
  EXPECT_FALSE(remote->window()->isVisible());
  auto session = delegate_->appManager()->remoteWindows["123456"];
  ASSERT_NE(nullptr, session);
  RemoteWindow* view = delegate_->windowFactory()->remoteWindowOf(session.get());
  ASSERT_NE(nullptr, view);
  EXPECT_TRUE(view->window()->isVisible());
  EXPECT_EQ(session, delegate_->currentRemoteController());

  // Quarters: red, green / blue, white.
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      bool right = x >= w / 2, low = y >= h / 2;
      p[0] = (!right && !low) || (right && low) ? 255 : 0;
      p[1] = right ? 255 : 0;
      p[2] = low ? 255 : 0;
    }
  cb.frame(41, rgb.data(), static_cast<int>(rgb.size()), 0, 0, w, h);
  // The library rewrites its buffer at once: the view drew its own copy.
  std::fill(rgb.begin(), rgb.end(), 0);
  RunQt();
  QImage shot = view->frameWidget()->grab().toImage();
  CGRect r = view->frameWidget()->vncView()->getFrameDrawRect();
  ASSERT_GT(r.width, 0);
  int top = static_cast<int>(view->frameWidget()->height() - r.y - r.height);
  QColor topLeft = shot.pixelColor(static_cast<int>(r.x) + 10, top + 10);
  QColor lowRight = shot.pixelColor(static_cast<int>(r.x + r.width) - 10,
                                    static_cast<int>(top + r.height) - 10);
  EXPECT_EQ(QColor(255, 0, 0), topLeft);
  EXPECT_EQ(QColor(255, 255, 255), lowRight);
  EXPECT_FALSE(SaveScreenshot(view->window(), "remote_desktop_window").empty());

  // Menu commands reach the session; their choice is stored and checked.
  fakecore::ClearCalls();
  delegate_->speedAction(1)->trigger();
  EXPECT_EQ(std::vector<std::string>{"rkvSetQuality(41,1)"}, fakecore::Calls());
  EXPECT_EQ("high", rkapp::Defaults::standardUserDefaults().stringForKey("drawSpeed"));
  for (int q = 0; q < 4; ++q)
    EXPECT_EQ(q == 1, delegate_->speedAction(q)->isChecked()) << q;
  delegate_->originalSizeButton()->trigger();
  EXPECT_EQ("NO", rkapp::Defaults::standardUserDefaults().stringForKey("IsFixSize"));
  EXPECT_FALSE(delegate_->automateFitSizeButton()->isChecked());
  EXPECT_FALSE(view->frameWidget()->vncView()->isFitSize());
  fakecore::ClearCalls();
  delegate_->sendCtrlAltDelButtonPressed();
  EXPECT_EQ(6u, fakecore::Calls().size());

  // Quit ends the session and signs out.
  fakecore::ClearCalls();
  delegate_->applicationWillTerminate();
  std::vector<std::string> quit = {"TerminateRemoteControl(41,0)", "Logout()"};
  EXPECT_EQ(quit, fakecore::Calls());
}

TEST_F(Ui, ClearHistoryAndWaitingWindow) {
  EXPECT_EQ(3, delegate_->mainView()->serverNumber->count());
  delegate_->mainView()->serverNumber->setEditText("kept");
  delegate_->alertEnded(0);
  EXPECT_EQ(3, delegate_->mainView()->serverNumber->count());
  delegate_->alertEnded(1);
  // Removed, then stored again as an empty list by the refill.
  EXPECT_EQ(0u, rkapp::Defaults::standardUserDefaults().objectForKey("IDHistroyList").size());
  EXPECT_EQ(2, delegate_->mainView()->serverNumber->count());
  EXPECT_EQ("kept", delegate_->mainView()->serverNumber->currentText().toStdString());

  delegate_->hideMainViewWindow();
  WaitingWindowController* first = delegate_->waitWindow();
  delegate_->hideMainViewWindow();
  EXPECT_EQ(first, delegate_->waitWindow());  // reused, not stacked
  delegate_->showMainViewWindow();
  EXPECT_EQ(nullptr, delegate_->waitWindow());
}

TEST_F(Ui, SettingsPages) {
  SettingWindowController* s = delegate_->settings();
  const char* names[] = {"settings_normal",   "settings_security", "settings_privacy",
                         "settings_sendfile", "settings_remote",   "settings_network",
                         "settings_service"};
  for (int page = 0; page < 7; ++page) {
    delegate_->showSettingPopwindowWithSelected(page);
    RunQt();
    EXPECT_EQ(page, s->visiblePage());
    EXPECT_EQ(page, s->segment()->checkedId());
    EXPECT_FALSE(SaveScreenshot(s->window(), names[page]).empty());
  }
  delegate_->showSettingPopwindowWithSelected(5);
  s->changeChildViewWithSelectedNumber(7);
  s->changeChildViewWithSelectedNumber(-1);
  EXPECT_EQ(5, s->visiblePage());
  s->segment()->button(2)->click();
  EXPECT_EQ(2, s->visiblePage());
  EXPECT_EQ(5, s->selectSegmentNumber());
}

// With "fit window" the remote desktop fills the viewport, also after the
// session menu bar took its height from the window.
TEST_F(Ui, FitWindowFillsTheViewportBelowTheMenuBar) {
  Press("123456", 0);
  ConnectWindow* remote = ConnectView("NeedAuthCode");
  ASSERT_NE(nullptr, remote);
  remote->serverPasswordTextField()->setText("code");
  remote->connectButton()->click();
  // A second click and Return while the attempt runs start nothing more.
  remote->connectButton()->click();
  emit remote->serverPasswordTextField()->returnPressed();
  RunQt();
  EXPECT_EQ(std::vector<std::string>{"QueryRemoteControl(123456,code,0,0,3)"}, fakecore::Calls());
  int zero = 0, w = 800, h = 600;
  fakecore::Registered().vncEvent(41, 5, 0, &w, &h);
  RunQt();
  auto session = delegate_->appManager()->remoteWindows["123456"];
  ASSERT_NE(nullptr, session);
  RemoteWindow* view = delegate_->windowFactory()->remoteWindowOf(session.get());
  ASSERT_NE(nullptr, view);
  view->setSessionMenuVisible(true);
  RunQt();
  ASSERT_TRUE(view->window()->menuBar()->isVisible());
  EXPECT_EQ(view->scrollArea()->viewport()->size(), view->contentWidget()->size());
  view->setSessionMenuVisible(false);
  RunQt();
  EXPECT_EQ(view->scrollArea()->viewport()->size(), view->contentWidget()->size());
  (void)zero;
}

// Closing the last window quits; a window that is not the last, a network
// loss and a session's hand-over from the connect window do not. Runs in
// the application's own event loop, which only a quit (or the 60 s guard)
// ends.
TEST_F(Ui, ClosingTheLastWindowQuits) {
  int quits = 0, step = 0;
  QMetaObject::Connection watch =
      QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&quits] { ++quits; });
  std::shared_ptr<RemoteControlWindowController> session;
  QTimer::singleShot(0, [&] {
    delegate_->hideMainViewWindow();
    delegate_->showMainViewWindow();
    Press("123456", 0);
    ConnectWindow* remote = ConnectView("NeedAuthCode");
    ASSERT_NE(nullptr, remote);
    step = 1;
    delegate_->window()->close();
    step = 2;
    remote->serverPasswordTextField()->setText("code");
    remote->connectButton()->click();
    int w = 800, h = 600;
    fakecore::Registered().vncEvent(41, 5, 0, &w, &h);
    QTimer::singleShot(300, [&] {
      session = delegate_->appManager()->remoteWindows["123456"];
      ASSERT_NE(nullptr, session);
      step = 3;
      session->alertEnded(1);  // "是": the session ends, its window closes
    });
  });
  QTimer::singleShot(60000, [] { QApplication::exit(7); });
  int rc = QApplication::exec();
  EXPECT_EQ(0, rc);
  EXPECT_EQ(3, step);
  EXPECT_EQ(1, quits);
  QObject::disconnect(watch);
}

// The main window's file-management choice: the code opens the file
// session, its texts show in the connect window, and its local port opens
// the file-manager window for the number, which asks for its partner.
TEST_F(Ui, FileManagementFromTheMainWindow) {
  Press("777", 1);
  ConnectWindow* files = ConnectView("FileManager");
  ASSERT_NE(nullptr, files);
  files->serverPasswordTextField()->setText("code");
  files->connectButton()->click();
  RunQt();
  EXPECT_EQ(std::vector<std::string>{"InitRemoteFileManager(777,code)"}, fakecore::Calls());
  auto cb = fakecore::Registered();
  char token[] = "tok-1";
  int32_t port = 34567;
  cb.remoteFile("777@rokva.test/rk_m", 9, 0, token);
  RunQt();
  EXPECT_EQ("认证成功，正在连接...", files->connectStateTextField()->text().toStdString());
  fakecore::ClearCalls();
  cb.remoteFile("777@rokva.test/rk_m", 9, 100, &port);
  RunQt();
  EXPECT_FALSE(files->window()->isVisible());
  auto window = delegate_->appManager()->fileWindowDic["777"];
  ASSERT_NE(nullptr, window);
  FileManagerWindow* view = delegate_->windowFactory()->fileWindowOf(window.get());
  ASSERT_NE(nullptr, view);
  EXPECT_TRUE(view->window()->isVisible());
  EXPECT_EQ("远端计算机号：777", view->window()->windowTitle().toStdString());
  EXPECT_EQ(34567, window->getCurrentFileManagerData()->innerSrvPort);
  EXPECT_EQ("tok-1", window->getCurrentFileManagerData()->fileToken);
  auto calls = fakecore::Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_NE(std::string::npos, calls[0].find("<presence to=\"777@rokva.test\" type=\"probe\">"))
      << calls[0];
  view->window()->close();
  RunQt();
  EXPECT_EQ(0u, delegate_->appManager()->fileWindowDic.count("777"));
}

// The 远程 menu's marks start from the stored choices, before any remote
// desktop was opened: the quality the connect window will ask for and the
// size mode the remote-desktop window will use.
TEST(SessionMenu, MarksStartFromTheStoredSettings) {
  OffscreenApp();
  setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
  setenv("RK_APP_XMPP_SERVER", "127.0.0.1:443", 1);
  struct {
    const char* drawSpeed;  // null: not stored
    const char* isFixSize;
    int quality;
    bool fit;
  } cases[] = {
      {"high", "NO", 1, false}, {"ultra", "YES", 0, true}, {"middle", nullptr, 2, true},
      {nullptr, "NO", 3, false}, {"low", "YES", 3, true},
  };
  for (const auto& c : cases) {
    rkapp::MainQueue::Get().Reset();
    InstallQtMainQueue();
    ScratchDefaults defaults;
    rkapp::Defaults& d = rkapp::Defaults::standardUserDefaults();
    d.setObject("account", "100200300");
    d.setObject("password", "pw");
    if (c.drawSpeed != nullptr)
      d.setObject("drawSpeed", c.drawSpeed);
    if (c.isFixSize != nullptr)
      d.setObject("IsFixSize", c.isFixSize);
    auto delegate = std::make_unique<AppDelegate>();
    delegate->applicationDidFinishLaunching(
        [] { return std::make_unique<rkapp::FakeReachability>(rkapp::ReachableViaWWAN); });
    std::string label = std::string(c.drawSpeed ? c.drawSpeed : "-") + "/" +
                        (c.isFixSize ? c.isFixSize : "-");
    for (int q = 0; q < 4; ++q)
      EXPECT_EQ(q == c.quality, delegate->speedAction(q)->isChecked()) << label << " " << q;
    EXPECT_EQ(c.fit, delegate->automateFitSizeButton()->isChecked()) << label;
    EXPECT_EQ(!c.fit, delegate->originalSizeButton()->isChecked()) << label;
    // Stored later (a first start's registration): the menu shows it when
    // it opens.
    d.setObject("drawSpeed", "middle");
    emit delegate->sessionMenu()->aboutToShow();
    for (int q = 0; q < 4; ++q)
      EXPECT_EQ(q == 2, delegate->speedAction(q)->isChecked()) << label << " " << q;
    EXPECT_EQ(c.fit, delegate->automateFitSizeButton()->isChecked()) << label;
    RunQt();
    delegate.reset();
    RunQt();
  }
  rkapp::MainQueue::Get().Reset();
}

// The main window's 产品介绍 link opens the introduction window, docked 2
// points right of the main window and as tall as it; a second press replaces
// it.
TEST_F(Ui, TheMainWindowOpensTheIntroductionWindow) {
  QPushButton* link = delegate_->mainView()->connectPeopleButton;
  ASSERT_NE(nullptr, link);
  EXPECT_TRUE(link->isVisible());
  EXPECT_EQ(nullptr, delegate_->nameListWindow());
  link->click();
  RunQt();
  QWidget* intro = delegate_->nameListWindow();
  ASSERT_NE(nullptr, intro);
  EXPECT_TRUE(intro->isVisible());
  QRect m = delegate_->window()->frameGeometry();
  EXPECT_EQ(m.x() + m.width() + 2, intro->geometry().x());
  EXPECT_EQ(m.height(), intro->geometry().height());
  link->click();
  RunQt();
  ASSERT_NE(nullptr, delegate_->nameListWindow());
  EXPECT_TRUE(delegate_->nameListWindow()->isVisible());
  EXPECT_FALSE(SaveScreenshot(delegate_->nameListWindow(), "introduction_window").empty());
}

// The hover button's prompt shows outside the button, one button height
// above its origin, and goes when the mouse leaves.
TEST_F(Ui, ThePromptButtonShowsItsPromptOutsideItself) {
  QWidget parent;
  parent.resize(300, 200);
  auto* button = new ShowPromptButton("打开文件管理", &parent);
  button->setGeometry(50, 100, 80, 30);
  parent.show();
  RunQt();
  QPointF p(1, 1);
  QEnterEvent enter(p, p, p);
  QApplication::sendEvent(button, &enter);
  RunQt();
  QLabel* prompt = button->prompTextField();
  ASSERT_NE(nullptr, prompt);
  EXPECT_TRUE(prompt->isVisible());
  EXPECT_EQ("打开文件管理", prompt->text().toStdString());
  // Seen: not clipped away to nothing by the button.
  EXPECT_FALSE(prompt->visibleRegion().isEmpty());
  EXPECT_GT(prompt->width(), 0);
  EXPECT_EQ(button->mapToGlobal(QPoint(0, -button->height())), prompt->pos());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button, &leave);
  EXPECT_FALSE(prompt->isVisible());
}

TEST_F(Ui, LinkStyleControls) {
  CustomButton button("官网");
  QPointF p(1, 1);
  QEnterEvent enter(p, p, p);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &enter);
  EXPECT_TRUE(button.font().underline());
  EXPECT_EQ(13, button.font().pointSize());
  QApplication::sendEvent(&button, &leave);
  EXPECT_FALSE(button.font().underline());
  EXPECT_EQ("官网", button.text().toStdString());

  QWidget parent;
  CustomTextField field(&parent);
  field.setText("");
  QApplication::sendEvent(&field, &enter);
  ASSERT_NE(nullptr, field.detailTextField());
  EXPECT_EQ(&parent, field.detailTextField()->parentWidget());
  QApplication::sendEvent(&field, &leave);
  EXPECT_EQ(nullptr, field.detailTextField());

  CustomTextFieldFormatter formatter;
  formatter.setMaxWidth(40);
  QString any = "anything at all";
  int pos = 0;
  EXPECT_EQ(QValidator::Acceptable, formatter.validate(any, pos));
  EXPECT_EQ(40, formatter.maxWidth());
  // The width limit holds for typed text; 0 means none.
  QLineEdit limited;
  formatter.setMaxWidth(4);
  limited.setValidator(&formatter);
  QApplication::sendEvent(&limited, &enter);
  for (const char* key : {"a", "b", "c", "d", "e"}) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, key);
    QApplication::sendEvent(&limited, &press);
  }
  EXPECT_EQ("abcd", limited.text().toStdString());
  formatter.setMaxWidth(0);
  QString longer(200, 'x');
  EXPECT_EQ(QValidator::Acceptable, formatter.validate(longer, pos));
}

}  // namespace
