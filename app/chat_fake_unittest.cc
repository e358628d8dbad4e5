// Chat: the stanza writer byte for byte, the parser fed through the library's
// message callback (in pieces, hostile text, other types), and the chat
// window's controller over a recording view: sending, receiving, replying
// from a window that an incoming message opened.
#include <gtest/gtest.h>

#include <map>

#include "app/appmanager_testutil.h"
#include "app/chatview_testutil.h"
#include "app/chatwindowcontroller.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "app/platform/xmlparser.h"
#include "app/sessionrecords.h"
#include "app/userdata.h"

namespace {

using rkapp::MainQueue;

const char kTail[] =
    "<html xmlns=\"http://jabber.org/protocol/xhtml-im\"><div xmlns=\"uc:font\" "
    "style=\"font-family:Tahoma; font-weight:normal; font-style:normal; font-size:12px; "
    "top:0px; color:#000000; text-decoration:none;\"/></html></message>";

TEST(MessagePacket, WritesTheStanzaByteForByte) {
  struct {
    const char* to;
    const char* name;
    const char* from;
    const char* text;
    std::string want;
  } cases[] = {
      {"J", "U", "", "hi",
       std::string("<message to=\"J\" type=\"chat\" name=\"U\"><body>hi</body>") + kTail},
      {"", "U", "", "hi", std::string("<message type=\"chat\" name=\"U\"><body>hi</body>") + kTail},
      {"J", "", "F", "hi", std::string("<message to=\"J\" type=\"chat\" from=\"F\"><body>hi</body>") + kTail},
      // Markup in any value is escaped: the stanza stays one element.
      {"a\"b", "<U&>", "", "1 < 2 & ]]> 'x' \"y\"",
       std::string("<message to=\"a&quot;b\" type=\"chat\" name=\"&lt;U&amp;&gt;\"><body>1 &lt; 2 "
                   "&amp; ]]&gt; &apos;x&apos; &quot;y&quot;</body>") + kTail},
  };
  for (const auto& c : cases) {
    MessagePacket p;
    p.name = c.name;
    p.from = c.from;
    std::string text = p.sendPacketToPartner(c.to, c.text, "chat");
    EXPECT_EQ(c.want, text);
    // And it reads back as well-formed XML with the same body.
    struct Body : rkapp::XMLParserDelegate {
      std::string cur, body;
      void didStartElement(const std::string& n, const std::map<std::string, std::string>&) override {
        cur = n;
      }
      void foundCharacters(const std::string& t) override {
        if (cur == "body")
          body += t;
      }
    } reader;
    EXPECT_TRUE(rkapp::ParseXML(text, &reader)) << text;
    EXPECT_EQ(c.text, reader.body);
  }
}

class Chat : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    MainQueue::Get().Reset();
    setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
    manager_ = AppManager::Create();
    factory_ = std::make_unique<RecordingChatFactory>(manager_.get());
    manager_->chatWindowFactory = factory_.get();
    fakecore::ClearCalls();
  }
  void TearDown() override {
    manager_->chatWindows.clear();
    manager_.reset();
    MainQueue::Get().RunPending();
    MainQueue::Get().Reset();
  }
  void Drain() {
    for (int i = 0; i < 100 && MainQueue::Get().RunPending() > 0; ++i) {
    }
  }
  // A printed chat stanza as the library hands it up.
  static std::string Printed(const std::string& from, const std::string& name,
                             const std::string& body, const std::string& type = "chat") {
    return "<cli:message from=\"" + from + "\" type=\"" + type + "\" name=\"" + name +
           "\" to=\"100@rokva.test/rk_m\" xmlns:cli=\"jabber:client\"><cli:body>" + body +
           "</cli:body><html:html xmlns:html=\"http://jabber.org/protocol/xhtml-im\">"
           "<div xmlns=\"uc:font\"/></html:html></cli:message>";
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (auto& c : fakecore::Calls())
      if (c.rfind("SendXmppMessage(", 0) == 0)
        out.push_back(c.substr(16, c.size() - 17));
    return out;
  }

  ScratchDefaults defaults_;
  std::shared_ptr<AppManager> manager_;
  std::unique_ptr<RecordingChatFactory> factory_;
};

// A message from a number with no window opens one titled name(number); a
// second goes to the same window and raises it; the body may arrive in
// pieces (entities split the character data); other types show nothing.
TEST_F(Chat, IncomingMessagesOpenAndFillTheWindowOfTheNumber) {
  auto message = fakecore::Registered().message;
  message(Printed("1234567@rokva.test/rk_m", "U", "hello").c_str());
  EXPECT_TRUE(manager_->chatWindows.empty());  // only from the main queue
  Drain();
  ASSERT_EQ(1u, manager_->chatWindows.count("1234567"));
  ASSERT_EQ(1u, factory_->views.size());
  RecordingChatView* v = factory_->views[0].get();
  EXPECT_EQ("U(1234567)", v->heading);
  EXPECT_EQ("U", v->serverName);
  EXPECT_EQ("U        05:06:07\n hello\n", v->transcript);
  EXPECT_EQ(0, v->batches);

  message(Printed("1234567@rokva.test/rk_m", "U", "a&amp;b&lt;c").c_str());
  message(Printed("1234567@rokva.test/rk_m", "U", "ignored", "normal").c_str());
  message("<cli:message from=\"1234567@rokva.test/rk_m\" type=\"chat\"><cli:body>broken");
  message(Printed("1234567@rokva.test/rk_m", "U", "<![CDATA[cdata]]>").c_str());
  Drain();
  EXPECT_EQ(1u, factory_->views.size());
  EXPECT_EQ("U        05:06:07\n hello\nU        05:06:07\n a&b<c\n", v->transcript);
  EXPECT_EQ((std::vector<std::string>{"show", "front"}), v->lines);

  // Another sender, another domain length, no name: its own window, titled
  // with the number.
  message(Printed("42@x.example/other", "", "yo").c_str());
  Drain();
  ASSERT_EQ(1u, manager_->chatWindows.count("42"));
  EXPECT_EQ("42(42)", factory_->views[1]->heading);
  // A sender without a node cannot be keyed: nothing opens.
  message(Printed("rokva.test", "S", "x").c_str());
  Drain();
  EXPECT_EQ(2u, manager_->chatWindows.size());
}

// Return sends the edit box's text to the session record's address and
// appends it; an empty box lets the edit box insert the line break; a
// window that a message opened (no session record) replies to that
// message's full address.
TEST_F(Chat, ReturnSendsAndAWindowOpenedByAMessageCanReply) {
  auto record = std::make_shared<RemoteManagerData>();
  record->controledNumber = "555";
  record->partnerName = "PC";
  record->wholeId = "555@rokva.test/rk_m";
  manager_->remoteViewData["555"] = record;
  OpenChatWindow(manager_.get(), "555");
  ASSERT_EQ(1u, manager_->chatWindows.count("555"));
  auto chat = manager_->chatWindows["555"];
  RecordingChatView* v = factory_->views[0].get();
  EXPECT_EQ("PC(555)", v->heading);

  EXPECT_FALSE(chat->textViewDoCommand(ChatCommand::kInsertNewline));  // empty box
  EXPECT_TRUE(Sent().empty());
  v->edit = "hi <b>\n";
  EXPECT_FALSE(chat->textViewDoCommand(ChatCommand::kOther));
  EXPECT_TRUE(Sent().empty());
  v->overflows = true;
  EXPECT_TRUE(chat->textViewDoCommand(ChatCommand::kInsertNewline));
  std::string me = UserData::userName();
  ASSERT_EQ(1u, Sent().size());
  EXPECT_EQ("<message to=\"555@rokva.test/rk_m\" type=\"chat\" name=\"" + me +
                "\"><body>hi &lt;b&gt;\n</body>" + kTail,
            Sent()[0]);
  EXPECT_EQ(me + "        05:06:07\n hi <b>\n\n", v->transcript);
  EXPECT_TRUE(v->edit.empty());
  EXPECT_EQ((std::vector<std::string>{"show", "scroller on", "scroll"}), v->lines);

  // A window opened by an incoming message, for a computer with no session.
  fakecore::ClearCalls();
  fakecore::Registered().message(Printed("777@rokva.test/rk_x", "Far", "ping").c_str());
  Drain();
  auto opened = manager_->chatWindows["777"];
  ASSERT_NE(nullptr, opened);
  factory_->views[1]->edit = "pong";
  EXPECT_TRUE(opened->textViewDoCommand(ChatCommand::kInsertNewline));
  ASSERT_EQ(1u, Sent().size());
  EXPECT_NE(std::string::npos, Sent()[0].find("<message to=\"777@rokva.test/rk_x\" type=\"chat\""))
      << Sent()[0];

  // Closing leaves the registry under the number, whatever the window found.
  EXPECT_TRUE(opened->windowShouldClose());
  EXPECT_EQ(0u, manager_->chatWindows.count("777"));
  EXPECT_TRUE(chat->windowShouldClose());
  EXPECT_TRUE(manager_->chatWindows.empty());
}

// A window with no address at all (no session, no message yet) holds what
// is typed; the first message from the partner gives the address and the
// held line goes to it.
TEST_F(Chat, ALineHeldForWantOfAnAddressGoesToTheFirstSender) {
  OpenChatWindow(manager_.get(), "777");
  auto chat = manager_->chatWindows["777"];
  ASSERT_NE(nullptr, chat);
  RecordingChatView* v = factory_->views[0].get();
  v->edit = "anyone there?";
  EXPECT_TRUE(chat->textViewDoCommand(ChatCommand::kInsertNewline));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(1u, chat->unsentCount());
  std::string me = UserData::userName();
  EXPECT_EQ(me + "        05:06:07\n anyone there?\n" + kChatHeldNote + "\n", v->transcript);
  chat->addressKnown();  // still nothing to send to
  EXPECT_TRUE(Sent().empty());

  fakecore::Registered().message(Printed("777@rokva.test/rk_x", "Far", "hello").c_str());
  Drain();
  ASSERT_EQ(1u, Sent().size());
  EXPECT_EQ("<message to=\"777@rokva.test/rk_x\" type=\"chat\" name=\"" + me +
                "\"><body>anyone there?</body>" + kTail,
            Sent()[0]);
  EXPECT_EQ(0u, chat->unsentCount());
  EXPECT_EQ(me + "        05:06:07\n anyone there?\n" + kChatHeldNote + "\n" +
                kChatHeldSentNote + "\nFar        05:06:07\n hello\n",
            v->transcript);
}

TEST(ChatDivider, KeepsBothAreasVisible) {
  EXPECT_EQ(339, ChatDividerMaximum(400, 380));
  EXPECT_EQ(300, ChatDividerMaximum(400, 300));
  EXPECT_EQ(100, ChatDividerMinimum(20));
  EXPECT_EQ(150, ChatDividerMinimum(150));
}

}  // namespace
