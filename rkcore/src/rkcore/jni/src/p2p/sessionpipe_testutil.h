#pragma once
// Fixtures for the session pipes' tests and benchmark, all on the test's
// thread: a tunnel stream the test scripts (or joins to a second one as an
// in-process tunnel), a session whose far side the test plays, two sessions
// negotiated for real over a stanza bus, and the two pipe halves wired the
// way their product subclasses wire them.

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/basesessionpipe.h"
#include "rkcore/src/rkcore/jni/src/p2p/p2psessionpipe.h"
#include "talk/base/sigslot.h"
#include "talk/base/stream.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/p2p/base/fakechannel_testutil.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessiontest_testutil.h"
#include "talk/p2p/client/stanzabus_testutil.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "testsupport/peerprocess.h"

namespace sessionpipe {
namespace testing {

// A tunnel stream with the tunnel's contract: events are posted to the
// current thread; every successful read queues one more SE_READ; a write
// may take fewer bytes than given, and SE_WRITE follows only a write that
// returned SR_BLOCK.
//
// Alone, it is scripted: Feed gives the bytes the far side sent, writes
// land in `written` while write_room lasts, write_failure makes every write
// fail. Joined to a second one it is an in-process tunnel: what one writes
// the other reads, at most `capacity` bytes held for the reader.
class TestTunnelStream : public talk_base::StreamInterface {
 public:
  TestTunnelStream();
  ~TestTunnelStream() override;

  static void Join(TestTunnelStream* a, TestTunnelStream* b);

  talk_base::StreamState GetState() const override { return state_; }
  talk_base::StreamResult Read(void* buffer, size_t length, size_t* read,
                               int* error) override;
  talk_base::StreamResult Write(const void* data, size_t length,
                                size_t* count, int* error) override;
  // Closes this end; a joined far end sees SE_CLOSE (0).
  void Close() override;

  // Opens with the first event (SE_OPEN, SE_READ and SE_WRITE).
  void Open();
  // Opens without an event (a tunnel that was open before it was handed
  // over).
  void SetOpen() { state_ = talk_base::SS_OPEN; }
  // The far side's bytes; posts SE_READ.
  void Feed(const std::string& bytes);
  // Closes with SE_CLOSE carrying error.
  void CloseWithError(int error);
  // More room for writes (alone); posts SE_WRITE after a blocked write.
  void GrantWriteRoom(size_t bytes);

  size_t readable() const { return inbound_.size() - inbound_pos_; }

  size_t write_room = SIZE_MAX;
  talk_base::StreamResult write_failure = talk_base::SR_SUCCESS;
  int write_error = 0;
  std::string written;
  size_t capacity = 256 * 1024;
  int reads = 0;
  int writes = 0;
  int blocked_writes = 0;
  // Close() calls, also those on a stream that had closed already: whether
  // its user let go of it, which a closed state alone cannot tell.
  int closes = 0;

 private:
  void Take(const char* data, size_t length);
  void RoomFreed();

  talk_base::StreamState state_ = talk_base::SS_OPENING;
  TestTunnelStream* peer_ = nullptr;
  bool peer_closed_ = false;
  bool write_blocked_ = false;
  std::string inbound_;
  size_t inbound_pos_ = 0;
};

// One incoming session of a session manager on the test thread; the test
// plays its far side. The bodies of the session-pipe messages the session
// sends are kept in order; Deliver hands the session a session-info action
// from the far side.
class ScriptedPipeSession : public sigslot::has_slots<> {
 public:
  ScriptedPipeSession();
  ~ScriptedPipeSession() override;

  // Null once the session was destroyed (after a terminate).
  cricket::Session* session() const { return session_; }
  // A session-info action holding one "msg" element with this body.
  void Deliver(const std::string& body);
  // A session-info action with these children (XML text).
  void DeliverChildren(const std::string& children);

  std::vector<std::string> bodies;
  // Session actions sent, by type ("info", "terminate", ...).
  std::vector<std::string> actions;

 private:
  void OnOutgoing(cricket::SessionManager*, const buzz::XmlElement* stanza);
  void OnCreate(cricket::Session* session, bool);
  void OnDestroy(cricket::Session* session);

  cricket::ScopedFakeChannelFactory factory_;
  cricket::TestClient client_;
  std::unique_ptr<cricket::SessionManager> manager_;
  cricket::Session* session_ = nullptr;
  int next_id_ = 0;
};

// Two signed-in sides on a stanza bus, each with a session manager; Open
// negotiates one tunnel-content session (the requesting side initiates)
// whose control messages then travel as real session-info actions, and
// joins two test streams as its tunnel.
class LinkedSessions : public sigslot::has_slots<> {
 public:
  LinkedSessions();
  ~LinkedSessions() override;

  // False when the session did not come up within the pump rounds.
  bool Open();
  cricket::Session* requesting_session() const { return requesting_; }
  cricket::Session* serving_session() const { return serving_; }
  TestTunnelStream* requesting_stream() { return &requesting_stream_; }
  TestTunnelStream* serving_stream() { return &serving_stream_; }

 private:
  struct Side;
  void OnIncoming(cricket::Session* session, bool received);
  void OnState(cricket::BaseSession* session,
               cricket::BaseSession::State state);

  cricket::ScopedFakeChannelFactory factory_;
  buzz::testing::StanzaBus bus_;  // outlives the clients the pump deletes
  talk_base::TestTaskPump pump_;
  std::unique_ptr<Side> requesting_side_;
  std::unique_ptr<Side> serving_side_;
  cricket::Session* requesting_ = nullptr;
  cricket::Session* serving_ = nullptr;
  TestTunnelStream requesting_stream_;
  TestTunnelStream serving_stream_;
};

// The serving half as its product subclasses use it: every announced
// connection goes to 127.0.0.1 at `server_port`.
class TestServingPipe : public BaseSessionPipe {
 public:
  TestServingPipe(cricket::Session* session, talk_base::StreamInterface* stream,
                  int server_port);
  int server_port;
  int connects = 0;
  int established = 0;
  int terminated = 0;

 protected:
  void OnPeerViewerConnected() override;
  void OnSessionEstabish() override { ++established; }
  void OnSessionTerminate() override { ++terminated; }
};

// The requesting half as its product subclasses use it: the local listener
// starts once the tunnel is open. Records the states it reports; a test may
// choose the listener's ports.
class TestRequestingPipe : public P2PSessionPipe {
 public:
  std::vector<int> states;
  int ready = 0;
  int viewers = 0;
  int viewers_gone = 0;
  // When set, the listener tries these ports instead of random ones.
  std::function<int()> port_chooser;

 protected:
  void OnStateNotify(int state) override;
  void OnInnerServerReady() override { ++ready; }
  void OnInnerViewerEstabished() override { ++viewers; }
  void OnInnerViewerDisconnected() override { ++viewers_gone; }
  int NextInnerPort() override;
};

// Two signed-in sides on a stanza bus with the tunnel session clients of
// the product: Open makes a real tunnel (the requesting side creates it,
// the serving side accepts it), whose stream is pseudo-TCP over an
// in-process datagram link between the two transport channels that Join
// lays. The link owns the two streams.
class PseudoTcpLink {
 public:
  PseudoTcpLink();
  ~PseudoTcpLink();

  // Both ends set as the product sets the tunnels its bridges carry
  // (SetTunnelNoDelay; before Open).
  bool no_delay = false;
  // Join reports the route to both channels, as a real transport does once
  // it chose its connection: the pseudo-TCP then cuts the segments of the
  // 1280-byte MTU it uses on every real path instead of 64 KB ones.
  bool report_route = false;

  // False when the tunnel was not made and accepted within the pump rounds.
  bool Open();
  // The streams open on later turns.
  bool Join();
  cricket::Session* requesting_session() const { return requesting_session_; }
  cricket::Session* serving_session() const { return serving_session_; }
  talk_base::StreamInterface* requesting_stream() {
    return requesting_stream_.get();
  }
  talk_base::StreamInterface* serving_stream() { return serving_stream_.get(); }

 private:
  cricket::testing::ScopedLinkedChannelFactory factory_;
  buzz::testing::StanzaBus bus_;  // outlives the clients the pump deletes
  talk_base::TestTaskPump pump_;
  std::unique_ptr<cricket::testing::TunnelSide> requesting_side_;
  std::unique_ptr<cricket::testing::TunnelSide> serving_side_;
  cricket::Session* requesting_session_ = nullptr;
  cricket::Session* serving_session_ = nullptr;
  std::unique_ptr<talk_base::StreamInterface> requesting_stream_;
  std::unique_ptr<talk_base::StreamInterface> serving_stream_;
};

// Both halves over a tunnel: the requesting half's listener is the local
// entry, the serving half connects each connection to 127.0.0.1 at
// server_port. The tunnel is pseudo-TCP (PseudoTcpLink) or the in-process
// stream pair (LinkedSessions, no transport under it).
class PipeRig {
 public:
  enum Tunnel { kPseudoTcp, kStreamPair };

  explicit PipeRig(int server_port, Tunnel tunnel = kPseudoTcp);
  ~PipeRig();
  // Sessions up, pipes attached, listener bound; false when any step did
  // not happen within its pump rounds.
  bool Start();
  int port() const { return static_cast<int>(requesting->InnerPort()); }
  // Serves the pipes until the program ends: its exit status, or -1 when
  // timeout_ms (real time) passed first.
  int RunWhileServing(rktest::PeerProcess* program, int timeout_ms);

  // The one of the two that the rig runs on.
  std::unique_ptr<LinkedSessions> pair;
  std::unique_ptr<PseudoTcpLink> pseudo_tcp;
  std::unique_ptr<TestServingPipe> serving;
  std::unique_ptr<TestRequestingPipe> requesting;

 private:
  int server_port_;
};

// The styled texts peers exchange, spelled out by hand (the pipes' own
// writer is what the tests check): members "msg", "recv", "send"; and the
// terminate request.
std::string StyledCounts(const char* msg, uint64_t recv, uint64_t send);
std::string StyledTerminate(uint64_t recv, uint64_t send);
// n bytes of a pattern that differs with seed.
std::string PatternBytes(size_t n, int seed);

// Runs the current thread's messages and socket events once (the socket
// server waits at most wait_ms for I/O).
void PumpOnce(int wait_ms = 0);
// Runs the current thread as its own loop does for ms: every message as it
// comes, socket events in between, a post waking the wait at once.
void ServeFor(int ms);
// Pumps until done() holds, at most `rounds` times; returns done().
bool PumpUntil(const std::function<bool()>& done, int rounds = 2000,
               int wait_ms = 5);

}  // namespace testing
}  // namespace sessionpipe
