#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/socketaddress.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/xmpp/asyncsocket.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppstream_testutil.h"

namespace buzz {
namespace testing {

// A byte-level stand-in for the XMPP client's transport: the test plays the
// server by pushing bytes in (Receive) and reading what the client wrote.
class FakeXmppSocket : public AsyncSocket {
 public:
  FakeXmppSocket() { ++live_count_; }
  // Like the real socket, closes an open connection when it goes.
  ~FakeXmppSocket() override {
    Close();
    --live_count_;
  }
  // How many fake sockets exist: an owner that frees what it owns shows it
  // here in every build, not only under a leak checker.
  static int live_count() { return live_count_; }

  int state() override { return state_; }
  int error() override { return 0; }
  int GetError() override { return error_code; }

  bool Connect(const talk_base::SocketAddress& addr) override {
    connect_calls.push_back(addr);
    return connect_result;
  }
  bool Read(char* data, size_t len, size_t* len_read) override;
  bool Write(const char* data, size_t len) override {
    written.append(data, len);
    return true;
  }
  bool Close() override {
    ++close_calls;
    if (state_ != STATE_OPEN) return false;
    state_ = STATE_CLOSED;
    SignalClosed();
    return true;
  }

  // The connection comes up: raises SignalConnected.
  void Open() {
    state_ = STATE_OPEN;
    SignalConnected();
  }
  // Bytes from the server: queued and announced with SignalRead.
  void Receive(const std::string& bytes) {
    pending.append(bytes);
    SignalRead();
  }
  std::string TakeWritten() {
    std::string result;
    result.swap(written);
    return result;
  }

  std::vector<talk_base::SocketAddress> connect_calls;
  bool connect_result = true;
  std::string pending;
  std::string written;
  std::vector<size_t> read_sizes;  // what each successful Read returned
  int close_calls = 0;
  int error_code = 0;

 private:
  static int live_count_;
  int state_ = STATE_CLOSED;
};


// alice / "secret" on rokva.test with the resource "rk_test", TLS when
// offered, PLAIN allowed, server 127.0.0.1:5222.
XmppClientSettings AliceSettings();

// Plays the server through a whole PLAIN sign-in on a client's fake socket
// that is connecting: opens it and answers each step, running `turn` (the
// client's pump) between them; what the client wrote is taken. The caller
// checks that the client is open.
void PlaySignIn(FakeXmppSocket* socket, const std::function<void()>& turn);

// A client under a test pump on a fake socket, on the calling thread. The
// pump owns the client once it is started; destroying the fixture destroys
// the pump and, with it, whatever tasks remain.
class FakeClientFixture {
 public:
  FakeClientFixture();
  ~FakeClientFixture();

  // Runs the messages posted to the calling thread (the pump's wake-ups).
  static void Pump();
  // Connect with AliceSettings and start the client task.
  void Start();
  // Start, then play the server through a whole sign-in.
  void SignIn();

  std::unique_ptr<talk_base::TestTaskPump> pump;
  XmppClient* client;      // owned by the pump once started
  FakeXmppSocket* socket;  // owned by the client after Connect

 private:
  bool socket_taken_ = false;
};

}  // namespace testing
}  // namespace buzz
