// Drives the sign-in against a scripted server (a python3 program) over a
// real loopback TCP connection, byte for byte, through every failure of the
// login task and the success path.
#include "talk/xmpp/xmpplogintask.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/xmpp/plainsaslhandler.h"
#include "talk/xmpp/scriptedserver_testutil.h"
#include "talk/xmpp/xmppengine.h"
#include "talk/xmpp/xmppstream_testutil.h"
#include "testsupport/loopbacklistener.h"

namespace buzz {
namespace {

using namespace testing;  // NOLINT: the stream texts

using Step = ScriptStep;

// Plays the engine's side over a blocking loopback socket: what the engine
// writes goes to the server, what the server sends goes to the engine, and a
// peer close becomes ConnectionClosed(0).
class SocketDriver : public XmppOutputHandler, public XmppSessionHandler {
 public:
  // Takes ownership of the connected descriptor and closes it on destruction, unless
  // CloseConnection already has.
  explicit SocketDriver(int fd) : fd_(fd) {}
  ~SocketDriver() override {
    if (fd_ >= 0) close(fd_);
  }

  // Loops over partial sends until all bytes are out; on any send error the rest is dropped.
  // MSG_NOSIGNAL keeps a peer that has already closed from raising SIGPIPE.
  void WriteOutput(const char* bytes, size_t len) override {
    while (len > 0 && fd_ >= 0) {
      ssize_t n = send(fd_, bytes, len, MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes += n;
      len -= n;
    }
  }
  // Reports failure, so a row that reached StartTls would end with the TLS error; the rows only
  // exercise TLS failures that come before it.
  bool StartTls(const std::string&) override { return false; }
  bool CanStartTls() override { return can_start_tls; }
  void CloseConnection() override {
    close(fd_);
    // Set to -1 so that WriteOutput stops writing and the destructor does not close the descriptor
    // twice.
    fd_ = -1;
  }
  // Records each state change so the test can compare the whole sequence.
  void OnStateChange(int state) override { states.push_back(state); }

  // Runs until the engine closes or opens; bounded in time.
  void Run(XmppEngine* engine, bool stop_when_open) {
    engine->Connect();
    // The turn limit and the poll timeout bound a run even if the script and the engine disagree.
    for (int turns = 0; turns < 1000; ++turns) {
      XmppEngine::State state = engine->GetState();
      if (state == XmppEngine::ENGINE_STATE_CLOSED) return;
      if (stop_when_open && state == XmppEngine::ENGINE_STATE_OPEN) return;
      pollfd p = {fd_, POLLIN, 0};
      // ASSERT_EQ returns from Run when the server sends nothing for 60 seconds.
      ASSERT_EQ(1, poll(&p, 1, 60000)) << "no input from the server";  // a hung server only
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      // A closed or failed connection is reported to the engine as closed with code 0.
      if (n <= 0) {
        engine->ConnectionClosed(0);
      } else {
        engine->HandleInput(buf, n);
      }
    }
    // Reached only when 1000 reads went by without the engine closing, or opening when that was
    // asked for.
    FAIL() << "sign-in did not end";
  }

  bool can_start_tls = false;
  std::vector<int> states;

 private:
  int fd_;
};

struct Row {
  const char* name;
  TlsOptions tls;
  bool can_start_tls;
  std::vector<Step> script;
  // A nonzero error is compared with GetError after the run; 0 also makes Run stop at the open
  // state.
  int error;  // expected engine error; 0: signed in
};

const char kHeaderStart[] = "<?xml version='1.0'?><stream:stream ";
const char kStreamNs[] =
    "xmlns:stream='http://etherx.jabber.org/streams' xmlns='jabber:client'";

// Builds a server stream header from the given attributes. Example: Header("id='1'") gives a
// header with an id but no version, which HandleStartStream rejects.
std::string Header(const std::string& attributes) {
  return std::string(kHeaderStart) + attributes + " " + kStreamNs + ">";
}

// Features that offer STARTTLS and PLAIN; used for the TLS rows.
const std::string kFeaturesTls =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"
    "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN"
    "</mechanism></mechanisms></stream:features>";
const std::string kSaslFailure =
    "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/>"
    "</failure>";

// Up to the point where the server has the auth element.
std::vector<Step> ToAuth() {
  // Each step either sends text to the client or expects the client's exact text; the script stops
  // after the auth element has arrived.
  return {{"expect", kClientHeader},
          {"send", kServerHeader},
          {"send", kFeaturesPlain},
          {"expect", kClientAuth}};
}

// Up to the point where the server has the bind request.
std::vector<Step> ToBind() {
  // Continues ToAuth through SASL success, the restarted stream and the client's bind request.
  std::vector<Step> steps = ToAuth();
  steps.insert(steps.end(), {{"send", kSaslSuccess},
                             {"expect", kClientHeader},
                             {"send", kServerHeader},
                             {"send", kFeaturesBind},
                             {"expect", kClientBind}});
  return steps;
}

// Both vectors are taken by value, so the shared prefix scripts are never changed.
std::vector<Step> Plus(std::vector<Step> steps, std::vector<Step> more) {
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

std::vector<Row> Rows() {
  // Each row's expected error is compared as an int with GetError.
  const int kVersion = XmppEngine::ENGINE_ERROR_VERSION;
  const int kTls = XmppEngine::ENGINE_ERROR_TLS;
  const int kAuth = XmppEngine::ENGINE_ERROR_AUTH;
  const int kUnauthorized = XmppEngine::ENGINE_ERROR_UNAUTHORIZED;
  const int kBind = XmppEngine::ENGINE_ERROR_BIND;
  const TlsOptions kOffered = TLS_OPTION_WHEN_OFFERED;
  const Step header = {"expect", kClientHeader};
  return {
      // The server's stream header.
      {"version 0.9", kOffered, false,
       {header, {"send", Header("id='1' version='0.9'")}}, kVersion},
      {"no version", kOffered, false, {header, {"send", Header("id='1'")}},
       kVersion},
      {"no id", kOffered, false, {header, {"send", Header("version='1.0'")}},
       kVersion},
      {"server namespace", kOffered, false,
       {header,
        {"send",
         "<stream:stream id='1' version='1.0' "
         "xmlns:stream='http://etherx.jabber.org/streams' "
         "xmlns='jabber:server'>"}},
       kVersion},
      {"not a stream", kOffered, false,
       {header, {"send", "<features xmlns='jabber:client'>"}}, kVersion},
      {"no features", kOffered, false,
       {header, {"send", kServerHeader}, {"send", "<message/>"}}, kVersion},
      // TLS.
      {"TLS required, not offered", TLS_OPTION_REQUIRED, false,
       {header, {"send", kServerHeader}, {"send", kFeaturesPlain}}, kTls},
      {"TLS required, no TLS layer", TLS_OPTION_REQUIRED, false,
       {header, {"send", kServerHeader}, {"send", kFeaturesTls}}, kTls},
      {"STARTTLS not proceeded", kOffered, true,
       {header,
        {"send", kServerHeader},
        {"send", kFeaturesTls},
        {"expect", "<starttls xmlns=\"urn:ietf:params:xml:ns:xmpp-tls\"/>"},
        {"send", "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"}},
       kTls},
      // Offered, but no TLS layer: on without STARTTLS, as if not offered.
      {"STARTTLS offered, no TLS layer", kOffered, false,
       {header,
        {"send", kServerHeader},
        {"send", kFeaturesTls},
        {"expect", kClientAuth},
        {"send", kSaslFailure}},
       kUnauthorized},
      // SASL.
      {"no mechanisms", kOffered, false,
       {header, {"send", kServerHeader}, {"send", kFeaturesBind}}, kAuth},
      {"no PLAIN", kOffered, false,
       {header,
        {"send", kServerHeader},
        {"send",
         "<stream:features><mechanisms "
         "xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>plain"
         "</mechanism><mechanism>SCRAM-SHA-1</mechanism></mechanisms>"
         "</stream:features>"}},
       kAuth},
      {"not SASL after auth", kOffered, false,
       Plus(ToAuth(), {{"send", "<message/>"}}), kAuth},
      {"SASL failure", kOffered, false, Plus(ToAuth(), {{"send", kSaslFailure}}),
       kUnauthorized},
      {"challenge, then failure", kOffered, false,
       Plus(ToAuth(),
            {{"send", "<challenge xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                      "cmVhbG09InJva3ZhIg==</challenge>"},
             {"expect", "<abort xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>"},
             {"send", kSaslFailure}}),
       kUnauthorized},
      // Binding and the session.
      {"no bind feature", kOffered, false,
       Plus(ToAuth(),
            {{"send", kSaslSuccess},
             {"expect", kClientHeader},
             {"send", kServerHeader},
             {"send",
              "<stream:features><session "
              "xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>"}}),
       kBind},
      {"bind error", kOffered, false,
       Plus(ToBind(),
            {{"send", "<iq type='error' id='0'><bind "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>"}}),
       kBind},
      {"bind without bind", kOffered, false,
       Plus(ToBind(), {{"send", "<iq type='result' id='0'/>"}}), kBind},
      {"bare JID bound", kOffered, false,
       Plus(ToBind(),
            {{"send", "<iq type='result' id='0'><bind "
                      "xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>"
                      "alice@rokva.test</jid></bind></iq>"}}),
       kBind},
      {"session error", kOffered, false,
       Plus(ToBind(), {{"send", kBindResult},
                       {"expect", kClientSession},
                       {"send", "<iq type='error' id='1'/>"}}),
       kBind},
      // The server goes away.
      {"server ends its stream", kOffered, false,
       Plus(ToAuth(), {{"send", "</stream:stream>"}}),
       XmppEngine::ENGINE_ERROR_DOCUMENT_CLOSED},
      {"server closes mid-stream", kOffered, false,
       Plus(ToAuth(), {{"close", ""}}),
       XmppEngine::ENGINE_ERROR_CONNECTION_CLOSED},
      {"malformed XML", kOffered, false,
       Plus(ToAuth(), {{"send", "<success xmlns='x'></failure>"}}),
       XmppEngine::ENGINE_ERROR_XML},
      // What follows a success in the same chunk belongs to the old stream.
      {"bytes after success", kOffered, false,
       Plus(ToAuth(), {{"send", std::string(kSaslSuccess) +
                                    "<junk/><message><body>x</body></message>"},
                       {"expect", kClientHeader},
                       {"send", kServerHeader},
                       {"send", kFeaturesBind},
                       {"expect", kClientBind},
                       {"send", kBindResult},
                       {"expect", kClientSession},
                       {"send", kSessionResult},
                       {"expect", "</stream:stream>"}}),
       0},
  };
}

TEST(XmppLoginTask, FollowsTheScriptedServerThroughEveryOutcome) {
  // The scripts are handed to the server in row order, and the loop below connects once per row in
  // the same order.
  const std::vector<Row> rows = Rows();
  std::vector<std::vector<Step>> scripts;
  for (const Row& row : rows) scripts.push_back(row.script);
  // One python3 process plays every script, one connection each, in order.
  ScriptedServer server(scripts);
  ASSERT_NE(0, server.port());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Fails the row when no connection is made within 15 seconds.
    int fd = rktest::ConnectLoopback(server.port(), 15000);
    ASSERT_GE(fd, 0);

    SocketDriver driver(fd);
    driver.can_start_tls = row.can_start_tls;
    // A fresh engine per row, so no state carries over from the previous row.
    std::unique_ptr<XmppEngine> engine(XmppEngine::Create());
    engine->SetOutputHandler(&driver);
    engine->SetSessionHandler(&driver);
    engine->SetUser(Jid("alice", "rokva.test", ""));
    engine->SetRequestedResource("rk_test");
    engine->SetTls(row.tls);
    engine->SetSaslHandler(new PlainSaslHandler(
        Jid("alice", "rokva.test", ""), talk_base::Secret("secret"), true));
    // Successful rows stop at the open state so the bound JID can be checked before Disconnect.
    driver.Run(engine.get(), /*stop_when_open=*/row.error == 0);

    int subcode = -1;
    // Failure always passes subcode 0, so 0 is expected in every row.
    EXPECT_EQ(row.error, engine->GetError(&subcode));
    EXPECT_EQ(0, subcode);
    if (row.error == 0) {
      EXPECT_EQ("alice@rokva.test/rk_test", engine->FullJid().Str());
      // The recorded state sequence differs between a sign-in that opens and one that fails.
      EXPECT_EQ((std::vector<int>{2, 3}), driver.states);
      engine->Disconnect();
    } else {
      EXPECT_EQ((std::vector<int>{2, 4}), driver.states);
    }
    EXPECT_EQ(XmppEngine::ENGINE_STATE_CLOSED, engine->GetState());
    // The server's verdict checks that the client wrote every expected text for this row's script.
    EXPECT_EQ("OK", server.Verdict());
  }
}

}  // namespace
}  // namespace buzz
