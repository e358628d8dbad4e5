/*
 * Tests XmppTask against a signed-in fake client. It checks registration from construction, the
 * stanza queue and NextStanza, refusal to send after a stop, sender matching for responses, and
 * the static iq builders and request matcher. MessageTask claims only message stanzas. It records
 * each id once when offered and again when a step consumes it, which separates being registered
 * from being run. Each test starts its tasks and pumps before the end, so the runner ends up
 * deleting them.
 */
#include "talk/xmpp/xmpptask.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace buzz {
namespace {

// Queues every message it is offered and reports their ids when stepped.
class MessageTask : public XmppTask {
 public:
  explicit MessageTask(XmppTaskParentInterface* parent)
      : XmppTask(parent, XmppEngine::HANDLER_GENERAL) {}

  // One stanza per step. STATE_START runs the step again for the next stanza; STATE_BLOCKED waits
  // until QueueStanza wakes the task.
  int ProcessStart() override {
    const XmlElement* stanza = NextStanza();
    if (!stanza) return STATE_BLOCKED;
    processed.push_back(stanza->Attr(QN_ID));
    return STATE_START;
  }

  bool HandleStanza(const XmlElement* stanza) override {
    // Returning false leaves every non-message stanza unclaimed by this task.
    if (stanza->Name() != QN_MESSAGE) return false;
    offered.push_back(stanza->Attr(QN_ID));
    QueueStanza(stanza);
    return true;
  }

  using XmppTask::MatchResponseIq;
  using XmppTask::NextStanza;
  using XmppTask::SendStanza;

  std::vector<std::string> offered;
  std::vector<std::string> processed;
};

class XmppTaskTest : public ::testing::Test,
                     public testing::FakeClientFixture {
 protected:
  void Message(const std::string& id) {
    socket->Receive("<message id='" + id + "'/>");
  }
};

// Registered from construction, started or not; unregistered at the stop,
// with what was still queued freed unread.
TEST_F(XmppTaskTest, HandlesStanzasFromConstructionUntilStopped) {
  SignIn();
  MessageTask* task = new MessageTask(client);
  // The message is offered before Start, because the constructor already registered the handler.
  Message("a");
  EXPECT_EQ((std::vector<std::string>{"a"}), task->offered);
  task->Start();
  Pump();
  EXPECT_EQ((std::vector<std::string>{"a"}), task->processed);
  Message("b");
  Pump();
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), task->processed);

  // After the abort and the pump the task is gone, so message c finds no handler; the earlier
  // output is taken first so only c's effect is checked.
  task->Abort();
  Pump();  // the runner deletes it
  socket->TakeWritten();
  Message("c");
  // Nobody claims a message now; it gets no answer.
  EXPECT_EQ("", socket->TakeWritten());
}

TEST_F(XmppTaskTest, NextStanzaOnAnEmptyQueueIsNull) {
  SignIn();
  MessageTask* task = new MessageTask(client);
  // Nothing has arrived yet, so the queue is empty; after one message, one stanza comes out and
  // then null again.
  EXPECT_EQ(nullptr, task->NextStanza());
  Message("x");
  const XmlElement* first = task->NextStanza();
  ASSERT_NE(nullptr, first);
  EXPECT_EQ("x", first->Attr(QN_ID));
  EXPECT_EQ(nullptr, task->NextStanza());
  // Started and pumped only so the runner takes ownership of the task and deletes it.
  task->Start();
  Pump();
}

TEST_F(XmppTaskTest, StoppedTaskSendsNothing) {
  SignIn();
  MessageTask* task = new MessageTask(client);
  XmlElement message(QN_MESSAGE);
  EXPECT_EQ(ENGINE_RESULT_OK, task->SendStanza(&message));
  EXPECT_EQ("<message/>", socket->TakeWritten());
  task->Start();
  task->Abort();
  // The stop set stopped_, so SendStanza returns BAD_STATE without reaching the client and nothing
  // is written.
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, task->SendStanza(&message));
  EXPECT_EQ("", socket->TakeWritten());
  Pump();
}

// An empty expected sender stands for the server: no "from", the own domain
// or the own bare JID; a non-empty one must match exactly.
TEST_F(XmppTaskTest, MatchesResponsesBySender) {
  SignIn();
  MessageTask* task = new MessageTask(client);
  struct Row {
    const char* from;  // null: no attribute
    const char* expected;
    bool match;
  } rows[] = {
      {nullptr, "", true},
      {"rokva.test", "", true},
      {"alice@rokva.test", "", true},
      {"alice@rokva.test/rk_test", "", false},
      {"bob@rokva.test/r", "bob@rokva.test/r", true},
      {"BOB@rokva.test/r", "bob@rokva.test/r", true},
      {"rokva.test", "bob@rokva.test/r", false},
      {"bob@rokva.test/R", "bob@rokva.test/r", false},
  };
  // Each row is tried with the matching id 7 and with id 8, which must fail whatever the sender.
  // The table shows the node compared without case (BOB) but the resource compared with case (R).
  for (const Row& row : rows) {
    XmlElement iq(QN_IQ);
    iq.AddAttr(QN_ID, "7");
    if (row.from) iq.AddAttr(QN_FROM, row.from);
    EXPECT_EQ(row.match, task->MatchResponseIq(&iq, Jid(row.expected), "7"))
        << (row.from ? row.from : "(none)") << " vs " << row.expected;
    EXPECT_FALSE(task->MatchResponseIq(&iq, Jid(row.expected), "8"));
  }
  task->Start();
  Pump();
}

TEST(XmppTaskStatic, BuildsAndMatchesIqs) {
  std::unique_ptr<XmlElement> bare(XmppTask::MakeIq("", Jid(), ""));
  EXPECT_EQ("<cli:iq xmlns:cli=\"jabber:client\"/>", bare->Str());
  std::unique_ptr<XmlElement> full(
      XmppTask::MakeIq("get", Jid("bob@rokva.test/r"), "9"));
  EXPECT_EQ("<cli:iq type=\"get\" to=\"bob@rokva.test/r\" id=\"9\" "
            "xmlns:cli=\"jabber:client\"/>",
            full->Str());

  XmlElement query(QN_IQ);
  std::unique_ptr<XmlElement> result(XmppTask::MakeIqResult(&query));
  // A query without from or id still yields an id attribute, empty, and no to.
  EXPECT_EQ("<cli:iq type=\"result\" id=\"\" xmlns:cli=\"jabber:client\"/>",
            result->Str());
  query.AddAttr(QN_FROM, "bob@rokva.test/r");
  query.AddAttr(QN_ID, "4");
  result.reset(XmppTask::MakeIqResult(&query));
  EXPECT_EQ("<cli:iq type=\"result\" to=\"bob@rokva.test/r\" id=\"4\" "
            "xmlns:cli=\"jabber:client\"/>",
            result->Str());

  query.AddAttr(QN_TYPE, "set");
  query.AddElement(new XmlElement(QN_JINGLE_INFO_QUERY, true));
  EXPECT_TRUE(XmppTask::MatchRequestIq(&query, "set", QN_JINGLE_INFO_QUERY));
  EXPECT_FALSE(XmppTask::MatchRequestIq(&query, "get", QN_JINGLE_INFO_QUERY));
  // Fails because the query has no bind child, although the type matches.
  EXPECT_FALSE(XmppTask::MatchRequestIq(&query, "set", QN_BIND_BIND));
}

}  // namespace
}  // namespace buzz
