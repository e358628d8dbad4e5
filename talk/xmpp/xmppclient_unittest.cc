#include "talk/xmpp/xmppclient.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/cryptstring.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlparser.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace buzz {
namespace {

using testing::FakeXmppSocket;

class StateRecorder : public sigslot::has_slots<> {
 public:
  void OnState(XmppEngine::State state) { states.push_back(state); }
  void OnLogInput(const char* bytes, int len) { input.append(bytes, len); }
  void OnLogOutput(const char* bytes, int len) { output.append(bytes, len); }
  std::vector<int> states;
  std::string input;
  std::string output;
};

class XmppClientTest : public ::testing::Test,
                       public testing::FakeClientFixture,
                       public sigslot::has_slots<> {
 public:
  void OnClosed(XmppEngine::State state) {
    if (state == XmppEngine::ENGINE_STATE_CLOSED)
      error_at_close_ = client_->GetError(nullptr);
  }

 protected:
  XmppClientTest() : client_(client), socket_(socket) {
    client->SignalStateChange.connect(&recorder_, &StateRecorder::OnState);
    client->SignalLogInput.connect(&recorder_, &StateRecorder::OnLogInput);
    client->SignalLogOutput.connect(&recorder_, &StateRecorder::OnLogOutput);
  }

  int error_at_close_ = -1;
  StateRecorder recorder_;
  XmppClient* client_;
  FakeXmppSocket* socket_;
};

TEST_F(XmppClientTest, SignsInOverItsSocket) {
  SignIn();
  ASSERT_EQ(1u, socket_->connect_calls.size());
  EXPECT_EQ(5222, socket_->connect_calls[0].port());
  EXPECT_EQ("alice@rokva.test/rk_test", client_->jid().Str());
  EXPECT_EQ((std::vector<int>{2, 3}), recorder_.states);
  EXPECT_EQ(0u, recorder_.output.find(testing::kClientHeader));
  EXPECT_NE(std::string::npos, recorder_.input.find(testing::kBindResult));
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_NONE, client_->GetError(nullptr));
}

TEST_F(XmppClientTest, ConnectRefusesNoSocketAndASecondOne) {
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT,
            client_->Connect(testing::AliceSettings(), "", nullptr, nullptr));
  EXPECT_EQ(XmppEngine::ENGINE_STATE_NONE, client_->GetState());
  EXPECT_EQ(nullptr, client_->engine());
  int subcode = -1;
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_NONE, client_->GetError(&subcode));
  EXPECT_EQ(0, subcode);
  EXPECT_EQ(nullptr, client_->GetStreamError());
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, client_->Disconnect());

  Start();
  FakeXmppSocket* second = new FakeXmppSocket();
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE,
            client_->Connect(testing::AliceSettings(), "", second, nullptr));
  delete second;
}

// 10000 waiting bytes are read as 4096, 4096 and 1808, each logged and
// parsed in order.
TEST_F(XmppClientTest, DrainsTheSocketIn4096ByteReads) {
  SignIn();
  socket_->read_sizes.clear();
  const std::string head = "<message id='big'><body>";
  const std::string tail = "</body></message>";
  std::string stanza =
      head + std::string(10000 - head.size() - tail.size(), 'x') + tail;
  recorder_.input.clear();
  socket_->Receive(stanza);
  EXPECT_EQ((std::vector<size_t>{4096, 4096, 1808}), socket_->read_sizes);
  EXPECT_EQ(stanza, recorder_.input);
  // Unclaimed: a message gets no answer, the stream stays open.
  EXPECT_EQ(XmppEngine::ENGINE_STATE_OPEN, client_->GetState());
}

// The closed state reaches the driver once, however it comes.
TEST_F(XmppClientTest, ReportsTheClosedStateOnce) {
  SignIn();
  socket_->Receive("</stream:stream>");
  EXPECT_EQ((std::vector<int>{2, 3, 4}), recorder_.states);
  EXPECT_EQ(1, socket_->close_calls);
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_DOCUMENT_CLOSED, client_->GetError(nullptr));
  EXPECT_EQ(ENGINE_RESULT_OK, client_->Disconnect());
  EXPECT_EQ((std::vector<int>{2, 3, 4}), recorder_.states);
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, client_->Disconnect());
  // The engine outlives the socket, so the reason stays readable.
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_DOCUMENT_CLOSED, client_->GetError(nullptr));
  Pump();
}

TEST_F(XmppClientTest, DisconnectClosesTheStream) {
  SignIn();
  EXPECT_EQ(ENGINE_RESULT_OK, client_->Disconnect());
  ASSERT_GE(recorder_.output.size(), 16u);
  EXPECT_EQ("</stream:stream>",
            recorder_.output.substr(recorder_.output.size() - 16));
  EXPECT_EQ((std::vector<int>{2, 3, 4}), recorder_.states);
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_NONE, client_->GetError(nullptr));
  Pump();
}

// The task then ends in error and the runner deletes the client.
TEST_F(XmppClientTest, FailedSocketConnectClosesAtOnce) {
  socket_->connect_result = false;
  client_->SignalStateChange.connect(static_cast<XmppClientTest*>(this),
                                     &XmppClientTest::OnClosed);
  int live = FakeXmppSocket::live_count();
  Start();  // pumps once: the runner deletes the client, its socket with it
  EXPECT_EQ((std::vector<int>{4}), recorder_.states);
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_NONE, error_at_close_);
  EXPECT_TRUE(pump->AllChildrenDone());
  EXPECT_EQ(live - 1, FakeXmppSocket::live_count());
}

// A socket close reaches the engine as the connection's end.
TEST_F(XmppClientTest, SocketCloseEndsTheStream) {
  SignIn();
  socket_->error_code = 0;
  socket_->Close();
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_CONNECTION_CLOSED, client_->GetError(nullptr));
  EXPECT_EQ((std::vector<int>{2, 3, 4}), recorder_.states);
  Pump();
}

// Destroying the client (here with its runner) while its socket is open must
// not reach into the destroyed engine when the socket closes; the socket goes
// with the client.
TEST_F(XmppClientTest, DestroyedWithItsSocketOpen) {
  SignIn();
  int live = FakeXmppSocket::live_count();
  pump.reset();
  EXPECT_EQ((std::vector<int>{2, 3}), recorder_.states);
  EXPECT_EQ(live - 1, FakeXmppSocket::live_count());
}

// Keeps the "id" of every stanza offered to it.
class IdRecorder : public XmppStanzaHandler {
 public:
  bool HandleStanza(const XmlElement* stanza) override {
    ids.push_back(stanza->Attr(QN_ID));
    return true;
  }
  std::vector<std::string> ids;
};

std::string Repeat(const std::string& piece, int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A well-formed stanza over a per-stanza limit, which any other user can have
// the server relay, is dropped with a warning; the stanza after it arrives
// and the client stays signed in, one such stanza after another.
TEST_F(XmppClientTest, DropsOversizedStanzasAndStaysSignedIn) {
  SignIn();
  IdRecorder recorder;
  client_->engine()->AddStanzaHandler(&recorder, XmppEngine::HANDLER_GENERAL);
  std::string attributes;
  for (int i = 0; i <= XmlParser::kMaxAttributes; ++i)
    attributes += " a" + std::to_string(i) + "=''";
  struct Row {
    const char* what;
    std::string stanza;
  } rows[] = {
      {"nested 300 deep", "<message id='bad' from='bob@rokva.test/x'><body>" +
                              Repeat("<b>", 300) + Repeat("</b>", 300) +
                              "</body></message>"},
      {"too many nodes",
       "<message id='bad'>" + Repeat("<i/>", XmlParser::kMaxStanzaNodes) +
           "</message>"},
      {"too many attributes", "<message id='bad'" + attributes + "/>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    recorder.ids.clear();
    talk_base::LogCapture log(talk_base::LS_WARNING);
    socket_->Receive("<message id='before'/>" + row.stanza +
                     "<message id='after'><body>hi</body></message>");
    EXPECT_EQ((std::vector<std::string>{"before", "after"}), recorder.ids);
    EXPECT_EQ(XmppEngine::ENGINE_STATE_OPEN, client_->GetState());
    EXPECT_NE(std::string::npos, log.text().find("Dropped an incoming stanza"));
  }
  EXPECT_EQ((std::vector<int>{2, 3}), recorder_.states);
  client_->engine()->RemoveStanzaHandler(&recorder);
}

// What breaks the stream itself closes it with an XML error: one piece of
// markup longer than the cap, caught with the read that went over it.
TEST(XmppClient, LongMarkupClosesTheStream) {
  const std::string long_run(XmlParser::kMaxTokenBytes, 'x');
  struct Row {
    const char* what;
    std::string open;
  } rows[] = {
      {"attribute value", "<message a='"},
      {"element name", "<message><x"},
      {"comment", "<message><!--"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    testing::FakeClientFixture fixture;
    fixture.SignIn();
    fixture.socket->Receive(row.open + long_run);
    EXPECT_EQ(XmppEngine::ENGINE_STATE_CLOSED, fixture.client->GetState());
    EXPECT_EQ(XmppEngine::ENGINE_ERROR_XML, fixture.client->GetError(nullptr));
    fixture.Pump();
  }
}

}  // namespace
}  // namespace buzz
