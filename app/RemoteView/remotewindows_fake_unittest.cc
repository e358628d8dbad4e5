// The connect window and the remote-desktop window against the fake client
// library: starting, progress texts, failures, showing on the frame size,
// content sizing, the probe reply, closing.
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "app/RemoteView/remoteviews_testutil.h"
#include "app/appmanager_testutil.h"
#include "app/chatview_testutil.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "app/sessionrecords.h"
#include "app/userdata.h"

namespace {

using rkapp::MainQueue;

// The size of the frame a view would draw now, "" when it has none.
std::string DrawnSize(VNCView* view) {
  std::string size;
  view->drawRect([&](const uint32_t*, int w, int h, CGRect, bool) {
    size = std::to_string(w) + "x" + std::to_string(h);
  });
  return size;
}

class Windows : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::Get().Reset();
    setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
    manager_ = AppManager::Create();
    factory_ = std::make_unique<RecordingFactory>(manager_.get(), &menu_);
    fakecore::ClearCalls();
    fakecore::SetQueryResult(41);
  }
  void TearDown() override {
    Drain();
    MainQueue::Get().Reset();
  }
  void Drain() {
    for (int i = 0; i < 100 && MainQueue::Get().RunPending() > 0; ++i) {
    }
  }
  std::shared_ptr<RemoteControlConnectWindowController> Connect(const std::string& type,
                                                                const std::string& number) {
    auto c = RemoteControlConnectWindowController::Create(manager_.get(), &view_, factory_.get());
    c->setWindowType(type);
    c->setServerAddress(number);
    c->windowDidLoad();
    manager_->connectWindowDic[type] = c;
    return c;
  }
  std::vector<std::string> Calls() {
    auto calls = fakecore::Calls();
    fakecore::ClearCalls();
    return calls;
  }
  void Event(int id, int event, int msg, int p0, int p1) {
    fakecore::Registered().vncEvent(id, event, msg, &p0, &p1);
  }

  ScratchDefaults defaults_;
  RecordingConnectView view_;
  RecordingMenu menu_;
  std::shared_ptr<AppManager> manager_;
  std::unique_ptr<RecordingFactory> factory_;
};

TEST(ConnectWindow, QualityAndFailureTexts) {
  struct {
    const char* speed;
    int quality;
  } speeds[] = {{"ultra", 0}, {"high", 1}, {"middle", 2}, {"low", 3}, {"", 3}, {"fast", 3}};
  for (const auto& s : speeds)
    EXPECT_EQ(s.quality, QualityOfDrawSpeed(s.speed)) << s.speed;
  struct {
    int code;
    const char* text;
  } codes[] = {
      {-2, "身份认证错误，连接失败。"}, {-3, "用户不在线，连接失败。"},
      {-4, "用户不在线，连接失败。"}, {-10, "未被授权，无法连接。"},
      {-11, "对方计算机禁止访问，无法连接。"}, {-17, "对方当前已处于远程连接状态，无法访问"},
      {-18, "超时，连接中断"}, {-20, "对方已断开远程连接"},
      {-21, "对方正处于Windows远程控制状态，无法访问"},
      {-22, "由于远程Windows没有有效的桌面会话，远程控制会话已结束。"},
      {-23, "由于远程Windows桌面会话已断开，远程控制会话已结束。请尝试再次连接。"},
      {-24, "由于远程Windows桌面会话已断开，远程控制会话已结束。请尝试再次连接。"},
      {-25, "连接过于频繁，请稍后再试。"}, {-19, "连接失败，未知错误。(-19)"},
      {-12, "连接失败，未知错误。(-12)"}, {-5, "连接失败，未知错误。(-5)"},
      {0, "连接失败，未知错误。(0)"}, {-100, "连接失败，未知错误。(-100)"},
  };
  for (const auto& c : codes)
    EXPECT_EQ(c.text, ConnectFailureText(c.code)) << c.code;
}

// Empty code or number, and a number already under remote control: a
// message and no call.
TEST_F(Windows, ConnectRefusals) {
  auto c = Connect("NeedAuthCode", "555");
  c->startConnect();
  EXPECT_EQ(std::vector<std::string>{"alert 授权码不能为空!"}, view_.lines);
  view_.password = "code";
  manager_->remoteWindows["555"] = nullptr;
  view_.lines.clear();
  c->startConnect();
  EXPECT_EQ(std::vector<std::string>{"alert 本机已正在远程该计算机！"}, view_.lines);
  auto f = Connect("FileManager", "555");
  manager_->fileWindowDic["555"] = nullptr;
  view_.lines.clear();
  f->startConnect();
  EXPECT_EQ(std::vector<std::string>{"alert 本机已正在对该计算机远程进行文件管理。"}, view_.lines);
  EXPECT_TRUE(Calls().empty());
}

// The viewer's states in the state line, in order; a failure resets the
// id, enables closing again and says why; events of other sessions change
// nothing; the frame size closes the connect window and shows the
// remote-desktop window, which probes for the partner.
TEST_F(Windows, RemoteControlProgressAndShow) {
  rkapp::Defaults::standardUserDefaults().setObject("drawSpeed", "high");
  view_.password = "code";
  auto c = Connect("NeedAuthCode", "555");
  c->startConnect();
  EXPECT_EQ(std::vector<std::string>{"QueryRemoteControl(555,code,0,0,1)"}, Calls());
  EXPECT_EQ(41u, c->rkvClientID());
  EXPECT_FALSE(view_.closeEnabled);
  auto remote = c->lastRemoteWindow();
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(555, remote->controledNumber());
  EXPECT_EQ(41u, remote->rkvClientID());

  for (int msg : {1, 2, 3, 4, 5, 6, 10})
    Event(41, 0, msg, 0, 0);
  Event(42, 0, 1, 0, 0);  // another session
  Event(41, 2, 0, 0, 0);  // a log line
  Drain();
  std::vector<std::string> want = {"state [准备握手]", "state [初始化]", "state [ 连接中...]",
                                   "state [正在认证]", "state [认证通过，已经连接上]"};
  EXPECT_EQ(want, view_.lines);
  view_.lines.clear();

  Event(41, 5, 0, 1024, 768);
  Drain();
  EXPECT_EQ(std::vector<std::string>{"close"}, view_.lines);
  EXPECT_EQ(0u, manager_->connectWindowDic.count("NeedAuthCode"));
  EXPECT_EQ(remote, manager_->remoteWindows["555"]);
  EXPECT_EQ(std::vector<uint32_t>{41}, manager_->remoteControlrkvClientIDs);
  EXPECT_EQ(remote, menu_.current);
  RecordingRemoteView* rv = factory_->views[0].get();
  EXPECT_EQ(std::vector<std::string>{"show"}, rv->lines);
  EXPECT_EQ("555远程桌面", rv->title);
  auto record = manager_->remoteViewData["555"];
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(41u, record->rkvClientID);
  EXPECT_EQ("code", record->password);
  auto calls = Calls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("SendXmppMessage(<presence to=\"555@rokva.test\" type=\"probe\"><u "
            "xmlns=\"ovra:probe\">" + record->randNumber + "</u></presence>)",
            calls[0]);
  EXPECT_EQ("high", menu_.speed);

  // Frames of this session reach the frame view.
  std::vector<uint8_t> frame(1024 * 768 * 3, 7);
  fakecore::Registered().frame(41, frame.data(), static_cast<int>(frame.size()), 0, 0, 1024, 768);
  EXPECT_EQ(1024, rv->vnc->getFrameDrawRect().width > 0 ? 1024 : 0);

  // The far side ends it: terminated, out of the registries, closed, and
  // the failure text appears in the connect window.
  view_.lines.clear();
  Event(41, 0, 9, 41, -20);
  Drain();
  EXPECT_EQ(std::vector<std::string>{"TerminateRemoteControl(41,0)"}, Calls());
  EXPECT_EQ(0u, manager_->remoteWindows.count("555"));
  EXPECT_TRUE(manager_->remoteControlrkvClientIDs.empty());
  EXPECT_EQ("close", rv->lines.back());
  std::vector<std::string> failure = {"state [ ]", "alert 对方已断开远程连接"};
  EXPECT_EQ(failure, view_.lines);
  EXPECT_TRUE(view_.closeEnabled);
  EXPECT_EQ(0u, c->rkvClientID());
  EXPECT_EQ(0, rv->vnc->getFrameDrawRect().width);  // frame dropped
  // With the id gone, cancel sends nothing.
  c->buttonCancelClick();
  EXPECT_TRUE(Calls().empty());
}

// One attempt per computer at a time; a viewer that ends before the
// session's reason still lets the reason through; a shown session that the
// far side ends for no known reason says so in words.
TEST_F(Windows, OneAttemptAndTheFailureReasons) {
  view_.password = "code";
  auto c = Connect("NeedAuthCode", "555");
  c->startConnect();
  c->startConnect();
  c->controlTextDidEndEditing();
  EXPECT_EQ(std::vector<std::string>{"QueryRemoteControl(555,code,0,0,3)"}, Calls());
  Event(41, 0, 4, 0, 0);
  Event(41, 0, 7, 0, 0);
  Event(41, 0, 9, 41, -2);
  Drain();
  std::vector<std::string> want = {"state [正在认证]", "state [ ]", "state [ ]",
                                   "alert 身份认证错误，连接失败。"};
  EXPECT_EQ(want, view_.lines);
  EXPECT_TRUE(view_.closeEnabled);
  // Now it may try again; this time the session shows and the far side
  // ends it with a reason the library does not know.
  fakecore::SetQueryResult(43);
  c->startConnect();
  EXPECT_EQ(std::vector<std::string>{"QueryRemoteControl(555,code,0,0,3)"}, Calls());
  Event(43, 5, 0, 800, 600);
  Drain();
  view_.lines.clear();
  Event(43, 0, 9, 43, -100);
  Drain();
  EXPECT_EQ("alert 对方已断开远程连接", view_.lines.back());
  Calls();

  // A file session: a failure answer lets the user try again.
  auto f = Connect("FileManager", "556");
  f->startConnect();
  f->startConnect();
  EXPECT_EQ(std::vector<std::string>{"InitRemoteFileManager(556,code)"}, Calls());
  f->changeLabelMessageWithString(FileResponseText(0));
  f->startConnect();
  EXPECT_TRUE(Calls().empty());
  f->changeLabelMessageWithString(FileResponseText(-2));
  f->startConnect();
  EXPECT_EQ(std::vector<std::string>{"InitRemoteFileManager(556,code)"}, Calls());
}

// A session whose first events come before the query has returned (the
// earliest the library can send them): the connect window still follows
// it and closes, and the remote-desktop window still shows.
TEST_F(Windows, EventsBeforeTheQueryReturns) {
  view_.password = "code";
  setenv("RK_FAKECORE_SESSION", "early", 1);
  auto c = Connect("NeedAuthCode", "555");
  c->startConnect();
  unsetenv("RK_FAKECORE_SESSION");
  Drain();
  std::vector<std::string> want = {"state [认证通过，已经连接上]", "close"};
  EXPECT_EQ(want, view_.lines);
  EXPECT_EQ(0u, manager_->connectWindowDic.count("NeedAuthCode"));
  auto remote = c->lastRemoteWindow();
  ASSERT_NE(nullptr, remote);
  EXPECT_EQ(remote, manager_->remoteWindows["555"]);
  ASSERT_EQ(1u, factory_->views.size());
  EXPECT_EQ(std::vector<std::string>{"show"}, factory_->views[0]->lines);
  // Its first frame came before the window, and the query's id, were there.
  EXPECT_EQ("800x600", DrawnSize(factory_->views[0]->vnc.get()));
}

// The view loads on the main queue once the frame size is in; a frame that
// the viewer sends before that is drawn when it loads (a still far desktop
// sends no other), another session's frame never, and nothing once the
// session has ended.
TEST_F(Windows, AFrameBeforeTheWindowLoadsIsDrawnWhenItLoads) {
  view_.password = "code";
  auto c = Connect("NeedAuthCode", "555");
  c->startConnect();
  Calls();
  std::vector<uint8_t> ours(800 * 600 * 3, 7), other(640 * 480 * 3, 9);
  fakecore::Registered().frame(41, ours.data(), static_cast<int>(ours.size()), 0, 0, 800, 600);
  fakecore::Registered().frame(42, other.data(), static_cast<int>(other.size()), 0, 0, 640, 480);
  Event(41, 5, 0, 800, 600);
  Drain();
  ASSERT_EQ(1u, factory_->views.size());
  EXPECT_EQ("800x600", DrawnSize(factory_->views[0]->vnc.get()));

  // A session that ends before its window loads leaves nothing to draw.
  fakecore::SetQueryResult(43);
  auto d = Connect("NeedAuthCode", "556");
  d->startConnect();
  fakecore::Registered().frame(43, ours.data(), static_cast<int>(ours.size()), 0, 0, 800, 600);
  Event(43, 0, 9, 43, -20);
  fakecore::Registered().frame(43, ours.data(), static_cast<int>(ours.size()), 0, 0, 800, 600);
  Drain();
  auto remote = d->lastRemoteWindow();
  ASSERT_NE(nullptr, remote);
  remote->showRemoteControlWindow();
  ASSERT_EQ(2u, factory_->views.size());
  EXPECT_EQ("", DrawnSize(factory_->views[1]->vnc.get()));
}

// The connect window is the main thread's: a click handled on another thread
// fails the test that does it.
TEST_F(Windows, ClickFromAnotherThreadFailsTheTest) {
  auto c = Connect("NeedAuthCode", "555");
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        std::thread other([&] { c->startConnect(); });
        other.join();
      },
      "ASSERT FAILED: MainQueue::Get().IsMainThread()");
  EXPECT_EQ(std::vector<std::string>{"alert 授权码不能为空!"}, view_.lines);
  EXPECT_TRUE(Calls().empty());
}

// A closed connect window removes only its own entry.
TEST_F(Windows, CloseRemovesOnlyItsOwnEntry) {
  view_.password = "code";
  auto first = Connect("FileManager", "555");
  first->startConnect();
  EXPECT_EQ(std::vector<std::string>{"InitRemoteFileManager(555,code)"}, Calls());
  EXPECT_EQ(41u, ConnectionManagerData::shareManager()->rkvclientID);
  auto second = Connect("FileManager", "666");
  EXPECT_TRUE(first->windowShouldClose());
  EXPECT_EQ(std::vector<std::string>{"UninitRemoteFileManager(41)"}, Calls());
  EXPECT_EQ(second, manager_->connectWindowDic["FileManager"]);
  EXPECT_TRUE(second->windowShouldClose());
  EXPECT_EQ(0u, manager_->connectWindowDic.count("FileManager"));
}

TEST(RemoteWindow, ContentLayoutTable) {
  struct {
    bool fit;
    int w, h;
    CGSize want;
    bool horizontal, vertical;
  } cases[] = {
      {true, 800, 600, {640, 480}, false, false},
      {false, 800, 600, {800, 600}, true, true},
      {false, 600, 600, {640, 600}, false, true},
      {false, 640, 480, {640, 480}, false, false},
      {false, 641, 480, {641, 480}, true, false},
      {false, -1, -1, {640, 480}, false, false},
  };
  for (const auto& c : cases) {
    ContentLayout l = LayoutContent(c.fit, {640, 480}, c.w, c.h);
    EXPECT_EQ(c.want.width, l.content.width) << c.w << "x" << c.h << " " << c.fit;
    EXPECT_EQ(c.want.height, l.content.height) << c.w << "x" << c.h << " " << c.fit;
    EXPECT_EQ(c.horizontal, l.horizontal);
    EXPECT_EQ(c.vertical, l.vertical);
  }
}

// Shown windows of two numbers; a probe reply for one of them, received by
// the other (the last to probe), names the right window and the history.
TEST_F(Windows, ProbeReplyUpdatesItsOwnRecordAndWindow) {
  auto a = factory_->createRemoteControlWindow();
  a->setControledNumber(111);
  a->setClientID(1);
  a->showRemoteControlWindow();
  auto b = factory_->createRemoteControlWindow();
  b->setControledNumber(222);
  b->setClientID(2);
  b->showRemoteControlWindow();
  Drain();
  EXPECT_EQ(b.get(), manager_->presentParser->ovradelegate());
  auto reply = std::make_shared<PresencePacket>();
  reply->ovra_probe = manager_->remoteViewData["111"]->randNumber;
  reply->item_name = "办公室";
  reply->item_jid = "111@rokva.test/rk_m";
  b->reciveOvraPacket(reply);
  EXPECT_EQ("远程桌面－办公室(111)", factory_->views[0]->title);
  EXPECT_EQ("222远程桌面", factory_->views[1]->title);
  EXPECT_EQ("办公室", manager_->remoteViewData["111"]->partnerName);
  EXPECT_EQ("111@rokva.test/rk_m", manager_->remoteViewData["111"]->wholeId);
  std::vector<std::string> rows = UserData::serverAddressAndName();
  EXPECT_EQ("办公室(111)", rows[0]);
  EXPECT_EQ(3u, rows.size());
}

// A chat line typed in the remote-desktop window's chat before the probe is
// answered has no address: nothing goes out and the transcript says so;
// the probe reply sends it, once, to the partner's full address.
TEST_F(Windows, ChatLineBeforeTheAddressIsKnownGoesOutWithTheProbeReply) {
  RecordingChatFactory chats(manager_.get());
  manager_->chatWindowFactory = &chats;
  auto w = factory_->createRemoteControlWindow();
  w->setControledNumber(555);
  w->setClientID(41);
  w->showRemoteControlWindow();
  Drain();
  w->popChatView();
  ASSERT_EQ(1u, manager_->chatWindows.count("555"));
  auto chat = manager_->chatWindows["555"];
  RecordingChatView* v = chats.views[0].get();
  fakecore::ClearCalls();
  auto messages = [] {
    std::vector<std::string> out;
    for (auto& c : fakecore::Calls())
      if (c.rfind("SendXmppMessage(<message", 0) == 0)
        out.push_back(c);
    return out;
  };

  v->edit = "early";
  EXPECT_TRUE(chat->textViewDoCommand(ChatCommand::kInsertNewline));
  EXPECT_EQ(std::vector<std::string>{}, messages());
  EXPECT_NE(std::string::npos, v->transcript.find("early")) << v->transcript;
  EXPECT_NE(std::string::npos, v->transcript.find("未发送")) << v->transcript;
  EXPECT_TRUE(v->edit.empty());
  v->edit = "second";
  EXPECT_TRUE(chat->textViewDoCommand(ChatCommand::kInsertNewline));
  EXPECT_EQ(std::vector<std::string>{}, messages());

  auto reply = std::make_shared<PresencePacket>();
  reply->ovra_probe = manager_->remoteViewData["555"]->randNumber;
  reply->item_name = "PC";
  reply->item_jid = "555@rokva.test/rk_m";
  w->reciveOvraPacket(reply);
  std::vector<std::string> sent = messages();
  ASSERT_EQ(2u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].find("<message to=\"555@rokva.test/rk_m\" type=\"chat\""))
      << sent[0];
  EXPECT_NE(std::string::npos, sent[0].find("<body>early</body>")) << sent[0];
  EXPECT_NE(std::string::npos, sent[1].find("<body>second</body>")) << sent[1];
  EXPECT_NE(std::string::npos, v->transcript.find("已发送")) << v->transcript;

  // Held lines go once; later lines go straight out.
  fakecore::ClearCalls();
  w->reciveOvraPacket(reply);
  EXPECT_EQ(std::vector<std::string>{}, messages());
  v->edit = "later";
  EXPECT_TRUE(chat->textViewDoCommand(ChatCommand::kInsertNewline));
  ASSERT_EQ(1u, messages().size());
  EXPECT_NE(std::string::npos, messages()[0].find("<body>later</body>"));
  manager_->chatWindows.clear();
  manager_->chatWindowFactory = nullptr;
}

// Closing asks first; "否" keeps the session, "是" ends it. A window never
// shown closes without loading and leaves the shown window's record alone.
TEST_F(Windows, ClosingRules) {
  auto shown = factory_->createRemoteControlWindow();
  shown->setControledNumber(333);
  shown->setClientID(3);
  shown->showRemoteControlWindow();
  Drain();
  auto record = manager_->remoteViewData["333"];
  auto hidden = factory_->createRemoteControlWindow();
  hidden->setControledNumber(333);
  hidden->setClientID(4);
  Calls();
  EXPECT_TRUE(hidden->windowShouldClose());
  EXPECT_EQ(0, factory_->views[1]->loads);
  EXPECT_EQ(record, manager_->remoteViewData["333"]);
  EXPECT_TRUE(Calls().empty());

  EXPECT_FALSE(shown->windowShouldClose());
  EXPECT_EQ("ask", factory_->views[0]->lines.back());
  shown->alertEnded(0);
  EXPECT_TRUE(Calls().empty());
  shown->sendHighSpeedSetting();
  EXPECT_EQ(std::vector<std::string>{"rkvSetQuality(3,1)"}, Calls());
  shown->alertEnded(1);
  EXPECT_EQ(std::vector<std::string>{"TerminateRemoteControl(3,0)"}, Calls());
  EXPECT_EQ(0u, manager_->remoteWindows.count("333"));
  EXPECT_EQ("close", factory_->views[0]->lines.back());
}

// Original size asks the viewer for the remote screen's size.
// The file manager asked for from a remote-desktop window: a failure
// closes the waiting window with its reason; cancel ends the file session.
TEST_F(Windows, FileManagerFromTheRemoteWindowFailsOrCancels) {
  view_.password = "code";
  auto c = Connect("NeedAuthCode", "555");
  c->startConnect();
  Event(41, 5, 0, 800, 600);
  Drain();
  auto remote = manager_->remoteWindows["555"];
  ASSERT_NE(nullptr, remote);
  RecordingRemoteView* rv = factory_->views[0].get();
  Calls();
  fakecore::SetQueryResult(61);
  remote->popFileManagerView();
  EXPECT_EQ(std::vector<std::string>{"InitRemoteFileManager(555,code)"}, Calls());
  EXPECT_EQ("waiting 正在获取远端文件信息...", rv->lines.back());
  fakecore::Registered().remoteFile("555@rokva.test/rk_m", 9, -2, nullptr);
  Drain();
  std::vector<std::string> tail(rv->lines.end() - 2, rv->lines.end());
  EXPECT_EQ((std::vector<std::string>{"waiting closed", "message 授权码错误，重新输入"}), tail);
  EXPECT_FALSE(manager_->fileManagerInRemoteView);

  remote->popFileManagerView();
  Calls();
  remote->cancelFileManager();
  EXPECT_EQ(std::vector<std::string>{"UninitRemoteFileManager(61)"}, Calls());
  EXPECT_EQ("waiting closed", rv->lines.back());
  EXPECT_FALSE(manager_->fileManagerInRemoteView);
}

TEST_F(Windows, SizeModes) {
  auto w = factory_->createRemoteControlWindow();
  w->setControledNumber(444);
  w->setClientID(5);
  w->showRemoteControlWindow();
  Drain();
  RecordingRemoteView* v = factory_->views[0].get();
  EXPECT_EQ(640, v->content.width);  // fit
  w->originalSize();
  EXPECT_EQ(800, v->content.width);  // the fake's screen: 800 x 600
  EXPECT_EQ(600, v->content.height);
  EXPECT_TRUE(v->horizontal);
  rkapp::Defaults::standardUserDefaults().setObject("IsFixSize", "NO");
  menu_.fit = true;
  w->showDefaultView();
  EXPECT_FALSE(menu_.fit);
  EXPECT_FALSE(v->vnc->isFitSize());
}

// "Not online" (-3, -4) is said only once this side's own sign-in answers:
// the application asks the server over it (a ping query) and says "not
// online" on the answer; when the connection closes first, no answer comes
// within the wait, or nobody is signed in, it says the network is lost.
TEST_F(Windows, NotOnlineOnlyOverALiveConnection) {
  int64_t now = 0;
  MainQueue::Get().SetClock([&now] { return now; });
  view_.password = "code";
  enum Outcome { kAnswer, kErrorAnswer, kClosed, kSilent, kSignedOut };
  struct {
    Outcome outcome;
    int code;
    const char* text;
  } cases[] = {
      {kAnswer, -4, "alert 用户不在线，连接失败。"},
      {kErrorAnswer, -3, "alert 用户不在线，连接失败。"},
      {kClosed, -4, "alert 网络中断,请检查网络连接状况，并保持网络畅通。"},
      {kSilent, -4, "alert 网络中断,请检查网络连接状况，并保持网络畅通。"},
      {kSignedOut, -4, "alert 网络中断,请检查网络连接状况，并保持网络畅通。"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    fakecore::Registered().state(c.outcome == kSignedOut ? kRKXmppClosed : kRKXmppOpen, 0, 0);
    Drain();
    auto w = Connect("NeedAuthCode", std::to_string(600 + n++));
    fakecore::SetQueryResult(50 + n);
    w->startConnect();
    Calls();
    view_.lines.clear();
    Event(50 + n, 0, 9, 50 + n, c.code);
    Drain();
    std::string ping;
    for (const std::string& call : Calls())
      if (call.find("urn:xmpp:ping") != std::string::npos)
        ping = call;
    if (c.outcome == kSignedOut) {
      EXPECT_EQ("", ping);
    } else {
      ASSERT_NE("", ping);
      size_t at = ping.find("id=\"") + 4;
      std::string id = ping.substr(at, ping.find('"', at) - at);
      EXPECT_NE(std::string::npos, ping.find("to=\"rokva.test\"")) << ping;
      // Nothing is said before the connection is known either way.
      EXPECT_EQ(std::vector<std::string>{"state [ ]"}, view_.lines);
      std::string from = "<cli:iq xmlns:cli=\"jabber:client\" from=\"rokva.test\" id=\"" + id;
      if (c.outcome == kAnswer)
        fakecore::Registered().message((from + "\" type=\"result\"/>").c_str());
      else if (c.outcome == kErrorAnswer)
        fakecore::Registered().message(
            (from + "\" type=\"error\"><cli:error type=\"cancel\"/></cli:iq>").c_str());
      else if (c.outcome == kClosed)
        fakecore::Registered().state(kRKXmppSocketClosed, 104, 0);
      Drain();
      if (c.outcome == kSilent) {
        now += AppManager::kAliveWaitMs - 1;
        Drain();
        EXPECT_EQ(std::vector<std::string>{"state [ ]"}, view_.lines);
        now += 1;
        Drain();
      }
    }
    EXPECT_EQ((std::vector<std::string>{"state [ ]", c.text}), view_.lines);
    // One answer per attempt: a late timer or answer says nothing more.
    now += AppManager::kAliveWaitMs;
    Drain();
    EXPECT_EQ(2u, view_.lines.size());
    manager_->connectWindowDic.clear();
  }
}

}  // namespace
