// IQ requests, the probe and the filter chain over a signed-in client on a
// fake socket.
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/probequerytask.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace {

using buzz::XmlElement;
using buzz::XmppIqTask;

// Counts the signals for each watched request. For a probe it also records the chosen JID at
// completion, while the probe is still alive because its deletion is only posted.
struct Recorder : public sigslot::has_slots<> {
  void OnComplete(XmppIqTask* task) {
    ++completed;
    buzz::ProbeQueryTask* probe = dynamic_cast<buzz::ProbeQueryTask*>(task);
    if (probe != nullptr)
      jid = probe->GetRKJID();
  }
  void OnTimeout(XmppIqTask*) { ++timed_out; }
  void OnDestroy(XmppIqTask*) { ++destroyed; }
  void Watch(XmppIqTask* task) {
    task->SignalComplete.connect(this, &Recorder::OnComplete);
    task->SignalTimeout.connect(this, &Recorder::OnTimeout);
    task->SignalDestroy.connect(this, &Recorder::OnDestroy);
  }
  int completed = 0;
  int timed_out = 0;
  int destroyed = 0;
  std::string jid;
};

// An iq get that is deleted both when answered and when its send task ends.
class DoubleDeleteRequest : public XmppIqTask {
 public:
  // Auto-delete stays on and delete-after-send is added, so both completion and the end of the
  // send task ask for deletion.
  explicit DoubleDeleteRequest(buzz::XmppIqTaskManager* manager)
      : XmppIqTask(manager) {
    delete_after_send_ = true;
  }
  XmlElement* QuerySendStanza() override {
    XmlElement* iq = new XmlElement(buzz::QN_IQ);
    iq->AddAttr(buzz::QN_TYPE, "get");
    // The id attribute is the request's own id, so the default IsMyResponse and the manager's id
    // fallback both match the answer.
    iq->AddAttr(buzz::QN_ID, GetTaskIDStr());
    iq->AddAttr(buzz::QN_TO, "bob@rokva.test/rk_b");
    return iq;
  }
};

class IqTaskTest : public ::testing::Test {
 protected:
  // The manager is made after sign-in so its parent is the signed-in client; whatever it writes
  // during setup is dropped, so each test sees only its own output.
  void SetUp() override {
    fixture_.SignIn();
    manager_ = new buzz::XmppIqTaskManager(fixture_.client);
    manager_->Start();
    Pump();
    fixture_.socket->TakeWritten();
  }
  // Runs the pump's wake-ups and the manager's own messages until quiet.
  void Pump() {
    // Five passes of up to 10 ms each; a message posted by a handler in one pass runs in a later
    // pass.
    for (int i = 0; i < 5; ++i)
      talk_base::Thread::Current()->ProcessMessages(10);
  }

  buzz::testing::FakeClientFixture fixture_;
  buzz::XmppIqTaskManager* manager_ = nullptr;  // the task tree owns it
};

TEST_F(IqTaskTest, IdsCountFromOneAndWrapAfter32000) {
  std::string first = manager_->GenIqRequestTaskID();
  // Four random characters, an underscore and "1" give six characters; the first five are the
  // prefix shared by every later id.
  ASSERT_EQ(6u, first.size());
  std::string prefix = first.substr(0, 5);
  EXPECT_EQ(prefix + "1", first);
  std::string id;
  for (int i = 2; i <= 32000; ++i)
    id = manager_->GenIqRequestTaskID();
  EXPECT_EQ(prefix + "32000", id);
  EXPECT_EQ(prefix + "1", manager_->GenIqRequestTaskID());
  EXPECT_EQ(manager_, g_lpXmppIQTaskManager);
}

// The stanza that goes out carries the probe's id inside the u element. An answer naming a
// different nonce is ignored, and the matching one completes the probe, which picks the rk_b
// resource over pc; auto-delete then brings exactly one destroy.
TEST_F(IqTaskTest, ProbeAnsweredByItsNonceCompletesAndIsDeleted) {
  Recorder recorder;
  buzz::ProbeQueryTask* probe =
      new buzz::ProbeQueryTask(manager_, "bob@rokva.test");
  recorder.Watch(probe);
  std::string id = probe->GetTaskIDStr();
  ASSERT_EQ(0, probe->SendStanza());
  Pump();
  std::string sent = fixture_.socket->TakeWritten();
  EXPECT_NE(std::string::npos, sent.find("type=\"probe\"")) << sent;
  EXPECT_NE(std::string::npos,
            sent.find("<u xmlns=\"ovra:probe\">" + id + "</u>"))
      << sent;

  // An answer for another nonce is not ours.
  fixture_.socket->Receive(
      "<presence from=\"bob@rokva.test\" type=\"probe\"><u xmlns=\"ovra:probe\">"
      "XXXX_9</u></presence>");
  Pump();
  EXPECT_EQ(0, recorder.completed);
  fixture_.socket->Receive(
      "<presence from=\"bob@rokva.test\" type=\"probe\"><u xmlns=\"ovra:probe\">" +
      id +
      "</u><items xmlns=\"ovra:probe\">"
      "<item jid=\"bob@rokva.test/pc\"/>"
      "<item jid=\"bob@rokva.test/rk_b\" app_ver=\"2\" app_type=\"m\"/>"
      "</items></presence>");
  Pump();
  EXPECT_EQ(1, recorder.completed);
  EXPECT_EQ("bob@rokva.test/rk_b", recorder.jid);
  EXPECT_EQ(1, recorder.destroyed);
  EXPECT_EQ(0, recorder.timed_out);
}

TEST_F(IqTaskTest, UnansweredProbeTimesOutAfter3000Ms) {
  Recorder recorder;
  buzz::ProbeQueryTask* probe = new buzz::ProbeQueryTask(manager_, "carol");
  recorder.Watch(probe);
  probe->SendStanza();
  Pump();
  // Waits of 2500 and then 1000 ms bracket the 3000 ms named in the test: nothing fires after the
  // first wait, and one time-out fires after the second.
  talk_base::Thread::Current()->ProcessMessages(2500);
  EXPECT_EQ(0, recorder.timed_out);
  talk_base::Thread::Current()->ProcessMessages(1000);
  EXPECT_EQ(1, recorder.timed_out);
  EXPECT_EQ(0, recorder.completed);
  EXPECT_EQ(1, recorder.destroyed);
}

// Completion and the end of the send task each call PostDelete; destroyed stays at 1 because the
// pending flag swallows the second call. The extra pump gives the send task's teardown and the
// posted message time to run.
TEST_F(IqTaskTest, RequestDeletedOnceWhenAnsweredAndSendEnded) {
  Recorder recorder;
  DoubleDeleteRequest* request = new DoubleDeleteRequest(manager_);
  recorder.Watch(request);
  std::string id = request->GetTaskIDStr();
  request->SendStanza();
  Pump();
  fixture_.socket->Receive("<iq type=\"result\" from=\"bob@rokva.test/rk_b\" id=\"" +
                           id + "\"/>");
  Pump();
  Pump();
  EXPECT_EQ(1, recorder.completed);
  EXPECT_EQ(1, recorder.destroyed);
}

// The probe's choice of JID, without a manager.
TEST(ProbeQueryTask, PicksFirstProductResourceInArrivalOrder) {
  // Each case gives the items of an answer and the JID the probe should choose from them, with an
  // empty string when it should choose none.
  struct Case {
    const char* items;
    const char* expected;
  } cases[] = {
      {"<item jid='a@d/pc'/><item jid='a@d/lup_1'/><item jid='a@d/rk_2'/>",
       "a@d/lup_1"},
      {"<item jid='a@d/rk_'/>", "a@d/rk_"},
      {"<item jid='a@d/xrk_1'/><item jid='a@d'/>", ""},
      {"<item jid='a@d/pc'/><item name='no jid'/><item jid='a@d/rk_1'/>", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    buzz::ProbeQueryTask probe(nullptr, "a@d");
    std::unique_ptr<XmlElement> answer(XmlElement::ForStr(
        std::string("<presence xmlns='jabber:client'><items xmlns='ovra:probe'>") +
        c.items + "</items></presence>"));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(probe.IsMyResponse(answer.get()));
    probe.OnIqResponse(answer.get());
    EXPECT_EQ(c.expected, probe.GetRKJID()) << c.items;
    EXPECT_EQ(-1, probe.SendStanza());  // no manager
  }
}

// Claims or declines by its flag and counts how often it was asked.
struct CountingFilter : public IIQFilter {
  explicit CountingFilter(bool claim) : claim(claim) {}
  bool Filter(const XmlElement*) override {
    ++asked;
    return claim;
  }
  bool claim;
  int asked = 0;
};

TEST(RKIQFilter, OffersInOrderUntilClaimed) {
  RKIQFilter chain;
  XmlElement iq(buzz::QN_IQ);
  // An empty chain claims nothing.
  EXPECT_FALSE(chain.Filter(&iq));
  CountingFilter decline(false), claim(true), after(true);
  chain.RegisterFilter(&decline);
  chain.RegisterFilter(&decline);
  chain.RegisterFilter(nullptr);
  chain.RegisterFilter(&claim);
  chain.RegisterFilter(&after);
  EXPECT_TRUE(chain.Filter(&iq));
  // Registering the same filter twice lists it twice, so it is asked twice before the claim; the
  // filter after the claim is never asked.
  EXPECT_EQ(2, decline.asked);
  EXPECT_EQ(1, claim.asked);
  EXPECT_EQ(0, after.asked);
  chain.UnregisterFilter(&decline);
  chain.UnregisterFilter(&claim);
  EXPECT_TRUE(chain.Filter(&iq));
  EXPECT_EQ(3, decline.asked);
  EXPECT_EQ(1, after.asked);
  // Three remain: one decline entry, the null entry and the after filter. So each unregister
  // removes a single entry, and the null entry is counted but never asked.
  EXPECT_EQ(3u, chain.FilterCount());
}

}  // namespace
