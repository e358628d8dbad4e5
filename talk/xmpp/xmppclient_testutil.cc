/*
 * Implements the fake transport's read side, a fixed settings record and a fixture that runs an
 * XmppClient over the fake socket on a test pump. The fixture builds pump, client and socket
 * together. Start hands the socket to the client through Connect and runs the pending messages.
 * SignIn then plays the server by pushing canned bytes with Receive and checking what the client
 * wrote. PlaySignIn plays the same exchange, but between its steps it runs a pump turn that the
 * caller supplies.
 */
#include "talk/xmpp/xmppclient_testutil.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

#include "talk/base/cryptstring_testutil.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"

namespace buzz {
namespace testing {

int FakeXmppSocket::live_count_ = 0;

// An empty queue returns false and leaves *len_read untouched, which tells a reader looping until
// failure that it has drained the socket. With 10000 bytes queued and a 4096-byte buffer, three
// calls return 4096, 4096 and 1808, and each size is recorded.
bool FakeXmppSocket::Read(char* data, size_t len, size_t* len_read) {
  if (pending.empty()) return false;
  size_t n = std::min(len, pending.size());
  memcpy(data, pending.data(), n);
  // Drops the consumed prefix so the next Read continues where this one stopped.
  pending.erase(0, n);
  *len_read = n;
  read_sizes.push_back(n);
  return true;
}

XmppClientSettings AliceSettings() {
  XmppClientSettings settings;
  settings.set_user("alice");
  settings.set_host("rokva.test");
  settings.set_pass(talk_base::Secret("secret"));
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
  // Before Connect succeeds the fixture still owns the socket. After that the client owns it, and
  // resetting the pump destroys the client together with its socket.
  if (!socket_taken_) delete socket;
  pump.reset();
}

void FakeClientFixture::Pump() {
  talk_base::RunPending();
}

void PlaySignIn(FakeXmppSocket* socket, const std::function<void()>& turn) {
  turn();
  socket->Open();
  turn();
  // The client's stream header is taken unchecked here; SignIn checks it byte for byte instead.
  socket->TakeWritten();
  socket->Receive(std::string(kServerHeader) + kFeaturesPlain);
  turn();
  socket->Receive(kSaslSuccess);
  socket->Receive(std::string(kServerHeader) + kFeaturesBind);
  socket->Receive(kBindResult);
  socket->Receive(kSessionResult);
  turn();
}

void FakeClientFixture::Start() {
  ASSERT_EQ(ENGINE_RESULT_OK,
            client->Connect(AliceSettings(), "", socket, nullptr));
  // This is reached only if the assertion held, because ASSERT_EQ returns from Start on failure
  // and leaves the socket to the destructor.
  socket_taken_ = true;
  client->Start();
  Pump();
}

void FakeClientFixture::SignIn() {
  Start();
  socket->Open();
  ASSERT_EQ(kClientHeader, socket->TakeWritten());
  socket->Receive(std::string(kServerHeader) + kFeaturesPlain);
  ASSERT_EQ(kClientAuth, socket->TakeWritten());
  socket->Receive(kSaslSuccess);
  socket->Receive(std::string(kServerHeader) + kFeaturesBind);
  socket->Receive(kBindResult);
  socket->Receive(kSessionResult);
  // The bind and session requests are discarded unchecked.
  socket->TakeWritten();
  Pump();
  ASSERT_EQ(XmppEngine::ENGINE_STATE_OPEN, client->GetState());
}

}  // namespace testing
}  // namespace buzz
