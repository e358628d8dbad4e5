/*
 * Test doubles and rigs for the session pipes, all driven on the calling thread by pumping its
 * message queue with PumpOnce, PumpUntil and ServeFor. TestTunnelStream is an in-memory stream;
 * two joined ones pass written bytes straight into each other's inbound buffer, with writes
 * bounded by the reader's capacity. ScriptedPipeSession feeds hand-built Gingle stanzas to one
 * session manager and records what it sends; LinkedSessions links two managers over a stanza bus
 * and pairs two such streams, while PseudoTcpLink uses real tunnel sessions instead. PipeRig opens
 * one of those two, builds a serving and a requesting pipe on it, and serves while a client
 * program runs.
 */
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <chrono>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipemsg.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/client/sessionmanagertask.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace sessionpipe {
namespace testing {

namespace {

// Fixed addresses for hand-built stanzas: the requesting side initiates and the serving side is
// the local one, so from and to must match these.
const char kLocal[] = "serving@x.test/rk_s";
const char kRemote[] = "requesting@x.test/rk_r";

// Returns a new description with one tunnel content holding text; it is handed to Initiate or
// Accept and not deleted here.
cricket::SessionDescription* TunnelOffer(const std::string& text) {
  cricket::SessionDescription* desc = new cricket::SessionDescription();
  desc->AddContent("tunnel", cricket::NS_TUNNEL,
                   new cricket::TextDescription(text));
  return desc;
}

}  // namespace

// ---------------------------------------------------------------------------

TestTunnelStream::TestTunnelStream() {}

TestTunnelStream::~TestTunnelStream() {
  // Clears the peer's back pointer so the peer stops writing into this stream once it is gone.
  if (peer_) peer_->peer_ = nullptr;
}

// Joining is symmetric: each stream's writes land in the other's inbound buffer.
void TestTunnelStream::Join(TestTunnelStream* a, TestTunnelStream* b) {
  a->peer_ = b;
  b->peer_ = a;
}

talk_base::StreamResult TestTunnelStream::Read(void* buffer, size_t length,
                                               size_t* read, int* error) {
  if (error) *error = 0;
  size_t available = readable();
  if (available == 0) {
    // An empty buffer means end of stream once either end has closed, otherwise the reader must
    // wait for SE_READ.
    if (state_ == talk_base::SS_CLOSED || peer_closed_) return talk_base::SR_EOS;
    return talk_base::SR_BLOCK;
  }
  size_t n = std::min(available, length);
  memcpy(buffer, inbound_.data() + inbound_pos_, n);
  inbound_pos_ += n;
  // A fully read buffer is emptied; otherwise the consumed prefix is erased only past 1 MiB, so
  // small reads do not move the rest every time, e.g. 3 MiB buffered with 1.5 MiB read is
  // compacted.
  if (inbound_pos_ == inbound_.size()) {
    inbound_.clear();
    inbound_pos_ = 0;
  } else if (inbound_pos_ > (1u << 20)) {
    inbound_.erase(0, inbound_pos_);
    inbound_pos_ = 0;
  }
  if (read) *read = n;
  ++reads;
  // SE_READ is posted after every successful read, also when nothing is left, in which case the
  // next Read blocks.
  PostEvent(talk_base::SE_READ, 0);
  // Reading frees room in this buffer, which bounds the peer's writes, so a peer whose write
  // blocked gets SE_WRITE.
  if (peer_) peer_->RoomFreed();
  return talk_base::SR_SUCCESS;
}

talk_base::StreamResult TestTunnelStream::Write(const void* data,
                                                size_t length, size_t* count,
                                                int* error) {
  if (error) *error = 0;
  // A test sets write_failure (and write_error) to force every write to fail this way.
  if (write_failure != talk_base::SR_SUCCESS) {
    if (error) *error = write_error;
    return write_failure;
  }
  if (state_ != talk_base::SS_OPEN) {
    if (error) *error = ENOTCONN;
    return talk_base::SR_ERROR;
  }
  ++writes;
  size_t room;
  // Room is the peer's capacity less what it has not read yet, e.g. capacity 65536 with 60000
  // unread leaves 5536, and a 10000-byte write then takes 5536 and reports that count; an unjoined
  // stream uses write_room, where SIZE_MAX means no limit.
  if (peer_)
    room = peer_->capacity > peer_->readable()
               ? peer_->capacity - peer_->readable()
               : 0;
  else
    room = write_room;
  size_t n = std::min(room, length);
  if (n == 0) {
    // The flag makes RoomFreed post one SE_WRITE later, and only to a writer that was refused.
    write_blocked_ = true;
    ++blocked_writes;
    return talk_base::SR_BLOCK;
  }
  const char* bytes = static_cast<const char*>(data);
  if (peer_) {
    peer_->Take(bytes, n);
  } else {
    written.append(bytes, n);
    // SIZE_MAX stays unlimited; any other room counts down by what was written.
    if (write_room != SIZE_MAX) write_room -= n;
  }
  if (count) *count = n;
  return talk_base::SR_SUCCESS;
}

void TestTunnelStream::Take(const char* data, size_t length) {
  // SE_READ is posted only when the buffer goes from empty to non-empty; more bytes before the
  // reader drains it post nothing further.
  bool was_empty = readable() == 0;
  inbound_.append(data, length);
  if (was_empty) PostEvent(talk_base::SE_READ, 0);
}

void TestTunnelStream::RoomFreed() {
  if (!write_blocked_) return;
  write_blocked_ = false;
  PostEvent(talk_base::SE_WRITE, 0);
}

void TestTunnelStream::Close() {
  // Every call is counted, but only the first changes state.
  ++closes;
  if (state_ == talk_base::SS_CLOSED) return;
  state_ = talk_base::SS_CLOSED;
  // The peer is closed too, yet keeps its buffered bytes: its reads return them, then end of
  // stream, and its writes fail with ENOTCONN.
  if (peer_) {
    peer_->peer_closed_ = true;
    peer_->state_ = talk_base::SS_CLOSED;
    peer_->PostEvent(talk_base::SE_CLOSE, 0);
  }
}

void TestTunnelStream::Open() {
  state_ = talk_base::SS_OPEN;
  // Open, read and write are posted together, so a handler waiting on any of them starts at once.
  PostEvent(talk_base::SE_OPEN | talk_base::SE_READ | talk_base::SE_WRITE, 0);
}

void TestTunnelStream::Feed(const std::string& bytes) {
  // Bytes fed this way skip the capacity check, as if the peer wrote them.
  Take(bytes.data(), bytes.size());
}

void TestTunnelStream::CloseWithError(int error) {
  // Unlike Close, the peer is not told; the error goes with SE_CLOSE.
  state_ = talk_base::SS_CLOSED;
  PostEvent(talk_base::SE_CLOSE, error);
}

void TestTunnelStream::GrantWriteRoom(size_t bytes) {
  // Adds room unless unlimited, then wakes a writer that was refused.
  write_room = write_room == SIZE_MAX ? SIZE_MAX : write_room + bytes;
  RoomFreed();
}

// ---------------------------------------------------------------------------

ScriptedPipeSession::ScriptedPipeSession()
    : manager_(new cricket::SessionManager(nullptr)) {
  manager_->AddClient(cricket::NS_TUNNEL, &client_);
  // The manager's stanzas go to OnOutgoing, and each request for signaling is answered at once by
  // the manager itself.
  manager_->SignalOutgoingMessage.connect(this,
                                          &ScriptedPipeSession::OnOutgoing);
  manager_->SignalRequestSignaling.connect(
      manager_.get(), &cricket::SessionManager::OnSignalingReady);
  manager_->SignalSessionCreate.connect(this, &ScriptedPipeSession::OnCreate);
  manager_->SignalSessionDestroy.connect(this, &ScriptedPipeSession::OnDestroy);
  std::unique_ptr<buzz::XmlElement> initiate(buzz::XmlElement::ForStr(
      std::string("<iq xmlns=\"jabber:client\" type=\"set\" id=\"i0\" from=\"") +
      kRemote + "\" to=\"" + kLocal + "\"><session xmlns=\"" +
      cricket::NS_GINGLE + "\" type=\"initiate\" id=\"4711\" initiator=\"" +
      kRemote + "\"><description xmlns=\"" + cricket::NS_TUNNEL +
      "\">pipe</description></session></iq>"));
  // The initiate carries a tunnel description "pipe" from the requesting address, so the manager
  // creates the session through client_.
  manager_->OnIncomingMessage(initiate.get());
  // If no session was created session_ stays null and every Deliver does nothing.
  if (!client_.created.empty()) session_ = client_.created.back();
}

ScriptedPipeSession::~ScriptedPipeSession() {
  // Terminating and then pumping lets the posted deletions run before the manager is destroyed.
  manager_->TerminateAll();
  for (int i = 0; i < 10; ++i) PumpOnce();
  manager_.reset();
}

void ScriptedPipeSession::OnCreate(cricket::Session* session, bool) {
  session->set_current_protocol(cricket::SIGNALING_GINGLE);
  // Local addresses are allowed because every peer here is on loopback.
  session->set_allow_local_ips(true);
}

void ScriptedPipeSession::OnDestroy(cricket::Session* session) {
  // A terminated session goes; nothing may be delivered to it afterwards.
  if (session == session_) session_ = nullptr;
}

void ScriptedPipeSession::OnOutgoing(cricket::SessionManager*,
                                     const buzz::XmlElement* stanza) {
  const buzz::XmlElement* action =
      stanza->FirstNamed(cricket::QN_GINGLE_SESSION);
  // Only "set" iqs carrying a session element are recorded: the action type, then each pipe
  // message body in order.
  if (stanza->Attr(buzz::QN_TYPE) != "set" || action == nullptr) return;
  actions.push_back(action->Attr(buzz::QN_TYPE));
  for (const buzz::XmlElement* m =
           action->FirstNamed(rks::QN_RKS_SESSION_PIPE_MSG);
       m != nullptr; m = m->NextNamed(rks::QN_RKS_SESSION_PIPE_MSG)) {
    bodies.push_back(m->BodyText());
  }
}

void ScriptedPipeSession::Deliver(const std::string& body) {
  // One pipe message element holding body; DeliverChildren takes any children.
  buzz::XmlElement msg(rks::QN_RKS_SESSION_PIPE_MSG, true);
  msg.SetBodyText(body);
  DeliverChildren(msg.Str());
}

void ScriptedPipeSession::DeliverChildren(const std::string& children) {
  if (!session_) return;
  // Ids run p1, p2, and so on; the session id comes from session_ so the manager routes the info
  // to it.
  std::unique_ptr<buzz::XmlElement> info(buzz::XmlElement::ForStr(
      std::string("<iq xmlns=\"jabber:client\" type=\"set\" id=\"p") +
      std::to_string(++next_id_) + "\" from=\"" + kRemote + "\" to=\"" +
      kLocal + "\"><session xmlns=\"" + cricket::NS_GINGLE +
      "\" type=\"info\" id=\"" + session_->id() + "\" initiator=\"" + kRemote +
      "\">" + children + "</session></iq>"));
  // A string that does not parse is dropped.
  if (info) manager_->OnIncomingMessage(info.get());
}

// ---------------------------------------------------------------------------

struct LinkedSessions::Side {
  Side(talk_base::TaskParent* pump, buzz::testing::StanzaBus* bus,
       const std::string& jid)
      : jid(jid),
        client(new buzz::testing::BusClient(pump, bus, jid)),
        manager(new cricket::SessionManager(nullptr)) {
    // The stream pair stands in for the transport, whose channels never
    // become writable here: the session's watch for that (50 s) would end
    // it in the middle of a long test, and the next connection could no
    // longer be announced.
    manager->set_session_timeout(24 * 3600);
    // The client starts before the task that is its child; EnableOutgoingMessages puts the
    // manager's stanzas on the bus.
    client->Start();
    task = new cricket::SessionManagerTask(client, manager.get());
    task->EnableOutgoingMessages();
    task->Start();
    manager->AddClient(cricket::NS_TUNNEL, &tunnel);
  }
  std::string jid;
  buzz::testing::BusClient* client;  // owned by the pump
  std::unique_ptr<cricket::SessionManager> manager;
  cricket::SessionManagerTask* task;  // a child of the client
  cricket::TestClient tunnel;
};

LinkedSessions::LinkedSessions()
    : requesting_side_(new Side(&pump_, &bus_, kRemote)),
      serving_side_(new Side(&pump_, &bus_, kLocal)) {
  requesting_side_->manager->SignalSessionCreate.connect(
      this, &LinkedSessions::OnIncoming);
  serving_side_->manager->SignalSessionCreate.connect(
      this, &LinkedSessions::OnIncoming);
  // Joined streams stand in for the tunnel's data path, so bytes pass directly between the pipes.
  TestTunnelStream::Join(&requesting_stream_, &serving_stream_);
}

LinkedSessions::~LinkedSessions() {
  // Terminates first and pumps so the terminate stanzas cross the bus and posted deletions run,
  // then drops the managers and pumps again for what their teardown posted.
  for (Side* side : {requesting_side_.get(), serving_side_.get()})
    side->manager->TerminateAll();
  for (int i = 0; i < 50; ++i) PumpOnce();
  requesting_side_->manager.reset();
  serving_side_->manager.reset();
  for (int i = 0; i < 50; ++i) PumpOnce();
}

void LinkedSessions::OnIncoming(cricket::Session* session, bool received) {
  session->set_current_protocol(cricket::SIGNALING_GINGLE);
  session->set_allow_local_ips(true);
  // Only the side that receives the initiate, the serving one, sets serving_ here; requesting_ is
  // set by Open.
  if (received) serving_ = session;
  session->SignalState.connect(this, &LinkedSessions::OnState);
}

void LinkedSessions::OnState(cricket::BaseSession* session,
                             cricket::BaseSession::State state) {
  if (state == cricket::BaseSession::STATE_DEINIT) {
    // Fired by the base destructor: the session is going.
    if (session == serving_) serving_ = nullptr;
    if (session == requesting_) requesting_ = nullptr;
    return;
  }
  // Each side asks for the tunnel content's channel as the tunnel does.
  if (state == cricket::BaseSession::STATE_RECEIVEDINITIATE ||
      state == cricket::BaseSession::STATE_RECEIVEDACCEPT)
    session->CreateChannel(cricket::CN_OTHER, "tcp");
  if (state == cricket::BaseSession::STATE_RECEIVEDINITIATE)
    static_cast<cricket::Session*>(session)->Accept(TunnelOffer("s"));
}

bool LinkedSessions::Open() {
  requesting_ = requesting_side_->manager->CreateSession(kRemote,
                                                         cricket::NS_TUNNEL);
  if (!requesting_->Initiate(kLocal, TunnelOffer("pipe"))) return false;
  // Up once the requesting session has the accept and the serving one has sent it, or either is in
  // progress.
  bool up = PumpUntil([this] {
    if (serving_ == nullptr || requesting_ == nullptr) return false;
    cricket::BaseSession::State r = requesting_->state();
    cricket::BaseSession::State s = serving_->state();
    return (r == cricket::BaseSession::STATE_RECEIVEDACCEPT ||
            r == cricket::BaseSession::STATE_INPROGRESS) &&
           (s == cricket::BaseSession::STATE_SENTACCEPT ||
            s == cricket::BaseSession::STATE_INPROGRESS);
  });
  // An answer that is refused ends the sessions a moment later.
  for (int i = 0; up && i < 20; ++i) {
    PumpOnce();
    up = serving_ != nullptr && requesting_ != nullptr;
  }
  if (!up) return false;
  // The streams open only once the sessions are up, posting their open, read and write events.
  requesting_stream_.Open();
  serving_stream_.Open();
  return true;
}

// ---------------------------------------------------------------------------

TestServingPipe::TestServingPipe(cricket::Session* session,
                                 talk_base::StreamInterface* stream,
                                 int server_port)
    : BaseSessionPipe(talk_base::Thread::Current(), "requesting@x.test/rk_r",
                      session, stream),
      server_port(server_port) {}

void TestServingPipe::OnPeerViewerConnected() {
  // Each viewer connection is counted and forwarded to the server port.
  ++connects;
  ConnectToInnerSrv(server_port);
}

void TestRequestingPipe::OnStateNotify(int state) {
  states.push_back(state);
  // Every state is recorded; the local listener starts only once the tunnel is established.
  if (state == E_STATE_ESTABISHED) StartInnerServer();
}

int TestRequestingPipe::NextInnerPort() {
  // A test can set port_chooser to choose the listener port.
  return port_chooser ? port_chooser() : P2PSessionPipe::NextInnerPort();
}

// ---------------------------------------------------------------------------

PseudoTcpLink::PseudoTcpLink()
    : requesting_side_(
          new cricket::testing::TunnelSide(&pump_, &bus_, kRemote)),
      serving_side_(new cricket::testing::TunnelSide(&pump_, &bus_, kLocal)) {}

PseudoTcpLink::~PseudoTcpLink() {
  // The streams go first (each releases its tunnel), then the clients.
  requesting_stream_.reset();
  serving_stream_.reset();
  for (int i = 0; i < 20; ++i) PumpOnce();
  requesting_side_->Shutdown();
  serving_side_->Shutdown();
  for (int i = 0; i < 20; ++i) PumpOnce();
}

bool PseudoTcpLink::Open() {
  // The answer is set before the tunnel is created, so the incoming tunnel is accepted when it
  // arrives, with no-delay set before AcceptTunnel.
  serving_side_->answer = [this](cricket::Session* session,
                                 const std::string&) {
    serving_session_ = session;
    if (no_delay) SetTunnelNoDelay(serving_side_->tunnels->FindTunnel(session));
    serving_stream_.reset(serving_side_->tunnels->AcceptTunnel(session));
  };
  cricket::TunnelSession* tunnel =
      requesting_side_->tunnels->CreateTunnelEx(buzz::Jid(kLocal), "pipe");
  if (tunnel == nullptr) return false;
  if (no_delay) SetTunnelNoDelay(tunnel);
  requesting_session_ = tunnel->GetSession();
  requesting_stream_.reset(tunnel->GetStream());
  // Up when the serving stream exists and both sessions have a tunnel channel.
  return PumpUntil([this] {
    return serving_stream_ != nullptr &&
           cricket::testing::TunnelChannelOf(requesting_session_) &&
           cricket::testing::TunnelChannelOf(serving_session_);
  });
}

bool PseudoTcpLink::Join() {
  if (!cricket::testing::JoinTunnel(requesting_session_, serving_session_))
    return false;
  if (report_route) {
    cricket::Candidate remote;
    remote.set_address(talk_base::SocketAddress("127.0.0.1", 9));
    for (cricket::Session* s : {requesting_session_, serving_session_}) {
      cricket::testing::LinkedChannel* c = cricket::testing::TunnelChannelOf(s);
      c->SignalRouteChange(c, remote);
    }
  }
  return true;
}

PipeRig::PipeRig(int server_port, Tunnel tunnel) : server_port_(server_port) {
  // kPseudoTcp picks the tunnel link; any other value picks the stream pair.
  if (tunnel == kPseudoTcp)
    pseudo_tcp.reset(new PseudoTcpLink());
  else
    pair.reset(new LinkedSessions());
}

PipeRig::~PipeRig() {
  // The pipes go first, before the link whose sessions and streams they use.
  requesting.reset();
  serving.reset();
}

bool PipeRig::Start() {
  cricket::Session* requesting_session;
  cricket::Session* serving_session;
  talk_base::StreamInterface* requesting_stream;
  talk_base::StreamInterface* serving_stream;
  if (pseudo_tcp) {
    if (!pseudo_tcp->Open()) return false;
    requesting_session = pseudo_tcp->requesting_session();
    serving_session = pseudo_tcp->serving_session();
    requesting_stream = pseudo_tcp->requesting_stream();
    serving_stream = pseudo_tcp->serving_stream();
  } else {
    if (!pair->Open()) return false;
    requesting_session = pair->requesting_session();
    serving_session = pair->serving_session();
    requesting_stream = pair->requesting_stream();
    serving_stream = pair->serving_stream();
  }
  // The pipes listen before the tunnel opens, so they see its first event.
  serving.reset(
      new TestServingPipe(serving_session, serving_stream, server_port_));
  // The pipes are built before the pseudo-TCP channels are joined, so they see the tunnel's first
  // events.
  serving->ProcessStream();
  requesting.reset(new TestRequestingPipe());
  requesting->OnTunnelCreate(requesting_stream, requesting_session);
  if (pseudo_tcp && !pseudo_tcp->Join()) return false;
  // Done when the requesting pipe reports itself ready.
  return PumpUntil([this] { return requesting->ready > 0; });
}

int PipeRig::RunWhileServing(rktest::PeerProcess* program, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(timeout_ms);
  while (program->running()) {
    // Time-out gives -1 without waiting for the program; otherwise the thread serves in 5 ms
    // slices until the program ends, and Wait collects its status.
    if (std::chrono::steady_clock::now() > end) return -1;
    ServeFor(5);
  }
  return program->Wait(5000);
}

// ---------------------------------------------------------------------------

std::string StyledCounts(const char* msg, uint64_t recv, uint64_t send) {
  // A JSON object with msg, recv and send as strings, three-space indent and a trailing newline,
  // built as text so tests can compare it exactly.
  return "{\n   \"msg\" : \"" + std::string(msg) + "\",\n   \"recv\" : \"" +
         std::to_string(recv) + "\",\n   \"send\" : \"" +
         std::to_string(send) + "\"\n}\n";
}

std::string StyledTerminate(uint64_t recv, uint64_t send) {
  // The terminate message with both params "0" and the counts as strings.
  return "{\n   \"opt\" : \"terminate\",\n   \"param0\" : \"0\",\n"
         "   \"param1\" : \"0\",\n   \"recv\" : \"" +
         std::to_string(recv) + "\",\n   \"send\" : \"" +
         std::to_string(send) + "\"\n}\n";
}

std::string PatternBytes(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

// ---------------------------------------------------------------------------

void PumpOnce(int wait_ms) {
  talk_base::Thread* thread = talk_base::Thread::Current();
  // Runs what is ready, waits on the socket server up to wait_ms for I/O, then runs what that
  // woke; a wait of 0 skips the socket wait.
  thread->ProcessMessages(0);
  if (wait_ms > 0) thread->socketserver()->Wait(wait_ms, true);
  thread->ProcessMessages(0);
}

// Processes messages for ms, including ones posted meanwhile.
void ServeFor(int ms) { talk_base::Thread::Current()->ProcessMessages(ms); }

bool PumpUntil(const std::function<bool()>& done, int rounds, int wait_ms) {
  // done is checked before each pump and once after the last, so at most rounds pumps.
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    PumpOnce(wait_ms);
  }
  return done();
}

}  // namespace testing
}  // namespace sessionpipe
