/*
 * Supplies the canned server and client texts for one plain sign-in, a fake socket that serves
 * queued bytes to the client, and a fixture that builds a task pump, an XmppClient and that
 * socket. Start connects the client and hands the socket over; SignIn calls Start, then plays the
 * server side stanza by stanza while checking what the client wrote. After a successful Connect
 * the client owns the socket, so the fixture deletes it only when Connect never took it. The
 * client texts are compared byte for byte, so they must match the client's exact output, quoting
 * and line ends included.
 */
#include "talk/xmpp/xmppfake_testutil.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "talk/base/thread.h"

namespace buzz {
namespace testing {

// The server's stream header; it carries the id, version 1.0 and jabber:client namespace that a
// stream start must have to be accepted.
const char kServerHeader[] =
    "<?xml version='1.0'?><stream:stream from='rokva.test' id='s1' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0' "
    "xml:lang='en' xmlns='jabber:client'>";
const char kFeaturesPlain[] =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
    "<mechanism>SCRAM-SHA-1</mechanism><mechanism>PLAIN</mechanism>"
    "</mechanisms></stream:features>";
const char kSaslSuccess[] =
    "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
const char kFeaturesBind[] =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<required/></bind><session xmlns='urn:ietf:params:xml:ns:xmpp-session'>"
    "<optional/></session></stream:features>";
const char kBindResult[] =
    "<iq id='0' type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<jid>alice@rokva.test/rk_test</jid></bind></iq>";
const char kSessionResult[] =
    "<iq type='result' id='1' to='alice@rokva.test/rk_test'/>";

// The client texts below are what the client is expected to write, compared exactly with
// ASSERT_EQ, so double quotes and the trailing CRLF matter.
const char kClientHeader[] =
    "<stream:stream to=\"rokva.test\" xml:lang=\"*\" version=\"1.0\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\" "
    "xmlns=\"jabber:client\">\r\n";
// "\0alice\0secret" in Base64.
const char kClientAuth[] =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\" "
    "auth:allow-non-classic-login=\"true\" "
    "auth:client-uses-full-bind-result=\"true\" "
    "xmlns:auth=\"http://rokva.invalid/protocol/auth\">AGFsaWNlAHNlY3JldA=="
    "</auth>";
// The id values 0 and 1 here and in the server's results pair each request with its reply.
const char kClientBind[] =
    "<iq type=\"set\" id=\"0\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\">"
    "<resource>rk_test</resource></bind></iq>";
const char kClientSession[] =
    "<iq type=\"set\" id=\"1\"><session "
    "xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>";

// Returns false when nothing is queued; otherwise copies at most len bytes, keeps the rest for the
// next call and records each chunk size in read_sizes. Example: with 10 bytes pending and len
// 4096, n is 10 and pending becomes empty.
bool FakeXmppSocket::Read(char* data, size_t len, size_t* len_read) {
  if (pending.empty()) return false;
  size_t n = std::min(len, pending.size());
  memcpy(data, pending.data(), n);
  pending.erase(0, n);
  *len_read = n;
  read_sizes.push_back(n);
  return true;
}

talk_base::CryptString Password(const std::string& text) {
  talk_base::InsecureCryptStringImpl impl;
  impl.password() = text;
  return talk_base::CryptString(impl);
}

// These values match the client texts above: the resource appears in the bind request, and plain
// auth is allowed because the plain features offer no STARTTLS.
XmppClientSettings AliceSettings() {
  XmppClientSettings settings;
  settings.set_user("alice");
  settings.set_host("rokva.test");
  settings.set_pass(Password("secret"));
  settings.set_resource("rk_test");
  settings.set_use_tls(TLS_OPTION_WHEN_OFFERED);
  settings.set_allow_plain(true);
  settings.set_server(talk_base::SocketAddress("127.0.0.1", 5222));
  return settings;
}

FakeClientFixture::FakeClientFixture()
    : pump(new talk_base::TestTaskPump()),
      client(new XmppClient(pump.get())),
      socket(new FakeXmppSocket()) {}

FakeClientFixture::~FakeClientFixture() {
  // Connect takes the socket only on success, so an unconnected fixture still has to free it.
  if (!socket_taken_) delete socket;
  pump.reset();
}

void FakeClientFixture::Pump() {
  // A zero wait runs only the messages already queued on this thread.
  talk_base::Thread::Current()->ProcessMessages(0);
}

void FakeClientFixture::Start() {
  // ASSERT_EQ returns from this void method on failure, so socket_taken_ is set only when Connect
  // accepted the socket.
  ASSERT_EQ(ENGINE_RESULT_OK,
            client->Connect(AliceSettings(), "", socket, nullptr));
  socket_taken_ = true;
  client->Start();
  Pump();
}

void FakeClientFixture::SignIn() {
  Start();
  socket->Open();
  ASSERT_EQ(kClientHeader, socket->TakeWritten());
  socket->Receive(std::string(kServerHeader) + kFeaturesPlain);
  // The auth element must already have been written in answer to the features, before the server
  // sends anything more.
  ASSERT_EQ(kClientAuth, socket->TakeWritten());
  socket->Receive(kSaslSuccess);
  socket->Receive(std::string(kServerHeader) + kFeaturesBind);
  socket->Receive(kBindResult);
  socket->Receive(kSessionResult);
  // The bind and session requests are written here but discarded without being checked.
  socket->TakeWritten();
  Pump();
  // Reaching the open state shows that the bind and session results were matched to their
  // requests.
  ASSERT_EQ(XmppEngine::ENGINE_STATE_OPEN, client->GetState());
}

}  // namespace testing
}  // namespace buzz
