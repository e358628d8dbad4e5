// The pump of a sign-in: state reports, the peer layer's lifetime and its
// filters, forwarding without a hub; and the presence the login client sends.
#include "rkcore/src/rkcore/jni/imp/tamoxmpppump.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/imp/loginclient.h"
#include "rkcore/src/rkcore/jni/imp/sessiontasks.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace {

struct NotifyRecorder : public XmppPumpNotify {
  void OnStateChange(buzz::XmppEngine::State state) override {
    states.push_back(state);
  }
  std::vector<int> states;
};

TEST(TamoXmppPump, ReportsEachStateOnceAndOwnsOneHub) {
  NotifyRecorder notify;
  {
    TamoXmppPump pump(&notify);
    EXPECT_EQ(&pump, g_tamoXmppPump);
    // The client takes the socket; the pump's runner owns the client.
    pump.DoLogin(buzz::testing::AliceSettings(),
                 new buzz::testing::FakeXmppSocket(), nullptr);
    pump.OnStateChange(buzz::XmppEngine::ENGINE_STATE_START);
    pump.OnStateChange(buzz::XmppEngine::ENGINE_STATE_OPENING);
    EXPECT_EQ((std::vector<int>{buzz::XmppEngine::ENGINE_STATE_START,
                                 buzz::XmppEngine::ENGINE_STATE_OPENING}),
              notify.states);

    EXPECT_EQ(-1, pump.QueryRemoteFtp(1, "bob", "pw"));
    pump.InitP2P();
    pump.InitP2P();
    EXPECT_TRUE(pump.HasP2P());
    EXPECT_EQ(6u, g_rkIQFilter.FilterCount());
    pump.UninitP2P();
    pump.UninitP2P();
    EXPECT_EQ(0u, g_rkIQFilter.FilterCount());
    EXPECT_EQ(-1, pump.TermianteRemoteControl(1, 0));
    pump.SetSessionExtendConfig(1, 0, 1);  // nothing to forward to

    pump.InitP2P();  // released by the pump's destructor
    EXPECT_EQ(6u, g_rkIQFilter.FilterCount());
    EXPECT_GE(pump.CurrentTime(), 0);
  }
  EXPECT_EQ(0u, g_rkIQFilter.FilterCount());
  EXPECT_EQ(nullptr, g_tamoXmppPump);
  talk_base::RunPending();
}

TEST(TamoXmppPump, PumpThatNeverSignedInFreesItsClient) {
  int before = buzz::testing::FakeXmppSocket::live_count();
  {
    TamoXmppPump pump(nullptr);
    ASSERT_NE(nullptr, pump.client());
    // The client owns the socket it was given: it goes with the client.
    pump.client()->Connect(buzz::testing::AliceSettings(), "",
                           new buzz::testing::FakeXmppSocket(), nullptr);
    EXPECT_EQ(before + 1, buzz::testing::FakeXmppSocket::live_count());
  }
  EXPECT_EQ(before, buzz::testing::FakeXmppSocket::live_count());
}

// Once the stream has closed, the pump's runner deletes the XMPP client
// before the login client goes; a stanza posted in between must be refused
// without touching the deleted client.
TEST(LoginClient, SendAfterClosedStreamNeverTouchesTheClient) {
  TamoXmppPump pump(nullptr);
  LoginClient login(pump.client());
  pump.DoLogin(buzz::testing::AliceSettings(),
               new buzz::testing::FakeXmppSocket(), nullptr);
  pump.DoDisconnect();
  talk_base::RunPending();  // the runner deletes it
  EXPECT_TRUE(pump.AllChildrenDone());
  EXPECT_EQ(-1, login.SendMessage("<presence/>"));
  buzz::XmlElement stanza(buzz::QN_PRESENCE);
  EXPECT_EQ(-1, login.SendMessage(&stanza));
}

TEST(PresenceOutTask, TranslatesStatusRecords) {
  buzz::Status status;
  std::unique_ptr<buzz::XmlElement> el(
      buzz::PresenceOutTask::TranslateStatus(status));
  EXPECT_EQ("unavailable", el->Attr(buzz::QN_TYPE));
  EXPECT_EQ(nullptr, el->FirstElement());

  SetAvailable(buzz::Jid("alice@rokva.test/rk_a"), &status);
  el.reset(buzz::PresenceOutTask::TranslateStatus(status));
  EXPECT_FALSE(el->HasAttr(buzz::QN_TYPE));
  EXPECT_EQ(nullptr, el->FirstNamed(buzz::QN_SHOW));
  ASSERT_NE(nullptr, el->FirstNamed(buzz::QN_STATUS));
  EXPECT_EQ(nullptr, el->FirstNamed(buzz::QN_STATUS)->FirstChild());
  EXPECT_EQ("0", el->FirstNamed(buzz::QN_PRIORITY)->BodyText());
  const buzz::XmlElement* x = el->FirstNamed(buzz::QName("jabber:x:delay", "x"));
  ASSERT_NE(nullptr, x);
  EXPECT_EQ(17u, x->Attr(buzz::QName("", "stamp")).size());

  struct {
    buzz::Status::Show show;
    const char* text;  // null: no show child
  } cases[] = {{buzz::Status::SHOW_OFFLINE, nullptr},
               {buzz::Status::SHOW_XA, "xa"},
               {buzz::Status::SHOW_AWAY, "away"},
               {buzz::Status::SHOW_DND, "dnd"},
               {buzz::Status::SHOW_CHAT, "chat"},
               {buzz::Status::SHOW_NONE, "away"}};
  for (const auto& c : cases) {
    status.set_show(c.show);
    el.reset(buzz::PresenceOutTask::TranslateStatus(status));
    const buzz::XmlElement* show = el->FirstNamed(buzz::QN_SHOW);
    if (c.text == nullptr)
      EXPECT_EQ(nullptr, show);
    else
      EXPECT_EQ(c.text, show ? show->BodyText() : "") << c.show;
  }
}

TEST(LoginClient, ErrorTexts) {
  LoginClient client(nullptr);
  EXPECT_EQ("", client.strerror(buzz::XmppEngine::ENGINE_ERROR_NONE));
  EXPECT_EQ("User is not authorized (Check your username and password)",
            client.strerror(buzz::XmppEngine::ENGINE_ERROR_UNAUTHORIZED));
  EXPECT_EQ("Unknown error",
            client.strerror(static_cast<buzz::XmppEngine::Error>(11)));
  EXPECT_FALSE(client.IsLogined());
  EXPECT_EQ(-1, client.SendMessage("<ping/>"));
}

}  // namespace
