/*
 * Tests the record parser and JingleInfoTask over a fake signed-in client. Each test sends a query
 * through the fixture, feeds reply or push stanzas into the fake socket and pumps the task tree.
 * It then checks what Receiver recorded from SignalJingleInfo, what was written back and what
 * reached g_rk_extend_vars.
 */
#include "rkcore/src/rkcore/jni/xmpphelp/jingleinfotask.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace buzz {
namespace {

// Items split on commas, keys and values are trimmed, and the first '=' divides them. Items
// lacking a key or a value are dropped, and a later duplicate key wins.
TEST(ParseMap2, SplitsTrimsAndSkipsBadItems) {
  struct Row {
    std::string text;
    std::map<std::string, std::string> expected;
  } rows[] = {
      {"", {}},
      {",,,", {}},
      {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
      {" a \t= 1\r\n ,,b=2,", {{"a", "1"}, {"b", "2"}}},
      {"noequals,=v,k=,  = ,c=3", {{"c", "3"}}},
      {"k=a=b,k2==", {{"k", "a=b"}, {"k2", "="}}},
      {"k=1,k=2", {{"k", "2"}}},
  };
  for (const Row& row : rows) {
    std::map<std::string, std::string> out;
    ParseMap2(row.text, out);
    EXPECT_EQ(row.expected, out) << "'" << row.text << "'";
  }
  EXPECT_EQ("x y", trim(" \t\r\nx y\n"));
  EXPECT_EQ("", trim(" \t "));
}

class Receiver : public sigslot::has_slots<> {
 public:
  void OnInfo(const std::string& token, const std::vector<std::string>& relays,
              const std::vector<talk_base::SocketAddress>& stun) {
    // Counts the signals and keeps only the values of the last one.
    ++calls;
    this->token = token;
    relay_hosts = relays;
    stun_hosts.clear();
    for (const auto& address : stun) stun_hosts.push_back(address.ToString());
  }
  int calls = 0;
  std::string token;
  std::vector<std::string> relay_hosts;
  std::vector<std::string> stun_hosts;
};

class JingleInfoTaskTest : public ::testing::Test,
                           public testing::FakeClientFixture {
 protected:
  void SetUp() override {
    SignIn();
    task_ = new JingleInfoTask(client);
    task_->SignalJingleInfo.connect(&receiver_, &Receiver::OnInfo);
    task_->Start();
    Pump();
  }

  // Sends a query and returns its id, checking the query's bytes.
  std::string Query() {
    // Discards earlier output so the check below sees only this query.
    socket->TakeWritten();
    task_->RefreshJingleInfoNow();
    Pump();
    std::string sent = socket->TakeWritten();
    size_t at = sent.find("id=\"");
    EXPECT_NE(std::string::npos, at);
    // The id is the text between id=" and the next quote; the reply must carry it to be matched.
    std::string id = sent.substr(at + 4, sent.find('"', at + 4) - at - 4);
    EXPECT_EQ("<iq type=\"get\" id=\"" + id +
                  "\"><query xmlns=\"classic:jingleinfo\"/></iq>",
              sent);
    return id;
  }

  void Answer(const std::string& id, const std::string& query_body,
              const std::string& attributes = "") {
    socket->Receive("<iq type='result' id='" + id + "'" + attributes +
                    "><query xmlns='classic:jingleinfo'>" + query_body +
                    "</query></iq>");
    Pump();
  }

  JingleInfoTask* task_ = nullptr;  // owned by the pump
  Receiver receiver_;
};

// Every record is stored in order; the STUN servers come out of both
// containers, de-duplicated per container; bad ports are skipped.
TEST_F(JingleInfoTaskTest, StoresEveryRecordAndSignalsTheStunServers) {
  // Resets the global store so that only this answer's records are compared.
  g_rk_extend_vars = rk_extend_vars();
  std::string id = Query();
  const std::vector<std::string> records = {
      "stun.ip=10.0.0.1,stun.port=3478",
      "stun.ip=10.0.0.1, stun.port = 3478",  // same key: one address
      "relay.ip=10.0.0.9,relay.udp_port=3478,username=u,password=p",
      "stun.ip=10.0.0.2,stun.port=03478",  // leading zero: another key
      "stun.ip=10.0.0.3,stun.port=x",      // no digits: port 0
      "stun.ip=10.0.0.4,stun.port=70000",  // out of range: skipped
      "stun.ip=10.0.0.5,stun.port=-1",     // out of range: skipped
      "  ",                                // blank: stored, no address
  };
  std::string rk;
  for (const auto& record : records) rk += "<server>" + record + "</server>";
  // The first container is the unqualified form, because xmlns='' drops the inherited namespace;
  // the second is the namespaced one. The empty server element is skipped and not stored.
  Answer(id,
         "<p2p xmlns=''>" + rk + "<server></server></p2p>"
         "<p2p><server>stun.ip=10.0.0.1,stun.port=3478</server></p2p>");

  ASSERT_EQ(1, receiver_.calls);
  EXPECT_EQ("", receiver_.token);
  EXPECT_TRUE(receiver_.relay_hosts.empty());
  EXPECT_EQ((std::vector<std::string>{"10.0.0.1:3478", "10.0.0.2:3478",
                                      "10.0.0.3:0", "10.0.0.1:3478"}),
            receiver_.stun_hosts);
  std::vector<std::string> stored = records;
  // The second container's record is stored too; the blank record is stored, but the empty element
  // is not.
  stored.push_back("stun.ip=10.0.0.1,stun.port=3478");
  EXPECT_EQ(stored, g_rk_extend_vars.port_info());
}

TEST_F(JingleInfoTaskTest, SignalsAnEmptyListWithoutContainers) {
  std::string id = Query();
  Answer(id, "");
  EXPECT_EQ(1, receiver_.calls);
  EXPECT_TRUE(receiver_.stun_hosts.empty());
}

// Error replies and replies from someone else are not taken; the query waits.
TEST_F(JingleInfoTaskTest, TakesOnlyTheServersResult) {
  std::string id = Query();
  // Sent without a Pump; the next Answer pumps it together with the reply from a user.
  socket->Receive("<iq type='error' id='" + id + "'/>");
  Answer(id, "<p2p xmlns=''><server>stun.ip=1.2.3.4,stun.port=1</server></p2p>",
         " from='bob@rokva.test/r'");
  EXPECT_EQ(0, receiver_.calls);
  // The same id, sent from the server's own domain, is accepted.
  Answer(id, "<p2p xmlns=''><server>stun.ip=1.2.3.4,stun.port=1</server></p2p>",
         " from='rokva.test'");
  EXPECT_EQ(1, receiver_.calls);
  // Answered once: a repeat is nobody's.
  Answer(id, "");
  EXPECT_EQ(1, receiver_.calls);
}

// A push from the server is taken without any answer.
TEST_F(JingleInfoTaskTest, TakesPushesFromTheServerOnly) {
  socket->TakeWritten();
  socket->Receive("<iq type='set' id='p1' from='bob@rokva.test/r'>"
                  "<query xmlns='classic:jingleinfo'/></iq>");
  Pump();
  EXPECT_EQ(0, receiver_.calls);
  // A set from a user is left unhandled and gets an error reply with code 501.
  EXPECT_NE(std::string::npos, socket->TakeWritten().find("code=\"501\""));
  socket->Receive("<iq type='set' id='p2'><query xmlns='classic:jingleinfo'/></iq>");
  Pump();
  EXPECT_EQ(1, receiver_.calls);
  // A push with no sender is taken, and nothing is written back.
  EXPECT_EQ("", socket->TakeWritten());
}

}  // namespace
}  // namespace buzz
