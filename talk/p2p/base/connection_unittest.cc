#include "talk/p2p/base/connection.h"

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/bytebuffer.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/network.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/port.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace cricket {
namespace {

// A port whose packets go into a list instead of a socket.
class RecordingPort : public Port {
 public:
  struct Packet {
    std::string bytes;
    talk_base::SocketAddress to;
    bool payload;
  };

  RecordingPort(talk_base::Thread* thread, talk_base::Network* network)
      : Port(thread, LOCAL_PORT_TYPE, &factory_, network, network->ip(), 0, 0) {
    set_name("tcp");
    AddAddress(talk_base::SocketAddress("192.168.1.10", 5000), "udp", true);
  }

  void PrepareAddress() override {}
  Connection* CreateConnection(const Candidate& remote,
                               CandidateOrigin) override {
    Connection* conn = new ProxyConnection(this, 0, remote);
    AddConnection(conn);
    return conn;
  }
  int SendTo(const void* data, size_t size,
             const talk_base::SocketAddress& addr, bool payload) override {
    packets.push_back(
        {std::string(static_cast<const char*>(data), size), addr, payload});
    return send_result < 0 ? send_result : static_cast<int>(size);
  }
  int SetOption(talk_base::Socket::Option, int) override { return 0; }
  int GetError() override { return EHOSTUNREACH; }

  std::vector<Packet> packets;
  int send_result = 0;  // negative: every send fails

 private:
  // Never asked for a socket; the port only requires one to exist.
  class NoSockets : public talk_base::PacketSocketFactory {
   public:
    talk_base::AsyncPacketSocket* CreateUdpSocket(
        const talk_base::SocketAddress&, int, int) override {
      return nullptr;
    }
    talk_base::AsyncPacketSocket* CreateServerTcpSocket(
        const talk_base::SocketAddress&, int, int, bool) override {
      return nullptr;
    }
    talk_base::AsyncPacketSocket* CreateClientTcpSocket(
        const talk_base::SocketAddress&, const talk_base::SocketAddress&,
        const talk_base::ProxyInfo&, const std::string&, bool) override {
      return nullptr;
    }
  };
  NoSockets factory_;
};

class ConnectionTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  static const uint32 kStart = 100000;

  ConnectionTest()
      : clock_(kStart),
        thread_(&ss_),
        network_("eth0", "eth0 test", talk_base::IPAddress(0xC0A8010A)) {
    port_ = new RecordingPort(&thread_, &network_);
    remote_.set_name("tcp");
    remote_.set_protocol("udp");
    remote_.set_address(talk_base::SocketAddress("192.168.1.20", 6000));
    remote_.set_username("RemoteFragment16");
    remote_.set_type(LOCAL_PORT_TYPE);
    NewConnection();
  }

  void NewConnection() {
    conn_ = port_->CreateConnection(remote_, Port::ORIGIN_MESSAGE);
    conn_->SignalDestroyed.connect(this, &ConnectionTest::OnDestroyed);
    conn_->SignalReadPacket.connect(this, &ConnectionTest::OnData);
    destroyed_ = false;
  }
  ~ConnectionTest() override { delete port_; }

  void OnDestroyed(Connection*) {
    destroyed_ = true;
    conn_ = nullptr;
  }
  void OnData(Connection*, const char* data, size_t size) {
    data_.push_back(std::string(data, size));
  }

  void Advance(uint32 ms) { testing::AdvanceAndRun(&thread_, &clock_, ms); }
  uint32 Now() { return talk_base::Time(); }

  // Pings and transmits at once; the ping's transaction id.
  std::string PingNow() {
    conn_->Ping(Now());
    testing::RunDue(&thread_);
    StunMessage sent;
    talk_base::ByteBuffer buf(port_->packets.back().bytes.data(),
                              port_->packets.back().bytes.size());
    EXPECT_TRUE(sent.Read(&buf));
    return sent.transaction_id();
  }

  // Bytes of a STUN message from the far side with the given USERNAME.
  static std::string Stun(int type, const std::string& id,
                          const std::string& username, int error_code = 0) {
    StunMessage msg;
    msg.SetType(type);
    msg.SetTransactionID(id);
    StunByteStringAttribute* user =
        StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
    user->CopyBytes(username.data(), static_cast<uint16>(username.size()));
    msg.AddAttribute(user);
    if (error_code) {
      StunErrorCodeAttribute* e = StunAttribute::CreateErrorCode();
      e->SetErrorCode(error_code);
      e->SetReason("x");
      msg.AddAttribute(e);
    }
    talk_base::ByteBuffer buf;
    msg.Write(&buf);
    return std::string(buf.Data(), buf.Length());
  }

  // The far side answers a ping: its USERNAME comes back unchanged.
  void Answer(const std::string& id, int type = STUN_BINDING_RESPONSE,
              int error_code = 0) {
    std::string bytes = Stun(type, id,
                             remote_.username() + port_->username_fragment(),
                             error_code);
    conn_->OnReadPacket(bytes.data(), bytes.size());
  }

  // A ping from the far side: our fragment, then the far side's.
  void PingFromFarSide(const std::string& remote_part) {
    std::string bytes = Stun(STUN_BINDING_REQUEST, "farside-ping",
                             port_->username_fragment() + remote_part);
    conn_->OnReadPacket(bytes.data(), bytes.size());
  }

  // Smooths the round-trip time down with instant answers until the
  // estimate is at its floor of 100 ms.
  void MakeWritableWithFastRtt() {
    for (int i = 0; i < 40 && conn_->rtt() > 50; ++i) Answer(PingNow());
    ASSERT_LE(conn_->rtt(), 50u);
    ASSERT_EQ(Connection::STATE_WRITABLE, conn_->write_state());
  }

  talk_base::ScopedFakeClock clock_;
  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::Network network_;
  RecordingPort* port_;
  Candidate remote_;
  Connection* conn_;
  bool destroyed_ = false;
  std::vector<std::string> data_;
};

TEST_F(ConnectionTest, NewConnectionStateAndSend) {
  EXPECT_EQ(
      "Conn[tcp:0:local:udp:192.168.1.10:5000->tcp:0:local:udp:"
      "192.168.1.20:6000|C-w|-]",
      conn_->ToString());
  EXPECT_EQ(Connection::STATE_READ_TIMEOUT, conn_->read_state());
  EXPECT_EQ(Connection::STATE_WRITE_CONNECT, conn_->write_state());

  // Not writable: nothing goes out.
  EXPECT_EQ(-1, conn_->Send("data", 4));
  EXPECT_EQ(EWOULDBLOCK, conn_->GetError());
  EXPECT_TRUE(port_->packets.empty());

  // The ping carries the far side's username, then ours, and nothing else.
  std::string id = PingNow();
  ASSERT_EQ(1u, port_->packets.size());
  EXPECT_FALSE(port_->packets[0].payload);
  EXPECT_EQ(remote_.address(), port_->packets[0].to);
  StunMessage ping;
  talk_base::ByteBuffer buf(port_->packets[0].bytes.data(),
                            port_->packets[0].bytes.size());
  ASSERT_TRUE(ping.Read(&buf));
  EXPECT_EQ(STUN_BINDING_REQUEST, ping.type());
  EXPECT_EQ(remote_.username() + port_->username_fragment(),
            ping.GetByteString(STUN_ATTR_USERNAME)->GetString());
  EXPECT_EQ(24u + 32u, ping.length() + 20u);

  Answer(id);
  EXPECT_EQ(Connection::STATE_WRITABLE, conn_->write_state());
  EXPECT_EQ(4, conn_->Send("data", 4));
  EXPECT_TRUE(port_->packets.back().payload);
  EXPECT_EQ(4u, conn_->sent_total_bytes());
  port_->send_result = -1;
  EXPECT_EQ(-1, conn_->Send("data", 4));
  EXPECT_EQ(EHOSTUNREACH, conn_->GetError());
}

// Counts a connection's answers after a silence, and its write state then.
struct SilenceWatcher : public sigslot::has_slots<> {
  void OnAnswered(Connection* conn) {
    ++count;
    state = conn->write_state();
  }
  int count = 0;
  Connection::WriteState state = Connection::STATE_WRITE_TIMEOUT;
};

// An answer after seconds of unanswered pings says that the path came back
// (an outage's end); an answer after a ping went missing for a moment does
// not. Either way the connection is writable when it is told.
TEST_F(ConnectionTest, AnswerAfterSilenceIsSignalled) {
  struct {
    uint32 silence;  // from the oldest unanswered ping to the answer
    bool signalled;
  } rows[] = {{950, false}, {1999, false}, {2000, true}, {15000, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.silence);
    SilenceWatcher watcher;
    conn_->SignalAnsweredAfterSilence.connect(&watcher, &SilenceWatcher::OnAnswered);
    MakeWritableWithFastRtt();
    EXPECT_EQ(0, watcher.count);
    // Pings every 900 ms, the last one answered.
    std::string id = PingNow();
    for (uint32 t = 900; t < row.silence; t += 900) {
      Advance(900);
      id = PingNow();
    }
    Advance(row.silence - (row.silence - 1) / 900 * 900);
    Answer(id);
    EXPECT_EQ(row.signalled ? 1 : 0, watcher.count);
    if (row.signalled) {
      EXPECT_EQ(Connection::STATE_WRITABLE, watcher.state);
    }
    // The next prompt answer is no news.
    Answer(PingNow());
    EXPECT_EQ(row.signalled ? 1 : 0, watcher.count);
    conn_->Destroy();
    testing::RunDue(&thread_);
    ASSERT_TRUE(destroyed_);
    NewConnection();
  }
}

TEST_F(ConnectionTest, RoundTripSmoothing) {
  struct {
    uint32 sample;
    uint32 rtt;
    const char* tail;
  } rows[] = {{100, 2275, "|C-W|2275]"}, {100, 1731, "|1731]"}, {0, 1298, "|1298]"}};
  for (const auto& row : rows) {
    std::string id = PingNow();
    Advance(row.sample);
    Answer(id);
    EXPECT_EQ(row.rtt, conn_->rtt());
    std::string text = conn_->ToString();
    EXPECT_EQ(row.tail, text.substr(text.size() - std::string(row.tail).size()))
        << text;
  }
  // A duplicate answer matches no ping and changes nothing.
  std::string id = PingNow();
  Answer(id);
  uint32 rtt = conn_->rtt();
  Answer(id);
  EXPECT_EQ(rtt, conn_->rtt());
}

// The write state as unanswered pings age, also across the 32-bit wrap of
// the clock.
TEST_F(ConnectionTest, WritableToConnectToTimeout) {
  // The second start puts the 15000 ms limit past the wrap while "now" is not.
  for (uint32 start : {uint32(kStart), uint32(0xFFFFFFFF - 12000)}) {
    SCOPED_TRACE(start);
    clock_.SetTime(start);
    MakeWritableWithFastRtt();
    const uint32 t0 = Now();
    for (int i = 0; i < 5; ++i) {
      PingNow();
      if (i < 4) Advance(1000);
    }
    // The oldest ping is exactly 5000 ms old: still writable.
    conn_->UpdateState(t0 + 5000);
    EXPECT_EQ(Connection::STATE_WRITABLE, conn_->write_state());
    conn_->UpdateState(t0 + 5001);
    EXPECT_EQ(Connection::STATE_WRITE_CONNECT, conn_->write_state());
    conn_->UpdateState(t0 + 15000);
    EXPECT_EQ(Connection::STATE_WRITE_CONNECT, conn_->write_state());
    // An answer makes it writable again whatever the state.
    if (start == kStart) {
      conn_->UpdateState(t0 + 15001);
      EXPECT_EQ(Connection::STATE_WRITE_TIMEOUT, conn_->write_state());
      // Still unreadable: it deletes itself once the posted message runs.
      EXPECT_FALSE(destroyed_);
      testing::RunDue(&thread_);
      EXPECT_TRUE(destroyed_);
      EXPECT_TRUE(port_->connections().empty());
      NewConnection();
    }
  }
}

TEST_F(ConnectionTest, StartsInConnectAndTimesOutAfterFifteenSeconds) {
  PingNow();
  const uint32 t = Now();
  // Never pinged connections never lose anything; this one was pinged once.
  conn_->UpdateState(t + 15000);
  EXPECT_EQ(Connection::STATE_WRITE_CONNECT, conn_->write_state());
  // Readable connections survive the write time-out.
  PingFromFarSide(remote_.username());
  conn_->UpdateState(t + 15001);
  EXPECT_EQ(Connection::STATE_WRITE_TIMEOUT, conn_->write_state());
  testing::RunDue(&thread_);
  EXPECT_FALSE(destroyed_);
}

TEST_F(ConnectionTest, ReadableUntilThirtySecondsWithoutPing) {
  Advance(1000);
  PingFromFarSide(remote_.username());
  const uint32 t = Now();
  EXPECT_EQ(Connection::STATE_READABLE, conn_->read_state());
  // Answered with a binding response to the far side.
  StunMessage answer;
  talk_base::ByteBuffer buf(port_->packets.back().bytes.data(),
                            port_->packets.back().bytes.size());
  ASSERT_TRUE(answer.Read(&buf));
  EXPECT_EQ(STUN_BINDING_RESPONSE, answer.type());
  EXPECT_EQ(remote_.address(),
            answer.GetAddress(STUN_ATTR_MAPPED_ADDRESS)->GetAddress());

  conn_->UpdateState(t + 29999);
  EXPECT_EQ(Connection::STATE_READABLE, conn_->read_state());
  conn_->UpdateState(t + 30000);
  EXPECT_EQ(Connection::STATE_READ_TIMEOUT, conn_->read_state());
}

TEST_F(ConnectionTest, DataOnlyFromAReadableConnection) {
  talk_base::LogCapture log(talk_base::LS_WARNING);
  conn_->OnReadPacket("early", 5);
  EXPECT_TRUE(data_.empty());
  EXPECT_NE(std::string::npos,
            log.text().find("Received non-STUN packet from an unreadable "
                            "connection."));
  PingFromFarSide(remote_.username());
  conn_->OnReadPacket("later", 5);
  EXPECT_EQ(std::vector<std::string>{"later"}, data_);
  EXPECT_EQ(5u, conn_->recv_total_bytes());
}

// A ping from the far side on a connection that is not writable yet is
// followed at once by a check of our own, at most one per 10 ms however
// many pings come; a writable connection only answers.
TEST_F(ConnectionTest, PingOnAnUnwritableConnectionBringsACheckAtOnce) {
  auto requests = [this] {
    testing::RunDue(&thread_);
    int n = 0;
    for (const auto& p : port_->packets) {
      StunMessage msg;
      talk_base::ByteBuffer buf(p.bytes.data(), p.bytes.size());
      if (msg.Read(&buf) && msg.type() == STUN_BINDING_REQUEST) ++n;
    }
    return n;
  };
  Advance(1000);
  PingFromFarSide(remote_.username());
  EXPECT_EQ(1, requests());
  for (int i = 0; i < 5; ++i) PingFromFarSide(remote_.username());
  Advance(9);
  PingFromFarSide(remote_.username());
  EXPECT_EQ(1, requests());
  Advance(1);
  PingFromFarSide(remote_.username());
  EXPECT_EQ(2, requests());

  MakeWritableWithFastRtt();
  const int before = requests();
  Advance(100);
  PingFromFarSide(remote_.username());
  EXPECT_EQ(before, requests());
}

TEST_F(ConnectionTest, PingWithWrongRemoteUsernameIsRefused) {
  PingFromFarSide("SomebodyElse0000");
  EXPECT_EQ(Connection::STATE_READ_TIMEOUT, conn_->read_state());
  ASSERT_EQ(1u, port_->packets.size());
  StunMessage reply;
  talk_base::ByteBuffer buf(port_->packets[0].bytes.data(),
                            port_->packets[0].bytes.size());
  ASSERT_TRUE(reply.Read(&buf));
  EXPECT_EQ(STUN_BINDING_ERROR_RESPONSE, reply.type());
  EXPECT_EQ("farside-ping", reply.transaction_id().substr(0, 12));
  EXPECT_EQ(400, reply.GetErrorCode()->error_code());
  EXPECT_EQ("BAD REQUEST", reply.GetErrorCode()->reason());
}

TEST_F(ConnectionTest, ErrorResponseCodes) {
  struct {
    int code;
    Connection::WriteState after;
  } rows[] = {{430, Connection::STATE_WRITABLE},
              {500, Connection::STATE_WRITABLE},
              {420, Connection::STATE_WRITABLE},
              {401, Connection::STATE_WRITABLE},
              {400, Connection::STATE_WRITE_TIMEOUT}};
  // Readable, so that the write time-out alone does not delete it.
  PingFromFarSide(remote_.username());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    Answer(PingNow());
    ASSERT_EQ(Connection::STATE_WRITABLE, conn_->write_state());
    Answer(PingNow(), STUN_BINDING_ERROR_RESPONSE, row.code);
    EXPECT_EQ(row.after, conn_->write_state());
  }
  // A valid ping from the far side brings a timed-out connection back to
  // connecting, unless it was pruned.
  PingFromFarSide(remote_.username());
  EXPECT_EQ(Connection::STATE_WRITE_CONNECT, conn_->write_state());
  conn_->Prune();
  EXPECT_EQ(Connection::STATE_WRITE_TIMEOUT, conn_->write_state());
  PingFromFarSide(remote_.username());
  EXPECT_EQ(Connection::STATE_WRITE_TIMEOUT, conn_->write_state());
  // ... but an answer to a ping still makes it writable.
  Answer(PingNow());
  EXPECT_EQ(Connection::STATE_WRITABLE, conn_->write_state());
}

TEST_F(ConnectionTest, PingTimesOutAfterFiveSecondsWithoutRetransmission) {
  PingNow();
  Advance(20000);
  EXPECT_EQ(1u, port_->packets.size());
  EXPECT_EQ(Connection::STATE_WRITE_CONNECT, conn_->write_state());
  conn_->Prune();
  EXPECT_TRUE(conn_->pruned());
  conn_->Destroy();
  EXPECT_FALSE(destroyed_);
  testing::RunDue(&thread_);
  EXPECT_TRUE(destroyed_);
}

}  // namespace
}  // namespace cricket
