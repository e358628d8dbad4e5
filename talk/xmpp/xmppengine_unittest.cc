/*
 * Exercises the engine directly, without any socket: one RecordingHandler serves as both output
 * handler and session handler and records writes, closes and states. SetUp configures a fresh
 * engine, and SignIn drives the PLAIN, bind and session exchange one step at a time, checking each
 * output. Most tests start from the open stream that SignIn leaves. Table-driven tests call SetUp
 * again and reset the handler for each row, so every row starts on a new engine.
 */
#include "talk/xmpp/xmppengine.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/cryptstring.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/plainsaslhandler.h"
#include "talk/xmpp/xmppstream_testutil.h"

namespace buzz {
namespace {

using testing::kBindResult;
using testing::kClientAuth;
using testing::kClientBind;
using testing::kClientHeader;
using testing::kClientSession;
using testing::kFeaturesBind;
using testing::kFeaturesPlain;
using testing::kSaslSuccess;
using testing::kServerHeader;
using testing::kSessionResult;
using talk_base::Secret;
using testing::RecordingHandler;


// A handler that records what it is offered and answers as told.
class StanzaRecorder : public XmppStanzaHandler {
 public:
  explicit StanzaRecorder(bool consume) : consume_(consume) {}
  // The constructor's flag decides the answer: true ends routing at this handler, false lets later
  // handlers see the stanza.
  bool HandleStanza(const XmlElement* stanza) override {
    // Stores the serialized form, so tests see the namespace prefix the engine gives parsed
    // stanzas.
    seen.push_back(stanza->Str());
    return consume_;
  }
  std::vector<std::string> seen;

 private:
  bool consume_;
};

class XmppEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting deletes any earlier engine when a table row calls SetUp again.
    engine_.reset(XmppEngine::Create());
    engine_->SetOutputHandler(&handler_);
    engine_->SetSessionHandler(&handler_);
    engine_->SetUser(Jid("alice", "rokva.test", ""));
    engine_->SetRequestedResource("rk_test");
    engine_->SetTls(TLS_OPTION_WHEN_OFFERED);
    // The engine takes ownership of this handler, which is why nothing deletes it here.
    engine_->SetSaslHandler(new PlainSaslHandler(
        Jid("alice", "rokva.test", ""), Secret("secret"), true));
  }

  // The result is ignored; tests check the effects instead.
  void Input(const std::string& bytes) {
    engine_->HandleInput(bytes.data(), bytes.size());
  }

  // Runs the whole sign-in; every step's output is checked byte for byte.
  void SignIn() {
    ASSERT_EQ(ENGINE_RESULT_OK, engine_->Connect());
    ASSERT_EQ(kClientHeader, handler_.TakeOutput());
    // The header and the features arrive as separate chunks, so the engine must keep parser state
    // across HandleInput calls.
    Input(kServerHeader);
    Input(kFeaturesPlain);
    ASSERT_EQ(kClientAuth, handler_.TakeOutput());
    Input(kSaslSuccess);
    // After SASL success the client opens the stream again with a new header.
    ASSERT_EQ(kClientHeader, handler_.TakeOutput());
    Input(kServerHeader);
    Input(kFeaturesBind);
    ASSERT_EQ(kClientBind, handler_.TakeOutput());
    Input(kBindResult);
    ASSERT_EQ(kClientSession, handler_.TakeOutput());
    Input(kSessionResult);
    ASSERT_EQ(XmppEngine::ENGINE_STATE_OPEN, engine_->GetState());
  }

  int Error(int* subcode = nullptr) { return engine_->GetError(subcode); }

  // Declared before engine_ so it is destroyed after the engine, which keeps a pointer to it.
  RecordingHandler handler_;
  std::unique_ptr<XmppEngine> engine_;
};

// The happy path of the sign-in, with the states reported on the way.
TEST_F(XmppEngineTest, SignsInWithPlainAndBindsTheResource) {
  SignIn();
  EXPECT_EQ("alice@rokva.test/rk_test", engine_->FullJid().Str());
  EXPECT_EQ((std::vector<int>{2, 3}), handler_.states);
  EXPECT_FALSE(engine_->IsEncrypted());
  EXPECT_EQ(0, Error());
}

// Stanzas sent during the sign-in go out after the session result, in order,
// in the write that follows it; raw text is refused until then.
TEST_F(XmppEngineTest, HoldsStanzasUntilTheSessionIsEstablished) {
  ASSERT_EQ(ENGINE_RESULT_OK, engine_->Connect());
  XmlElement first(QN_PRESENCE);
  XmlElement second(QN_IQ);
  second.AddAttr(QN_TYPE, "get");
  EXPECT_EQ(ENGINE_RESULT_OK, engine_->SendStanza(&first));
  EXPECT_EQ(ENGINE_RESULT_OK, engine_->SendStanza(&second));
  // Raw text is refused while opening, whereas stanzas are accepted and held.
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SendRaw("<x/>"));
  Input(kServerHeader);
  Input(kFeaturesPlain);
  Input(kSaslSuccess);
  Input(kServerHeader);
  Input(kFeaturesBind);
  Input(kBindResult);
  // After the bind result the last write is the session request alone, so the held stanzas have
  // not gone out yet.
  EXPECT_EQ(std::string(kClientSession), handler_.writes.back());
  Input(kSessionResult);
  // Both held stanzas leave in the single write that follows the session result, in the order they
  // were sent.
  EXPECT_EQ("<presence/><iq type=\"get\"/>", handler_.writes.back());
  EXPECT_EQ(ENGINE_RESULT_OK, engine_->SendRaw("<x/>"));
  EXPECT_EQ("<x/>", handler_.writes.back());
}

// A message between the bind request and its result is ignored.
TEST_F(XmppEngineTest, IgnoresOtherStanzasWhileBinding) {
  StanzaRecorder recorder(true);
  // A consuming general handler that must be offered nothing during the bind.
  engine_->AddStanzaHandler(&recorder, XmppEngine::HANDLER_GENERAL);
  engine_->Connect();
  Input(kServerHeader);
  Input(kFeaturesPlain);
  Input(kSaslSuccess);
  Input(kServerHeader);
  Input(kFeaturesBind);
  handler_.TakeOutput();
  Input("<message from='bob@rokva.test/x'><body>hi</body></message>"
        "<iq type='get' id='q' from='rokva.test'><ping xmlns='urn:xmpp:ping'/>"
        "</iq>");
  // Neither the message nor the ping gets an answer while binding, not even an error reply.
  EXPECT_EQ("", handler_.TakeOutput());
  Input(kBindResult);
  Input(kSessionResult);
  EXPECT_EQ(XmppEngine::ENGINE_STATE_OPEN, engine_->GetState());
  EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(XmppEngineTest, RefusesSettersAndInputInTheWrongState) {
  // Before Connect the state is none, so input is refused.
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->HandleInput("<a/>", 4));
  ASSERT_EQ(ENGINE_RESULT_OK, engine_->Connect());
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->Connect());
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SetUser(Jid("x@y")));
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SetRequestedResource("r"));
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SetTls(TLS_OPTION_NEVER));
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SetTlsServer("a", "b"));
  // Refused after Connect even when the argument is null.
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SetOutputHandler(nullptr));
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SetSessionHandler(nullptr));
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SetSaslHandler(nullptr));
  // The values set before Connect are still reported.
  EXPECT_EQ("alice@rokva.test", engine_->GetUser().Str());
  EXPECT_EQ("rk_test", engine_->GetRequestedResource());
  EXPECT_EQ(TLS_OPTION_WHEN_OFFERED, engine_->GetTls());
}

TEST(XmppEngineHeader, NamesTheTlsServerHostAndTheLanguage) {
  struct Row {
    std::string tls_host;
    std::string lang;
    std::string expected_start;
  } rows[] = {
      {"", "", "<stream:stream to=\"rokva.test\" xml:lang=\"*\" "},
      {"", "zh-CN", "<stream:stream to=\"rokva.test\" xml:lang=\"zh-CN\" "},
      {"talk.rokva.test", "", "<stream:stream to=\"talk.rokva.test\" xml:lang=\"*\" "},
  };
  for (const Row& row : rows) {
    RecordingHandler handler;
    // Each row uses its own engine, with no session or SASL handler, and checks only the opening
    // header.
    std::unique_ptr<XmppEngine> engine(XmppEngine::Create());
    engine->SetOutputHandler(&handler);
    engine->SetUser(Jid("alice@rokva.test"));
    // A TLS server host replaces the user's domain in the header's "to"; an empty language becomes
    // "*".
    if (!row.tls_host.empty()) engine->SetTlsServer(row.tls_host, "");
    engine->SetLanguage(row.lang);
    engine->Connect();
    // Connect produces exactly one write.
    ASSERT_EQ(1u, handler.writes.size());
    EXPECT_EQ(0u, handler.writes[0].find(row.expected_start)) << handler.writes[0];
    EXPECT_EQ("\r\n", handler.writes[0].substr(handler.writes[0].size() - 2));
  }
}

TEST_F(XmppEngineTest, DisconnectWritesTheStreamEndOnlyWhenOpen) {
  SignIn();
  handler_.TakeOutput();
  EXPECT_EQ(ENGINE_RESULT_OK, engine_->Disconnect());
  // The stream end tag is written only because the stream was open.
  EXPECT_EQ("</stream:stream>", handler_.TakeOutput());
  EXPECT_EQ(1, handler_.closes);
  EXPECT_EQ((std::vector<int>{2, 3, 4}), handler_.states);
  EXPECT_EQ(0, Error());
  // A second Disconnect still returns OK, but the connection is not closed again.
  EXPECT_EQ(ENGINE_RESULT_OK, engine_->Disconnect());
  EXPECT_EQ(1, handler_.closes);
  // Once closed, sending and input are both refused.
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->SendStanza(nullptr));
  EXPECT_EQ(ENGINE_RESULT_BAD_STATE, engine_->HandleInput("<a/>", 4));

  RecordingHandler opening;
  std::unique_ptr<XmppEngine> engine(XmppEngine::Create());
  engine->SetOutputHandler(&opening);
  engine->SetUser(Jid("alice@rokva.test"));
  engine->Connect();
  opening.TakeOutput();
  // The stream is only opening here, so Disconnect writes no end tag but still closes the
  // connection once.
  engine->Disconnect();
  EXPECT_EQ("", opening.TakeOutput());
  EXPECT_EQ(1, opening.closes);
}

// The first error wins; a later close or stream error changes nothing.
TEST_F(XmppEngineTest, ConnectionClosedKeepsTheFirstError) {
  struct Row {
    int subcode;
    int error;
  } rows[] = {{0, XmppEngine::ENGINE_ERROR_CONNECTION_CLOSED},
              {ECONNRESET, XmppEngine::ENGINE_ERROR_SOCKET}};
  for (const Row& row : rows) {
    SetUp();
    // Assigning in place keeps the handler's address, so the pointer the new engine holds stays
    // valid.
    handler_ = RecordingHandler();
    SignIn();
    engine_->ConnectionClosed(row.subcode);
    int subcode = -1;
    EXPECT_EQ(row.error, Error(&subcode));
    EXPECT_EQ(row.subcode, subcode);
    // A later close with another errno changes neither the error nor the subcode, and closes
    // nothing again.
    engine_->ConnectionClosed(EPIPE);
    EXPECT_EQ(row.error, Error(&subcode));
    EXPECT_EQ(row.subcode, subcode);
    EXPECT_EQ(1, handler_.closes);
  }
}

// What the server sends after the sign-in that ends the stream.
TEST_F(XmppEngineTest, EndsTheStreamOnServerCloseAndBadInput) {
  struct Row {
    const char* input;
    int error;
  } rows[] = {
      {"</stream:stream>", XmppEngine::ENGINE_ERROR_DOCUMENT_CLOSED},
      {"<message><body></message>", XmppEngine::ENGINE_ERROR_XML},
      {"<undeclared:x/>", XmppEngine::ENGINE_ERROR_XML},
      {"<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
       "</stream:error>",
       XmppEngine::ENGINE_ERROR_STREAM},
      {kServerHeader, XmppEngine::ENGINE_ERROR_XML},
  };
  for (const Row& row : rows) {
    SetUp();
    handler_ = RecordingHandler();
    SignIn();
    Input(row.input);
    EXPECT_EQ(row.error, Error()) << row.input;
    EXPECT_EQ(XmppEngine::ENGINE_STATE_CLOSED, engine_->GetState());
    EXPECT_EQ(1, handler_.closes);
    EXPECT_EQ(4, handler_.states.back());
    // Only a stream error keeps its element; every other ending leaves GetStreamError null.
    if (row.error == XmppEngine::ENGINE_ERROR_STREAM) {
      ASSERT_NE(nullptr, engine_->GetStreamError());
      EXPECT_EQ(QN_STREAM_ERROR, engine_->GetStreamError()->Name());
    } else {
      EXPECT_EQ(nullptr, engine_->GetStreamError());
    }
  }
}

TEST_F(XmppEngineTest, SessionResultWithStreamErrorInOneChunkNeverOpens) {
  engine_->Connect();
  Input(kServerHeader);
  Input(kFeaturesPlain);
  Input(kSaslSuccess);
  Input(kServerHeader);
  Input(kFeaturesBind);
  Input(kBindResult);
  // The session result and a stream error arrive in one chunk.
  Input(std::string(kSessionResult) +
        "<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
        "</stream:error>");
  // The engine goes from opening straight to closed and never reports open.
  EXPECT_EQ((std::vector<int>{2, 4}), handler_.states);
  EXPECT_EQ(XmppEngine::ENGINE_ERROR_STREAM, Error());
}

TEST_F(XmppEngineTest, NextIdCountsFromZeroAndFeedsTheSignIn) {
  // The id counter starts at 0 before any Connect.
  EXPECT_EQ("0", engine_->NextId());
  EXPECT_EQ("1", engine_->NextId());
  engine_->Connect();
  Input(kServerHeader);
  Input(kFeaturesPlain);
  Input(kSaslSuccess);
  Input(kServerHeader);
  // Clears earlier output so that only the bind request is searched.
  handler_.TakeOutput();
  Input(kFeaturesBind);
  // The bind request carries 2, the value after the two ids taken above, so the sign-in shares the
  // same counter.
  EXPECT_NE(std::string::npos, handler_.TakeOutput().find("id=\"2\""));
}

// Observers see everything; the consuming bands go in order; level 0 and
// whitespace between stanzas never reach anyone.
TEST_F(XmppEngineTest, RoutesStanzasByHandlerLevel) {
  SignIn();
  StanzaRecorder none(true), observer(true), reply(true), general1(true),
      general2(true), fallback(true);
  engine_->AddStanzaHandler(&none, XmppEngine::HANDLER_NONE);
  engine_->AddStanzaHandler(&observer, XmppEngine::HANDLER_OBSERVE);
  engine_->AddStanzaHandler(&general1, XmppEngine::HANDLER_GENERAL);
  engine_->AddStanzaHandler(&general2, XmppEngine::HANDLER_GENERAL);
  engine_->AddStanzaHandler(&fallback, XmppEngine::HANDLER_FALLBACK);
  // Added last, yet reached first: routing follows the bands, not the order of registration.
  engine_->AddStanzaHandler(&reply, XmppEngine::HANDLER_REPLY);

  // The observer sees the message and reply consumes it, so general1 is never offered it; the
  // whitespace reaches no handler.
  Input("  \n<message id='1'/>\n  ");
  EXPECT_TRUE(none.seen.empty());
  EXPECT_EQ(1u, observer.seen.size());
  EXPECT_EQ(1u, reply.seen.size());
  EXPECT_TRUE(general1.seen.empty());

  EXPECT_EQ(ENGINE_RESULT_OK, engine_->RemoveStanzaHandler(&reply));
  // With reply gone, general1 is first in its band and consumes the message, so general2 and
  // fallback never see it.
  Input("<message id='2'/>");
  EXPECT_EQ(2u, observer.seen.size());
  EXPECT_EQ(1u, general1.seen.size());
  EXPECT_TRUE(general2.seen.empty());
  EXPECT_TRUE(fallback.seen.empty());
  // The parsed stanza is re-serialized with the jabber:client namespace under the "cli" prefix.
  EXPECT_EQ("<cli:message id=\"2\" xmlns:cli=\"jabber:client\"/>",
            general1.seen[0]);

  // Registered twice: removed everywhere at once.
  engine_->AddStanzaHandler(&general1, XmppEngine::HANDLER_FALLBACK);
  EXPECT_EQ(ENGINE_RESULT_OK, engine_->RemoveStanzaHandler(&general1));
  // A second removal finds nothing and is refused.
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT, engine_->RemoveStanzaHandler(&general1));
  Input("<message id='3'/>");
  EXPECT_EQ(1u, general1.seen.size());
  // Message 3 went to general2, the next consuming handler in line.
  EXPECT_EQ(1u, general2.seen.size());
}

// Out-of-range levels and conditions are refused instead of indexing tables.
TEST_F(XmppEngineTest, RefusesLevelsAndConditionsOutOfRange) {
  SignIn();
  StanzaRecorder recorder(true);
  // Level 6 is one past HANDLER_FALLBACK, and -1 is below HANDLER_NONE.
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT,
            engine_->AddStanzaHandler(&recorder,
                                      static_cast<XmppEngine::HandlerLevel>(6)));
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT,
            engine_->AddStanzaHandler(&recorder,
                                      static_cast<XmppEngine::HandlerLevel>(-1)));
  XmlElement iq(QN_IQ);
  handler_.TakeOutput();
  // 21 is one past STANZA_ERROR_UNEXPECTED_REQUEST (20), the last condition.
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT,
            engine_->SendStanzaError(&iq, static_cast<XmppStanzaError>(21), ""));
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT,
            engine_->SendStanzaError(&iq, static_cast<XmppStanzaError>(-1), ""));
  // A refused call writes nothing.
  EXPECT_EQ("", handler_.TakeOutput());
}

TEST_F(XmppEngineTest, AnswersOnlyUnclaimedIqRequests) {
  SignIn();
  handler_.TakeOutput();
  Input("<iq type='get' id='5' from='bob@rokva.test/rk_1' to='alice@rokva.test/rk_test'>"
        "<query xmlns='urn:x'/></iq>");
  // The unclaimed get comes back as type error with the same id, addressed to the sender, with its
  // payload copied and a 501 feature-not-implemented condition of type cancel.
  EXPECT_EQ(
      "<iq type=\"error\" id=\"5\" to=\"bob@rokva.test/rk_1\"><query "
      "xmlns=\"urn:x\"/><error code=\"501\" type=\"cancel\"><feature-not-"
      "implemented xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>",
      handler_.TakeOutput());
  for (const char* quiet :
       {"<iq type='result' id='6'/>", "<iq type='error' id='7'/>",
        "<message><body>x</body></message>", "<presence/>"}) {
    // Results, errors, messages and presences that nobody claims get no reply.
    Input(quiet);
    EXPECT_EQ("", handler_.TakeOutput()) << quiet;
  }
  // An IQ with no type still counts as a request and is answered with 501.
  Input("<iq id='8'><x xmlns='urn:x'/></iq>");
  EXPECT_NE(std::string::npos, handler_.TakeOutput().find("code=\"501\""));
}

TEST_F(XmppEngineTest, StanzaErrorCarriesConditionTypeCodeAndText) {
  SignIn();
  handler_.TakeOutput();
  std::unique_ptr<XmlElement> original(XmlElement::ForStr(
      "<message xmlns='jabber:client' to='alice@rokva.test' type='chat' "
      "from='bob@rokva.test/r' id='m1'>hello<body>x</body></message>"));
  ASSERT_TRUE(original);
  engine_->SendStanzaError(original.get(), STANZA_ERROR_UNEXPECTED_REQUEST,
                           "not now");
  // The reply gets type error first, the original sender as "to", and no "from". It keeps the id,
  // text and children. The unexpected-request condition maps to code 400 and type wait, and a text
  // element is added.
  EXPECT_EQ(
      "<message type=\"error\" xmlns=\"jabber:client\" to=\"bob@rokva.test/r\" "
      "id=\"m1\">hello<body>x</body><error code=\"400\" type=\"wait\">"
      "<unexpected-request xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/>"
      "<text xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\">not now</text>"
      "</error></message>",
      handler_.TakeOutput());
}

class IqRecorder : public XmppIqHandler {
 public:
  void OnIqReply(XmppIqCookie cookie, const XmlElement* stanza) override {
    cookies.push_back(cookie);
    replies.push_back(stanza->Attr(QN_ID));
  }
  std::vector<XmppIqCookie> cookies;
  std::vector<std::string> replies;
};

TEST_F(XmppEngineTest, TracksIqRepliesByIdAndExactSender) {
  SignIn();
  IqRecorder recorder;
  XmlElement bad(QN_IQ);
  // Refused without a type, then without an id, then with a null handler.
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT, engine_->SendIq(&bad, &recorder, nullptr));
  bad.AddAttr(QN_TYPE, "get");
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT, engine_->SendIq(&bad, &recorder, nullptr));
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT, engine_->SendIq(&bad, nullptr, nullptr));

  XmlElement iq(QN_IQ);
  iq.AddAttr(QN_TYPE, "get");
  iq.AddAttr(QN_ID, "q1");
  iq.AddAttr(QN_TO, "bob@rokva.test/R");
  XmppIqCookie cookie = nullptr;
  EXPECT_EQ(ENGINE_RESULT_OK, engine_->SendIq(&iq, &recorder, &cookie));
  EXPECT_NE(nullptr, cookie);

  StanzaRecorder general(true);
  engine_->AddStanzaHandler(&general, XmppEngine::HANDLER_GENERAL);
  // The sender differs only in the case of the resource. That is not a match, so the reply goes
  // through normal routing to the general handler.
  Input("<iq type='result' id='q1' from='bob@rokva.test/r'/>");  // case differs
  EXPECT_TRUE(recorder.replies.empty());
  EXPECT_EQ(1u, general.seen.size());
  // An exact match of id and sender reaches the IQ handler with the cookie returned by SendIq.
  Input("<iq type='result' id='q1' from='bob@rokva.test/R'/>");
  EXPECT_EQ((std::vector<std::string>{"q1"}), recorder.replies);
  EXPECT_EQ(cookie, recorder.cookies[0]);
  // A delivered reply drops its entry, so the cookie is no longer known.
  EXPECT_EQ(ENGINE_RESULT_BAD_ARGUMENT, engine_->RemoveIqHandler(cookie, nullptr));

  XmppIqCookie second = nullptr;
  engine_->SendIq(&iq, &recorder, &second);
  XmppIqHandler* removed = nullptr;
  // Removing a pending entry hands back the handler that was registered.
  EXPECT_EQ(ENGINE_RESULT_OK, engine_->RemoveIqHandler(second, &removed));
  EXPECT_EQ(&recorder, removed);
}

// A handler that sends from inside routing: one write for the whole chunk.
class Echo : public XmppStanzaHandler {
 public:
  explicit Echo(XmppEngine* engine) : engine_(engine) {}
  bool HandleStanza(const XmlElement* stanza) override {
    XmlElement reply(QN_MESSAGE);
    reply.AddAttr(QN_ID, stanza->Attr(QN_ID));
    // Sends from inside routing, while the engine is still handling the chunk.
    engine_->SendStanza(&reply);
    return true;
  }

 private:
  XmppEngine* engine_;
};

TEST_F(XmppEngineTest, WritesNestedOutputOnceAtTheOutermostCall) {
  SignIn();
  Echo echo(engine_.get());
  engine_->AddStanzaHandler(&echo, XmppEngine::HANDLER_GENERAL);
  size_t writes = handler_.writes.size();
  Input("<message id='a'/><message id='b'/>");
  // Both echoes leave in one write, made once the outermost HandleInput returns.
  ASSERT_EQ(writes + 1, handler_.writes.size());
  EXPECT_EQ("<message id=\"a\"/><message id=\"b\"/>", handler_.writes.back());
}

// STARTTLS: asked for only when the connection can do TLS; the stream counts
// as encrypted only when TLS really started.
TEST(XmppEngineTls, UsesStartTlsOnlyWhenItCanRun) {
  // The server offers STARTTLS and PLAIN together in one features element.
  const std::string features_tls =
      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
      "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN"
      "</mechanism></mechanisms></stream:features>";
  const std::string starttls =
      "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>";
  struct Row {
    TlsOptions option;
    bool can_start_tls;
    bool start_succeeds;
    // Null for the rows where no STARTTLS request is expected.
    const char* answer;  // to the STARTTLS request
    std::string expected_output;
    int expected_error;
    bool encrypted;
  } rows[] = {
      // No TLS layer: option 1 goes on as if STARTTLS were not offered.
      {TLS_OPTION_WHEN_OFFERED, false, false, nullptr, kClientAuth, 0, false},
      {TLS_OPTION_NEVER, true, true, nullptr, kClientAuth, 0, false},
      {TLS_OPTION_REQUIRED, false, false, nullptr, "",
       XmppEngine::ENGINE_ERROR_TLS, false},
      // A TLS layer that starts: a new header goes out over it.
      {TLS_OPTION_WHEN_OFFERED, true, true,
       "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>",
       starttls + kClientHeader, 0, true},
      // One that fails after "proceed": never on in clear text.
      {TLS_OPTION_REQUIRED, true, false,
       "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", starttls,
       XmppEngine::ENGINE_ERROR_TLS, false},
      {TLS_OPTION_WHEN_OFFERED, true, true,
       "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>", starttls,
       XmppEngine::ENGINE_ERROR_TLS, false},
  };
  for (const Row& row : rows) {
    RecordingHandler handler;
    // These two flags decide what CanStartTls and StartTls answer.
    handler.can_start_tls = row.can_start_tls;
    handler.starttls_result = row.start_succeeds;
    std::unique_ptr<XmppEngine> engine(XmppEngine::Create());
    engine->SetOutputHandler(&handler);
    engine->SetUser(Jid("alice@rokva.test"));
    engine->SetTls(row.option);
    engine->SetSaslHandler(new PlainSaslHandler(Jid("alice@rokva.test"),
                                                Secret("secret"), true));
    engine->Connect();
    // Discards the client header, so only the reply to the features is compared.
    handler.TakeOutput();
    std::string input = std::string(kServerHeader) + features_tls;
    engine->HandleInput(input.data(), input.size());
    if (row.answer) engine->HandleInput(row.answer, strlen(row.answer));
    // When TLS is required but cannot run, nothing is written and the sign-in fails. After a
    // successful proceed, the new header follows the STARTTLS request.
    EXPECT_EQ(row.expected_output, handler.TakeOutput()) << row.option;
    EXPECT_EQ(row.expected_error, engine->GetError(nullptr)) << row.option;
    // The stream counts as encrypted only in the row where StartTls succeeded.
    EXPECT_EQ(row.encrypted, engine->IsEncrypted()) << row.option;
  }
}

}  // namespace
}  // namespace buzz
