// ctest-labels: p2p
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/socketaddress.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/fakechannel_testutil.h"
#include "talk/p2p/base/p2ptransport.h"
#include "talk/p2p/base/transportchannelimpl.h"
#include "talk/p2p/base/transportchannelproxy.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace cricket {
namespace {

typedef FakeTransportChannel FakeChannel;

// The first argument is the channel name the transport routes by; protocol defaults to "udp",
// which the TCP-priority filter rejects.
Candidate MakeCandidate(const std::string& name, const std::string& ip, int port,
                        const std::string& protocol = "udp") {
  Candidate c;
  c.set_name(name);
  c.set_address(talk_base::SocketAddress(ip, port));
  c.set_protocol(protocol);
  return c;
}

// Used wherever a test must see posted messages handled before it checks.
void RunPending() {
  talk_base::RunPending();
}

// Each transport signal is recorded in a vector or counter, so tests compare whole sequences of
// events.
class TransportTest : public testing::Test, public sigslot::has_slots<> {
 protected:
  // Signalling and worker thread are the same thread, so Send runs in place: creation, destruction
  // and connect finish before returning, while posted messages wait for RunPending. thread_ is
  // declared before transport_ and so is set first.
  TransportTest()
      : thread_(talk_base::Thread::Current()), transport_(new P2PTransport(thread_, thread_, nullptr)) {
    transport_->SignalCandidatesReady.connect(this, &TransportTest::OnCandidates);
    transport_->SignalWritableState.connect(this, &TransportTest::OnWritable);
    transport_->SignalReadableState.connect(this, &TransportTest::OnReadable);
    transport_->SignalConnecting.connect(this, &TransportTest::OnConnecting);
    transport_->SignalChannelGone.connect(this, &TransportTest::OnGone);
    transport_->SignalRouteChange.connect(this, &TransportTest::OnRoute);
  }
  ~TransportTest() override {
    // The transport goes first, then the thread's remaining queue is drained; clock_ and factory_
    // are destroyed only after this body, in reverse declaration order.
    transport_.reset();
    RunPending();
  }

  FakeChannel* Create(const std::string& name) {
    // The cast assumes every channel this transport creates is a FakeTransportChannel.
    return static_cast<FakeChannel*>(transport_->CreateChannel(name, "content"));
  }

  void OnCandidates(Transport*, const std::vector<Candidate>& c) { batches.push_back(c); }
  // Records the flag at each signal; since the transport signals only on a change, entries
  // alternate.
  void OnWritable(Transport* t) { writable_flips.push_back(t->writable()); }
  void OnReadable(Transport* t) { readable_flips.push_back(t->readable()); }
  void OnConnecting(Transport*) { ++connecting; }
  void OnGone(Transport*, const std::string& name) { gone.push_back(name); }
  void OnRoute(Transport*, const std::string& name, const Candidate&) { routes.push_back(name); }

  // Declared first, these are constructed before and destroyed after the transport.
  talk_base::ScopedFakeClock clock_;
  ScopedFakeChannelFactory factory_;
  talk_base::Thread* thread_;
  std::unique_ptr<P2PTransport> transport_;
  std::vector<std::vector<Candidate> > batches;
  std::vector<bool> writable_flips;
  std::vector<bool> readable_flips;
  std::vector<std::string> gone;
  std::vector<std::string> routes;
  int connecting = 0;
};

TEST(TransportVerify, CandidateTable) {
  talk_base::Thread* thread = talk_base::Thread::Current();
  P2PTransport transport(thread, thread, nullptr);
  std::vector<talk_base::IPAddress> own;
  // The first non-loopback local address; on a machine without one own_ip stays empty and the last
  // block is skipped.
  talk_base::SocketAddress::GetLocalIPs(&own);
  std::string own_ip;
  for (const talk_base::IPAddress& ip : own) {
    talk_base::SocketAddress a(ip, 5000);
    if (!a.IsLoopbackIP()) {
      own_ip = a.IPAsString();
      break;
    }
  }
  struct Case {
    std::string ip;
    int port;
    bool allow_local;
    const char* error;  // null: accepted
  } cases[] = {
      {"127.0.0.1", 5000, false, "candidate has local IP address"},
      {"127.0.0.1", 80, false, "candidate has local IP address"},
      {"127.0.0.1", 5000, true, nullptr},
      {"127.0.0.1", 80, true, "candidate has port of 80 or 443 with private IP address"},
      {"0.0.0.0", 5000, false, "candidate has address of zero"},
      {"203.0.113.7", 80, false, nullptr},
      {"203.0.113.7", 443, false, nullptr},
      {"203.0.113.7", 1024, false, nullptr},
      {"203.0.113.7", 22, false, "candidate has port below 1024, but not 80 or 443"},
      {"203.0.113.7", 0, false, "candidate has port below 1024, but not 80 or 443"},
      {"203.0.113.7", 1023, false, "candidate has port below 1024, but not 80 or 443"},
      {"192.168.1.20", 80, false, "candidate has port of 80 or 443 with private IP address"},
      {"10.1.2.3", 443, false, "candidate has port of 80 or 443 with private IP address"},
      {"172.16.0.9", 80, false, "candidate has port of 80 or 443 with private IP address"},
      {"172.31.255.1", 443, false, "candidate has port of 80 or 443 with private IP address"},
      {"172.32.0.1", 443, false, nullptr},
      {"169.254.3.4", 80, false, "candidate has local IP address"},
      // Private addresses pass above port 1023: only this machine's are local.
      {"192.168.1.20", 1024, false, nullptr},
      {"10.1.2.3", 40000, false, nullptr},
      // All of loopback and link-local, in either family, means this machine
      // or the sender's own link; the zero network means this host.
      {"127.0.0.2", 5000, false, "candidate has local IP address"},
      {"127.255.255.254", 40000, false, "candidate has local IP address"},
      {"::1", 5000, false, "candidate has local IP address"},
      {"::ffff:127.0.0.1", 5000, false, "candidate has local IP address"},
      {"::ffff:127.9.8.7", 5000, false, "candidate has local IP address"},
      {"169.254.3.4", 5000, false, "candidate has local IP address"},
      {"::ffff:169.254.0.1", 5000, false, "candidate has local IP address"},
      {"fe80::1", 5000, false, "candidate has local IP address"},
      {"febf::1", 5000, false, "candidate has local IP address"},
      {"0.1.2.3", 5000, false, "candidate has address of zero"},
      {"0.255.255.255", 5000, true, "candidate has address of zero"},
      {"::ffff:0.0.0.1", 5000, false, "candidate has address of zero"},
      {"::", 5000, true, "candidate has address of zero"},
      // Their neighbours are ordinary addresses.
      {"126.255.255.255", 5000, false, nullptr},
      {"128.0.0.1", 5000, false, nullptr},
      {"1.0.0.1", 5000, false, nullptr},
      {"169.253.255.255", 5000, false, nullptr},
      {"169.255.0.1", 5000, false, nullptr},
      {"fec0::1", 5000, false, nullptr},
      {"2001:db8::1", 5000, false, nullptr},
      // Tests on one machine let loopback and link-local through.
      {"127.0.0.2", 5000, true, nullptr},
      {"::1", 5000, true, nullptr},
      {"169.254.3.4", 5000, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + ":" + std::to_string(c.port));
    transport.set_allow_local_ips(c.allow_local);
    ParseError error;
    // VerifyCandidate reads only the address and the allow flag, so channel name and protocol do
    // not matter here.
    bool ok = transport.VerifyCandidate(MakeCandidate("tcp", c.ip, c.port), &error);
    EXPECT_EQ(c.error == nullptr, ok);
    // An accepted candidate leaves error.text empty, which the row's null error maps to.
    EXPECT_EQ(c.error ? c.error : "", error.text);
  }
  if (!own_ip.empty()) {
    transport.set_allow_local_ips(false);
    ParseError error;
    EXPECT_FALSE(transport.VerifyCandidate(MakeCandidate("tcp", own_ip, 5000), &error));
    EXPECT_EQ("candidate has local IP address", error.text);
    transport.set_allow_local_ips(true);
    // An accepted candidate is checked with a null error.
    EXPECT_TRUE(transport.VerifyCandidate(MakeCandidate("tcp", own_ip, 5000), nullptr));
  }
}

TEST_F(TransportTest, ChannelCreatedTwiceLivesUntilSecondDestruction) {
  FakeChannel* first = Create("tcp");
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, Create("tcp"));
  EXPECT_EQ(first, transport_->GetChannel("tcp"));
  EXPECT_EQ(first->session_id(), "");

  // One channel turning writable gives exactly one flip to true.
  first->SetWritable(true);
  RunPending();
  EXPECT_EQ(std::vector<bool>({true}), writable_flips);

  // The first of two destructions only lowers the count: the channel survives, nothing is posted
  // and the aggregate stays writable.
  transport_->DestroyChannel("tcp");
  RunPending();
  EXPECT_TRUE(transport_->HasChannel("tcp"));
  EXPECT_EQ(0, FakeTransportChannel::deleted);
  EXPECT_TRUE(transport_->writable());

  // The second destruction removes and deletes the channel at once, as Send runs in place on this
  // thread.
  transport_->DestroyChannel("tcp");
  EXPECT_FALSE(transport_->HasChannel("tcp"));
  EXPECT_FALSE(transport_->HasChannels());
  EXPECT_EQ(1, FakeTransportChannel::deleted);
  // DestroyChannel_w posted a writable recompute, which now finds no channel and flips to false.
  RunPending();  // the aggregate is recomputed without the channel
  EXPECT_EQ(std::vector<bool>({true, false}), writable_flips);

  // An unknown name returns before anything is counted or deleted.
  transport_->DestroyChannel("tcp");  // unknown name: nothing
  EXPECT_EQ(1, FakeTransportChannel::deleted);
}

TEST_F(TransportTest, CandidatesWaitForConnectingAndLeaveInBatches) {
  // Without a channel the request changes nothing; a later one connects.
  transport_->ConnectChannels();
  // With no channel, ConnectChannels_w returns before remembering the request.
  EXPECT_FALSE(transport_->connect_requested());

  FakeChannel* channel = Create("tcp");
  channel->Gather(MakeCandidate("tcp", "203.0.113.1", 5000));
  channel->Gather(MakeCandidate("tcp", "203.0.113.2", 5000));
  RunPending();
  // Gathered candidates stay pending while connecting has not been requested.
  EXPECT_TRUE(batches.empty());

  transport_->ConnectChannels();
  EXPECT_TRUE(transport_->connect_requested());
  EXPECT_EQ(1, channel->connects);
  // The flush posted by ConnectChannels_w delivers both pending candidates as one batch, and the
  // first connected channel fires SignalConnecting once.
  RunPending();
  ASSERT_EQ(1u, batches.size());
  EXPECT_EQ(2u, batches[0].size());
  EXPECT_EQ(1, connecting);

  // Several candidates before the message runs: one batch; the later
  // messages find nothing and fire nothing.
  channel->Gather(MakeCandidate("tcp", "203.0.113.3", 5000));
  channel->Gather(MakeCandidate("tcp", "203.0.113.4", 5000));
  channel->Gather(MakeCandidate("tcp", "203.0.113.5", 5000));
  // Three gathers post three flushes; the first swaps out all three candidates and the other two
  // find the list empty and fire nothing.
  RunPending();
  ASSERT_EQ(2u, batches.size());
  EXPECT_EQ(3u, batches[1].size());

  // A second request changes nothing; a channel made now connects at once.
  transport_->ConnectChannels();
  // The repeated request returns at once, so the existing channel is not connected again.
  EXPECT_EQ(1, channel->connects);
  FakeChannel* other = Create("udp");
  // A channel created after the request is connected inside CreateChannel_w; with two channels in
  // the map it fires no second SignalConnecting.
  EXPECT_EQ(1, other->connects);

  // Destroying the last channel ends connecting.
  transport_->DestroyChannel("udp");
  transport_->DestroyChannel("tcp");
  RunPending();
  // Destroying udp leaves tcp; destroying tcp empties the map and posts the second
  // SignalConnecting.
  EXPECT_EQ(2, connecting);
}

TEST_F(TransportTest, AggregatedStateFiresOnlyOnFlips) {
  FakeChannel* a = Create("a");
  FakeChannel* b = Create("b");
  a->SetReadable(true);
  RunPending();
  EXPECT_TRUE(transport_->readable());
  b->SetReadable(true);
  // Two recomputes run, and each finds b readable, so the flag never changes and nothing more
  // fires.
  a->SetReadable(false);
  RunPending();
  EXPECT_EQ(std::vector<bool>({true}), readable_flips);

  a->SetWritable(true);
  b->SetWritable(true);
  RunPending();
  // a is still writable, so this recompute changes nothing; only a's change below flips the flag.
  b->SetWritable(false);
  RunPending();
  EXPECT_EQ(std::vector<bool>({true}), writable_flips);
  a->SetWritable(false);
  RunPending();
  EXPECT_EQ(std::vector<bool>({true, false}), writable_flips);
  EXPECT_FALSE(transport_->writable());
}

TEST_F(TransportTest, RemoteCandidatesRoutedAndFiltered) {
  FakeChannel* channel = Create("tcp");
  const std::string sid = "4711";
  transport_->set_sid(sid);

  // The candidate for "nosuch" is dropped with a warning, leaving one candidate for tcp.
  transport_->OnRemoteCandidates({MakeCandidate("tcp", "203.0.113.1", 5000, "udp"),
                                  MakeCandidate("nosuch", "203.0.113.2", 5000, "udp")});
  EXPECT_TRUE(channel->remote.empty());  // posted, not yet run
  RunPending();
  ASSERT_EQ(1u, channel->remote.size());

  // A TCP-prioritised session keeps only protocol "tcp", exactly.
  g_rk_extend_vars.SetSessionTcpPrioritized(sid.c_str(), true);
  channel->remote.clear();
  // Only exact "tcp" passes: "udp" and "ssltcp" differ, and "TCP" fails the case-sensitive
  // comparison, leaving port 5004.
  transport_->OnRemoteCandidates({MakeCandidate("tcp", "203.0.113.1", 5001, "udp"),
                                  MakeCandidate("tcp", "203.0.113.1", 5002, "ssltcp"),
                                  MakeCandidate("tcp", "203.0.113.1", 5003, "TCP"),
                                  MakeCandidate("tcp", "203.0.113.1", 5004, "tcp")});
  RunPending();
  ASSERT_EQ(1u, channel->remote.size());
  EXPECT_EQ(5004, channel->remote[0].address().port());
  g_rk_extend_vars.SetSessionTcpPrioritized(sid.c_str(), false);
}

// The candidates of one message reach each channel as one batch, in message
// order, whatever their interleaving; a single candidate is a batch of one.
TEST_F(TransportTest, CandidatesOfOneMessageReachEachChannelTogether) {
  FakeChannel* a = Create("a");
  FakeChannel* b = Create("b");
  // Grouping by first mention gives a the three a candidates and b the two b candidates, each in
  // message order; "nosuch" is dropped. The separate single candidate below is a second batch of
  // one for b.
  transport_->OnRemoteCandidates({MakeCandidate("a", "203.0.113.1", 5000),
                                  MakeCandidate("b", "203.0.113.2", 5000),
                                  MakeCandidate("nosuch", "203.0.113.3", 5000),
                                  MakeCandidate("a", "203.0.113.4", 5000),
                                  MakeCandidate("b", "203.0.113.5", 5000),
                                  MakeCandidate("a", "203.0.113.6", 5000)});
  transport_->OnRemoteCandidate(MakeCandidate("b", "203.0.113.7", 5000));
  RunPending();
  EXPECT_EQ(std::vector<size_t>({3}), a->batches);
  EXPECT_EQ(std::vector<size_t>({2, 1}), b->batches);
  std::vector<std::string> order;
  for (const Candidate& c : a->remote) order.push_back(c.address().ToString());
  for (const Candidate& c : b->remote) order.push_back(c.address().ToString());
  EXPECT_EQ(std::vector<std::string>({"203.0.113.1:5000", "203.0.113.4:5000", "203.0.113.6:5000",
                                      "203.0.113.2:5000", "203.0.113.5:5000", "203.0.113.7:5000"}),
            order);
}

TEST_F(TransportTest, DestroyAllChannelsSilencesTheTransport) {
  FakeChannel* channel = Create("tcp");
  // The second creation gives the tcp entry a count of two.
  Create("tcp");  // two users: DestroyAll drops the entry anyway
  transport_->ConnectChannels();
  channel->Gather(MakeCandidate("tcp", "203.0.113.1", 5000));
  channel->SetWritable(true);
  transport_->OnSignalingReady();
  // By now the flush, the writable recompute, the signalling permission and SignalConnecting are
  // queued; DestroyAllChannels clears them all.
  transport_->DestroyAllChannels();
  EXPECT_FALSE(transport_->HasChannels());
  // The entry with a count left is dropped without deleting its channel.
  EXPECT_EQ(0, FakeTransportChannel::deleted);
  RunPending();  // nothing queued for the transport any more
  EXPECT_TRUE(batches.empty());
  EXPECT_TRUE(writable_flips.empty());
  EXPECT_EQ(0, channel->signaling_ready);
  // The test deletes the channel itself, since the transport no longer holds it.
  delete channel;

  // Both calls return early on destroyed_, so nothing is posted toward the deleted channel.
  transport_->OnSignalingReady();
  transport_->OnRemoteCandidate(MakeCandidate("tcp", "203.0.113.1", 5000));
  RunPending();
}

TEST_F(TransportTest, SignalingReadyAndRouteChangeReachTheSession) {
  FakeChannel* channel = Create("tcp");
  transport_->OnSignalingReady();
  // Signalling permission is posted to the worker, so the channel sees it only after RunPending.
  EXPECT_EQ(0, channel->signaling_ready);
  RunPending();
  EXPECT_EQ(1, channel->signaling_ready);

  // The channel's route signal is posted back as MSG_ROUTE_CHANGE with a copy of the candidate,
  // whose name becomes the signal's channel name.
  channel->SignalRouteChange(channel, MakeCandidate("tcp", "203.0.113.9", 5000));
  RunPending();
  EXPECT_EQ(std::vector<std::string>({"tcp"}), routes);
}

TEST_F(TransportTest, UnknownChannelNameErrorReportsTheChannelGone) {
  Create("tcp");
  struct Case {
    buzz::QName name;
    const char* channel;  // null: no name attribute
    bool gone;
  } cases[] = {
      {QN_GINGLE_P2P_UNKNOWN_CHANNEL_NAME, "tcp", true},
      {QN_GINGLE_P2P_UNKNOWN_CHANNEL_NAME, "udp", false},
      {QN_GINGLE_P2P_UNKNOWN_CHANNEL_NAME, nullptr, false},
      {buzz::QName(NS_GINGLE_P2P, "other"), "tcp", false},
  };
  for (const Case& c : cases) {
    gone.clear();
    buzz::XmlElement error(c.name);
    if (c.channel)
      error.AddAttr(buzz::QN_NAME, c.channel);
    transport_->OnTransportError(&error);
    EXPECT_EQ(c.gone ? 1u : 0u, gone.size());
  }
}

TEST_F(TransportTest, ProxyQueuesOptionsUntilBoundAndForwardsAfter) {
  std::unique_ptr<TransportChannelProxy> proxy(new TransportChannelProxy("tcp", "content"));
  // Before binding, sending fails with -1 and there is no underlying channel, while options are
  // accepted and kept.
  EXPECT_EQ(-1, proxy->SendPacket("x", 1));
  EXPECT_EQ(nullptr, proxy->GetP2PChannel());
  EXPECT_EQ(0, proxy->SetOption(talk_base::Socket::OPT_RCVBUF, 1000));
  EXPECT_EQ(0, proxy->SetOption(talk_base::Socket::OPT_SNDBUF, 2000));
  EXPECT_EQ(0, proxy->SetOption(talk_base::Socket::OPT_RCVBUF, 3000));

  FakeChannel* impl = Create("tcp");
  proxy->SetImplementation(impl);
  // Binding replays all three options in the order given; the repeated RCVBUF is kept as a
  // separate entry rather than merged.
  ASSERT_EQ(3u, impl->options.size());
  EXPECT_EQ(talk_base::Socket::OPT_RCVBUF, impl->options[0].first);
  EXPECT_EQ(3000, impl->options[2].second);

  impl->option_result = -1;
  // Once bound, options go straight to the implementation and its result, here -1, is returned
  // unchanged.
  EXPECT_EQ(-1, proxy->SetOption(talk_base::Socket::OPT_NODELAY, 1));
  EXPECT_EQ(4u, impl->options.size());
  EXPECT_EQ(3, proxy->SendPacket("abc", 3));
  EXPECT_EQ("abc", impl->sent);
  // Sends and errors are forwarded to the implementation too.
  EXPECT_EQ(42, proxy->GetError());

  // State and packets come through the handle.
  struct Listener : sigslot::has_slots<> {
    int writable = 0;
    std::string packets;
    void OnWritable(TransportChannel*) { ++writable; }
    void OnPacket(TransportChannel*, const char* d, size_t n) { packets.append(d, n); }
  } listener;
  proxy->SignalWritableState.connect(&listener, &Listener::OnWritable);
  proxy->SignalReadPacket.connect(&listener, &Listener::OnPacket);
  impl->SetWritable(true);
  EXPECT_TRUE(proxy->writable());
  impl->SignalReadPacket(impl, "hello", 5);
  EXPECT_EQ(1, listener.writable);
  EXPECT_EQ("hello", listener.packets);

  // Destroying the handle releases the implementation through its transport.
  proxy.reset();
  // Destroying the bound proxy destroys the channel's name once on the transport, which here was
  // its only user.
  EXPECT_FALSE(transport_->HasChannel("tcp"));
  EXPECT_EQ(1, FakeTransportChannel::deleted);
}

TEST_F(TransportTest, ProxyRebindingReleasesTheFormerImplementation) {
  // An unbound handle touches no transport when destroyed.
  { TransportChannelProxy unbound("tcp", "content"); }
  // Destroying a proxy never bound deletes nothing.
  EXPECT_EQ(0, FakeTransportChannel::deleted);

  TransportChannelProxy proxy("tcp", "content");
  FakeChannel* first = Create("a");
  // Two creations of "a" give it a count of two, so one release leaves it alive.
  Create("a");  // a second user keeps it alive after the rebinding
  proxy.SetImplementation(first);
  FakeChannel* second = Create("b");
  // Rebinding releases the former implementation once: "a" drops to one user and stays.
  proxy.SetImplementation(second);
  EXPECT_TRUE(transport_->HasChannel("a"));
  EXPECT_EQ(0, FakeTransportChannel::deleted);

  // The former implementation no longer reaches the handle.
  first->SetWritable(true);
  // The former implementation's state changes no longer reach the proxy.
  EXPECT_FALSE(proxy.writable());
  second->SetWritable(true);
  EXPECT_TRUE(proxy.writable());

  TransportChannelProxy other("a", "content");
  other.SetImplementation(first);  // takes over the remaining user
  FakeChannel* third = Create("c");
  // Rebinding this proxy releases "a" a second time, which removes and deletes it.
  other.SetImplementation(third);
  EXPECT_FALSE(transport_->HasChannel("a"));
  EXPECT_EQ(1, FakeTransportChannel::deleted);
}

}  // namespace
}  // namespace cricket
