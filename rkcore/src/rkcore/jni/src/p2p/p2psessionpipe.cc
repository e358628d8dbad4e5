#include "rkcore/src/rkcore/jni/src/p2p/p2psessionpipe.h"

#include <stdio.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "rkcore/src/rkcore/jni/src/p2p/mypktsocket.h"
#include "rkcore/src/rkcore/jni/src/p2p/orderlyclose.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipemsg.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/ownsocket.h"
#include "talk/base/socketserver.h"

// The working thread is the one current at construction; the destructor, ProcessStream and Cleanup
// assert they run on it.
P2PSessionPipe::P2PSessionPipe()
    : state_(E_STATE_NONE),
      error_close_(false),
      m_lpWorkingThread(talk_base::Thread::Current()),
      m_lpStream(nullptr),
      session_(nullptr),
      inner_port_(0),
      m_nConnSocketDisconnectFlag(0),
      m_tTotalSend(0),
      m_tTotalSocketPacket(0),
      m_tTotalRecv(0),
      peer_recv_(0),
      m_tTotalNeedRecv(0),
      closing_(false),
      peer_server_connected_(false),
      peer_end_announced_(false),
      client_open_(false),
      server_answered_(false),
      answer_polls_(0),
      client_end_pending_(false),
      terminate_pending_(false),
      sync_pending_(false) {
  ZeroBytes();
}

P2PSessionPipe::~P2PSessionPipe() {
  ASSERT(m_lpWorkingThread == talk_base::Thread::Current());
  Cleanup();
  LOG(LS_VERBOSE) << "P2PSessionPipe::~P2PSessionPipe done";
}

// Stores the session and subscribes to its state, error and info-message signals before handing
// the stream on; it returns 0 whatever ProcessStream reports.
int P2PSessionPipe::OnTunnelCreate(talk_base::StreamInterface* stream,
                                   cricket::Session* session) {
  session_ = session;
  if (session_) {
    session_->SignalState.connect(this, &P2PSessionPipe::OnSessionState);
    session_->SignalError.connect(this, &P2PSessionPipe::OnSessionError);
    session_->SignalInfoMessage.connect(this,
                                        &P2PSessionPipe::OnSessionInfoMessage);
  }
  OnSessionAssigned(session);
  ProcessStream(stream);
  return 0;
}

// A null stream keeps a stream set earlier; with none at all the state goes straight to
// disconnect. A stream that is already open is handled as if SE_OPEN had just arrived, and one
// still opening waits for its own events.
int P2PSessionPipe::ProcessStream(talk_base::StreamInterface* stream) {
  ASSERT(talk_base::Thread::Current() == m_lpWorkingThread);
  SetState(E_STATE_CONNECTING, true);
  if (stream) m_lpStream = stream;
  if (!m_lpStream) {
    SetState(E_STATE_DISCONNECT, true);
    return -1;
  }
  m_lpStream->SignalEvent.connect(this, &P2PSessionPipe::OnStreamEvent);
  switch (m_lpStream->GetState()) {
    case talk_base::SS_CLOSED:
      fprintf(stderr, "Failed to establish P2P tunnel\n");
      if (state_ < E_STATE_DISCONNECT) SetState(E_STATE_DISCONNECT, true);
      return -1;
    case talk_base::SS_OPEN:
      OnStreamEvent(m_lpStream, talk_base::SE_OPEN, 0);
      return 0;
    default:
      return 0;
  }
}

// The modulo keeps the offset below kInnerPortRange, so the port lies in [kInnerPortBase,
// kInnerPortBase + kInnerPortRange).
int P2PSessionPipe::NextInnerPort() {
  return kInnerPortBase +
         static_cast<int>(talk_base::CreateRandomNonZeroId() % kInnerPortRange);
}

// Does nothing once a listener exists. Each attempt tries a fresh random port, and a failed bind
// or listen deletes that socket before the next try. On success MSG_PORT_BIND is posted, so the
// move to E_STATE_INIT and OnInnerServerReady happen on a later turn, not inside this call.
int P2PSessionPipe::StartInnerServer() {
  if (m_InnerSocket) return 0;
  // Bounded: the range is wide, so many taken ports in a row mean
  // something else is wrong.
  for (int attempt = 0; attempt < kMaxBindAttempts; ++attempt) {
    talk_base::AsyncSocket* socket =
        m_lpWorkingThread->socketserver()->CreateAsyncSocket(SOCK_STREAM);
    if (socket == nullptr) {
      LOG(LS_ERROR) << "Cannot create the local listener's socket";
      break;
    }
    talk_base::SocketAddress address("127.0.0.1", NextInnerPort());
    if (socket->Bind(address) < 0) {
      LOG(LS_WARNING) << "bind to " << address.ToString() << " failed";
      socket->Close();
      delete socket;
      continue;
    }
    socket->SetOption(talk_base::Socket::OPT_NODELAY, 1);
    if (socket->Listen(5) < 0) {
      LOG(LS_WARNING) << "listen on " << address.ToString() << " failed";
      socket->Close();
      delete socket;
      continue;
    }
    socket->SignalReadEvent.connect(this,
                                    &P2PSessionPipe::OnInnerSocketAcceptEvent);
    m_InnerSocket.reset(socket);
    // The port is read back from the bound socket rather than taken from the address that was
    // asked for.
    inner_port_ = static_cast<unsigned int>(socket->GetLocalAddress().port());
    m_lpWorkingThread->Post(this, MSG_PORT_BIND);
    return 0;
  }
  LOG(LS_ERROR) << "No local port for the session pipe";
  if (state_ < E_STATE_DISCONNECT) SetState(E_STATE_DISCONNECT, true);
  return -1;
}

// session->Terminate() can raise state signals, and OnSessionState clears session_ on
// STATE_DEINIT. The local copy therefore keeps the pointer, and the signals are disconnected only
// while session_ still names that session.
int P2PSessionPipe::Terminate() {
  if (session_) {
    cricket::Session* session = session_;
    session->Terminate();
    if (session_ == session) {
      session->SignalState.disconnect(this);
      session->SignalError.disconnect(this);
      session->SignalInfoMessage.disconnect(this);
    }
    session_ = nullptr;
  }
  SetState(kStateTerminated, true);
  return 0;
}

// Returns 1 when there is no session. Throttling the client and setting closing_ stops new client
// bytes while buffered ones still flow; the terminate notice goes out from
// OnTerminateCurrentSocket after kPollMs, once every byte taken has been written.
int P2PSessionPipe::TerminateCurrentSocket() {
  if (!session_) return 1;
  if (packet_socket_) {
    packet_socket_->Throttle();
    closing_ = true;
  }
  terminate_pending_ = true;
  m_lpWorkingThread->PostDelayed(kPollMs, this, MSG_TERMINATE_SOCKET);
  return 0;
}

void P2PSessionPipe::Cleanup() {
  ASSERT(m_lpWorkingThread == talk_base::Thread::Current());
  LOG(LS_VERBOSE) << "Closing";
  // Before the stream closes: bytes still in it may be owed to the client.
  EndClients();
  if (m_lpStream) {
    m_lpStream->SignalEvent.disconnect(this);
    m_lpStream->Close();
    m_lpStream = nullptr;
  }
  // Signals are disconnected and session_ cleared before Terminate, so the state changes Terminate
  // raises no longer reach this object.
  if (session_) {
    cricket::Session* session = session_;
    session->SignalState.disconnect(this);
    session->SignalError.disconnect(this);
    session->SignalInfoMessage.disconnect(this);
    session_ = nullptr;
    session->Terminate();
  }
  if (m_InnerSocket) {
    m_InnerSocket->SignalReadEvent.disconnect(this);
    m_InnerSocket->Close();
    m_InnerSocket.reset();
  }
  closing_ = false;
  // States above E_STATE_ESTABISHED are left as they are; the others become a disconnect.
  if (state_ <= E_STATE_ESTABISHED) SetState(E_STATE_DISCONNECT, true);
}

// The held packet socket is handed, with the counters, bridge_ and the stream, to OrderlyClose,
// which ends it from there. A client still waiting is closed with a reset instead.
void P2PSessionPipe::EndClients() {
  if (packet_socket_) {
    packet_socket_->SignalReadPacket.disconnect(this);
    packet_socket_->SignalClose.disconnect(this);
    OrderlyClose::EndAtTeardown(m_lpWorkingThread, std::move(packet_socket_),
                                peer_end_announced_, m_tTotalNeedRecv,
                                m_tTotalRecv, &bridge_, m_lpStream);
    client_open_ = false;
    peer_end_announced_ = false;
  }
  if (waiting_client_) {
    talk_base::CloseWithReset(waiting_client_.get());
    waiting_client_.reset();
  }
}

// A repeated state is dropped, so OnStateNotify runs only on a change.
void P2PSessionPipe::SetState(int state, bool notify) {
  if (state == state_) return;
  state_ = state;
  if (notify) OnStateNotify(state);
}

// error_close_ marks this disconnect as a failure, unlike the plain SetState path.
void P2PSessionPipe::DisconnectException() {
  error_close_ = true;
  SetState(E_STATE_DISCONNECT, true);
}

// Without a session nothing takes the elements, so they are deleted here and -1 is returned.
// Otherwise the result is 1 or 0, as SendInfoMessage succeeds or fails.
int P2PSessionPipe::SendSessionMsg(const std::vector<buzz::XmlElement*>& elems) {
  if (!session_) {
    for (buzz::XmlElement* e : elems) delete e;
    return -1;
  }
  return session_->SendInfoMessage(elems) ? 1 : 0;
}

void P2PSessionPipe::OnSessionTerminate() { SetState(kStateTerminated, true); }

// Per-connection counters and bridge_ restart at zero; this runs for each new client and after a
// client's end is announced.
void P2PSessionPipe::ZeroBytes() {
  m_tTotalSend = 0;
  m_tTotalSocketPacket = 0;
  m_tTotalRecv = 0;
  peer_recv_ = 0;
  m_tTotalNeedRecv = 0;
  peer_end_announced_ = false;
  bridge_.Reset();
}

// The pdata of each handled message is deleted at the end. MSG_DELETE deletes it itself, deletes
// the object and returns at once, since nothing of the object may be touched afterwards.
void P2PSessionPipe::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_OPENED:
      SetState(E_STATE_ESTABISHED, true);
      if (m_lpStream) HandleStreamRead();
      break;
    case MSG_DELETE:
      delete msg->pdata;
      delete this;
      return;
    case MSG_WRITE_SOCKET:
      WriteToSocket();
      break;
    // With no bytes, WriteToStream only flushes what bridge_ already holds; buffered client bytes
    // follow if they may pass.
    case MSG_WRITE_STREAM: {
      WriteData* data = static_cast<WriteData*>(msg->pdata);
      if (data && !data->bytes.empty())
        WriteToStream(data->bytes.data(), data->bytes.size());
      else
        WriteToStream(nullptr, 0);
      if (!Empty() && (peer_server_connected_ || closing_))
        FlushFromStreamBuffer();
      break;
    }
    case MSG_STREAM_OPEN_READ:
      if (m_lpStream)
        OnStreamEvent(m_lpStream, talk_base::SE_OPEN | talk_base::SE_READ, 0);
      break;
    case MSG_STREAM_READ:
      if (m_lpStream) OnStreamEvent(m_lpStream, talk_base::SE_READ, 0);
      break;
    case MSG_STREAM_WRITE:
      if (m_lpStream) OnStreamEvent(m_lpStream, talk_base::SE_WRITE, 0);
      break;
    case MSG_PORT_BIND:
      OnPortBind();
      break;
    case MSG_DISCONNECT_CLIENT:
      DisconnectFromInnerSrv();
      break;
    case MSG_CLIENT_CLOSED:
      // The end is announced once the start was answered (so that a late
      // answer cannot count for the next connection) and every byte from
      // the client is in the tunnel.
      if (!server_answered_ && !closing_ && answer_polls_ < kMaxAnswerPolls) {
        // Each retry comes kPollMs later through Repeat; after kMaxAnswerPolls the end is
        // announced without an answer.
        ++answer_polls_;
        Repeat(MSG_CLIENT_CLOSED);
        break;
      }
      // This also waits while buffered client bytes could still be sent now that the peer's server
      // is connected.
      if (m_tTotalSend < m_tTotalSocketPacket ||
          (!Empty() && peer_server_connected_)) {
        Repeat(MSG_CLIENT_CLOSED);
        break;
      }
      ASSERT(m_tTotalSocketPacket == m_tTotalSend);
      // The peer learns the final counts, the counters and buffer restart, and a client that was
      // waiting may then start.
      SendViewerDisconnectMsg();
      ZeroBytes();
      streambuffer::Clear();
      client_end_pending_ = false;
      OnInnerViewerDisconnected();
      MaybeStartWaitingClient();
      break;
    case MSG_TERMINATE_SOCKET:
      OnTerminateCurrentSocket();
      break;
    case MSG_CLIENT_VERDICT:
      // If the held client is still open once the turn's events are handled, the waiting one is
      // refused; if it closed, the waiting one may start.
      if (waiting_client_ && packet_socket_ && client_open_) {
        RefuseClient(waiting_client_.release());
      } else {
        MaybeStartWaitingClient();
      }
      break;
    case MSG_SOCKET_SYNC:
      // The sync notice carries the counts only once every byte taken from the client is in the
      // stream; until then it polls every kPollMs.
      if (m_tTotalSend >= m_tTotalSocketPacket) {
        ASSERT(m_tTotalSocketPacket == m_tTotalSend);
        SendSocketSyncMsg();
      } else {
        Repeat(MSG_SOCKET_SYNC);
      }
      break;
    default:
      break;
  }
  delete msg->pdata;
  msg->pdata = nullptr;
}

// Polls until every taken byte is written, then sends the terminate notice with both counts and
// clears terminate_pending_.
void P2PSessionPipe::OnTerminateCurrentSocket() {
  if (m_tTotalSend < m_tTotalSocketPacket) {
    Repeat(MSG_TERMINATE_SOCKET);
    return;
  }
  ASSERT(m_tTotalSocketPacket == m_tTotalSend);
  terminate_pending_ = false;
  std::vector<buzz::XmlElement*> elems(
      1, sessionpipe::MakeElement(
             sessionpipe::TerminateBody(m_tTotalRecv, m_tTotalSend)));
  SendSessionMsg(elems);
}

void P2PSessionPipe::OnPortBind() {
  SetState(E_STATE_INIT, true);
  OnInnerServerReady();
}

// Busy while a client is open, or while its end, a terminate, a sync or a client disconnect is
// still pending; a waiting client starts only after all of these clear.
bool P2PSessionPipe::ConnectionBusy() const {
  return (packet_socket_ != nullptr && client_open_) || client_end_pending_ ||
         terminate_pending_ || sync_pending_ ||
         m_nConnSocketDisconnectFlag > 0;
}

// Ownership moves out of waiting_client_ first, so a client found closed is freed here by the
// unique_ptr.
void P2PSessionPipe::MaybeStartWaitingClient() {
  if (waiting_client_ == nullptr || ConnectionBusy()) return;
  std::unique_ptr<talk_base::AsyncSocket> client = std::move(waiting_client_);
  if (client->GetState() == talk_base::Socket::CS_CLOSED) {
    // It gave up while it waited; its close event went to no one.
    LOG(LS_INFO) << "The waiting local client is gone";
    return;
  }
  StartClient(client.release());
}

// At most one client waits: a second arrival while one is waiting is refused.
void P2PSessionPipe::OnInnerSocketAcceptEvent(talk_base::AsyncSocket* socket) {
  ASSERT(socket == m_InnerSocket.get());
  if (socket != m_InnerSocket.get()) return;
  talk_base::SocketAddress address;
  talk_base::AsyncSocket* accepted = m_InnerSocket->Accept(&address);
  if (accepted == nullptr) return;
  if (own_process_only_ &&
      !talk_base::IsSocketOfThisProcess(address, accepted->GetLocalAddress())) {
    // Every local program can reach this port; the far folder is only for
    // the application of this process.
    LOG(LS_WARNING) << "closing a connection of another process from "
                    << address.ToString();
    accepted->Close();
    delete accepted;
    return;
  }
  LOG(LS_INFO) << "accepted connection from " << address.ToString();
  if (waiting_client_) {
    RefuseClient(accepted);
    return;
  }
  if (packet_socket_ != nullptr && client_open_) {
    // The held client's close may be among the events of this same turn
    // (it is dispatched after the listener's): the verdict comes once they
    // are handled.
    waiting_client_.reset(accepted);
    m_lpWorkingThread->Post(this, MSG_CLIENT_VERDICT);
    return;
  }
  if (ConnectionBusy()) {
    // The held client is gone but the end of its connection is still being
    // negotiated: this one starts right after.
    waiting_client_.reset(accepted);
    return;
  }
  StartClient(accepted);
}

void P2PSessionPipe::RefuseClient(talk_base::AsyncSocket* client) {
  // The pipe carries one local connection at a time; taking this one now
  // would mix its bytes into the held connection's.
  LOG(LS_WARNING) << "A local connection is still held; closing the new one "
                     "from "
                  << client->GetRemoteAddress().ToString();
  client->Close();
  delete client;
}

// Resets the per-connection flags, drops any earlier packet socket and wraps the accepted socket.
// Its read event is raised once by hand, so the new wrapper gets a read pass without waiting for
// fresh data.
void P2PSessionPipe::StartClient(talk_base::AsyncSocket* accepted) {
  closing_ = false;
  if (packet_socket_) ReleaseClient();
  // Bytes a client of an earlier connection left waiting for its server
  // belong to no one now.
  streambuffer::Clear();
  server_answered_ = false;
  answer_polls_ = 0;
  peer_server_connected_ = false;
  packet_socket_.reset(new MyPktSocket(accepted, true));
  packet_socket_->SetOption(talk_base::Socket::OPT_NODELAY, 1);
  packet_socket_->SignalReadPacket.connect(this, &P2PSessionPipe::OnPacket);
  packet_socket_->SignalClose.connect(this, &P2PSessionPipe::OnSocketClose);
  client_open_ = true;
  accepted->SignalReadEvent(accepted);
  OnSocketAccept();
}

// Announces the new client to the peer. Its bytes stay buffered until the peer answers with
// kServerConnected.
void P2PSessionPipe::OnSocketAccept() {
  ZeroBytes();
  peer_server_connected_ = false;
  closing_ = false;
  SendViewerConnectMsg();
  OnInnerViewerEstabished();
}

void P2PSessionPipe::OnPacket(const char* data, size_t length,
                              const talk_base::SocketAddress& /*from*/,
                              talk_base::RKAsyncPacketSocket* /*socket*/) {
  WriteToStream(data, length);
}

// The end is not announced here; MSG_CLIENT_CLOSED polls until the bytes are flushed and the start
// was answered.
void P2PSessionPipe::OnSocketClose(talk_base::AsyncSocket* /*socket*/) {
  LOG(LS_INFO) << "SOCKET CLOSED!";
  client_open_ = false;
  client_end_pending_ = true;
  m_lpWorkingThread->Post(this, MSG_CLIENT_CLOSED);
}

void P2PSessionPipe::ReleaseClient() {
  packet_socket_->SignalReadPacket.disconnect(this);
  packet_socket_->SignalClose.disconnect(this);
  packet_socket_->Close();
  packet_socket_.reset();
  client_open_ = false;
}

// Handles the request posted by SetConnSocketDisconnect and lowers the flag again. A message that
// finds the flag at zero does nothing.
void P2PSessionPipe::DisconnectFromInnerSrv() {
  if (m_nConnSocketDisconnectFlag <= 0) return;
  --m_nConnSocketDisconnectFlag;
  if (packet_socket_) ReleaseClient();
  closing_ = false;
  peer_server_connected_ = false;
  MaybeStartWaitingClient();
}

// m_tTotalNeedRecv of 0 is read as no end announced yet. For example, if the peer announced 1000
// sent bytes, the close is requested once m_tTotalRecv reaches 1000.
void P2PSessionPipe::RecvBytesCheck() {
  // Once the close is requested, later writes of the same buffer do not
  // request it again.
  if (m_nConnSocketDisconnectFlag != 0) return;
  if (m_tTotalNeedRecv != 0 && m_tTotalRecv >= m_tTotalNeedRecv) {
    ASSERT(m_tTotalRecv == m_tTotalNeedRecv);
    SetConnSocketDisconnect();
  }
}

// The flag stays raised until MSG_DISCONNECT_CLIENT is handled, which keeps ConnectionBusy true
// and lets RecvBytesCheck skip repeat requests.
void P2PSessionPipe::SetConnSocketDisconnect() {
  ASSERT(m_nConnSocketDisconnectFlag == 0);
  ++m_nConnSocketDisconnectFlag;
  m_lpWorkingThread->Post(this, MSG_DISCONNECT_CLIENT);
}

// Close is checked first and returns, and open returns too, so read and write bits in the same
// mask are handled only when neither is set.
void P2PSessionPipe::OnStreamEvent(talk_base::StreamInterface* /*stream*/,
                                   int events, int error) {
  if (events & talk_base::SE_CLOSE) {
    if (error == 0)
      printf("Tunnel closed normally\n");
    else
      printf("Tunnel closed with error: %d\n", error);
    fflush(stdout);
    // Nothing more can pass: a connection still held would otherwise wait
    // for the pipe's end and then read a plain end of stream.
    if (error != 0) EndClients();
    if (state_ < E_STATE_DISCONNECT) {
      if (error != 0)
        DisconnectException();
      else
        SetState(E_STATE_DISCONNECT, true);
    }
    return;
  }
  if (events & talk_base::SE_OPEN) {
    printf("Tunnel connected\n");
    fflush(stdout);
    SetState(E_STATE_ESTABISHED, true);
    return;
  }
  if ((events & talk_base::SE_WRITE) && m_lpStream) ResumeStreamWrite();
  if ((events & talk_base::SE_READ) && m_lpStream) HandleStreamRead();
}

// When held is set, the bytes bridge_ holds go to the socket whatever result the read gave.
void P2PSessionPipe::HandleStreamRead() {
  bool held = false;
  talk_base::StreamResult result = bridge_.ReadStream(m_lpStream, &held);
  if (held) {
    WriteToSocket();
    return;
  }
  switch (result) {
    case talk_base::SR_SUCCESS:
      WriteToSocket();
      break;
    case talk_base::SR_EOS:
      LOG(LS_VERBOSE) << "end of stream seen";
      break;
    case talk_base::SR_BLOCK:
      LOG(LS_VERBOSE) << "stream blocked";
      break;
    default:
      LOG(LS_INFO) << "stream read failed";
      break;
  }
}

// Bytes are counted in m_tTotalRecv as the socket takes them, and each count may trigger the
// client close. A partial send schedules one retry after kPollMs; a full send goes back for reads
// that were held back.
int P2PSessionPipe::WriteToSocket() {
  if (!m_lpStream || !packet_socket_) {
    LOG(LS_VERBOSE) << "socket not ready yet";
    return -1;
  }
  bool all = bridge_.SendToSocket(
      [this](const char* data, size_t length) {
        return packet_socket_->Send(data, length);
      },
      [this](size_t taken) {
        m_tTotalRecv += static_cast<uint32_t>(taken);
        RecvBytesCheck();
      });
  if (!all) {
    TunnelSocketBridge::RetryOnce(m_lpWorkingThread, this, MSG_WRITE_SOCKET,
                                  kPollMs);
    return 0;
  }
  if (bridge_.HasHeldReads()) HandleStreamRead();
  return 0;
}

void P2PSessionPipe::PushToStreamBuffer(const char* data, size_t length) {
  PushBuffer(data, length);
}

// Before the peer's server answers, and outside a close, client bytes are buffered and the client
// throttled. Otherwise they are appended to bridge_ (counted in m_tTotalSocketPacket) and flushed
// as far as the stream takes them (counted in m_tTotalSend). For example, with 300 bytes appended
// and 200 written, the counts rise by 300 and 200 and the client stays throttled until SE_WRITE
// drains the rest.
void P2PSessionPipe::WriteToStream(const char* data, size_t length) {
  if (!peer_server_connected_ && !closing_) {
    PushToStreamBuffer(data, length);
    if (packet_socket_) packet_socket_->Throttle();
    return;
  }
  if (!m_lpStream) return;
  if (length > 0) {
    // Whenever bytes are left after a write the client is throttled, so a
    // new chunk meets an empty buffer; a closed buffer (the tunnel failed)
    // drops it, uncounted.
    size_t taken = bridge_.AppendToStream(data, length);
    m_tTotalSocketPacket += static_cast<uint32_t>(taken);
    if (taken < length && !bridge_.to_stream_closed()) {
      LOG(LS_ERROR) << "Client-to-tunnel buffer full, dropping "
                    << (length - taken) << " bytes";
    }
  }
  size_t written = 0;
  int error = 0;
  talk_base::StreamResult result =
      bridge_.FlushToStream(m_lpStream, &written, &error);
  m_tTotalSend += static_cast<uint32_t>(written);
  switch (result) {
    case talk_base::SR_SUCCESS:
      break;
    case talk_base::SR_BLOCK:
      // The stream raises SE_WRITE once it takes bytes again.
      break;
    case talk_base::SR_EOS:
      LOG(LS_INFO) << "Tunnel closed unexpectedly on write";
      break;
    default:
      LOG(LS_WARNING) << "Tunnel write error: " << error;
      break;
  }
  if (!packet_socket_) return;
  // Client reads resume only when neither bridge_ nor the buffer holds bytes and no close is under
  // way.
  if (bridge_.to_stream_empty() && Empty() && !closing_)
    packet_socket_->UndoThrottle();
  else if (!bridge_.to_stream_empty())
    packet_socket_->Throttle();
}

// On SE_WRITE, bytes left in bridge_ go first, then buffered chunks if they may pass, which keeps
// the client's byte order.
void P2PSessionPipe::ResumeStreamWrite() {
  if (!bridge_.to_stream_empty()) WriteToStream(nullptr, 0);
  if (!Empty() && (peer_server_connected_ || closing_) && m_lpStream)
    FlushFromStreamBuffer();
}

// Chunks leave in order, each through WriteToStream so it is counted like any direct write.
void P2PSessionPipe::FlushFromStreamBuffer() {
  ASSERT(m_lpStream);
  if (!m_lpStream) return;
  while (!Empty()) {
    // A chunk that does not fit waits, with the ones behind it, for the
    // buffer to drain (retried with the stream write).
    if (FrontLength() > bridge_.to_stream_free() || bridge_.to_stream_closed())
      break;
    size_t length = 0;
    char* chunk = PopBuffer(length);
    WriteToStream(chunk, length);
    delete[] chunk;
  }
  // What is left goes on the stream's SE_WRITE.
  if (!Empty() && packet_socket_) packet_socket_->Throttle();
}

// Does nothing without a session.
void P2PSessionPipe::SendBody(const std::string& body) {
  if (!session_) return;
  std::vector<buzz::XmlElement*> elems(1, sessionpipe::MakeElement(body));
  SendSessionMsg(elems);
}

void P2PSessionPipe::SendViewerConnectMsg() {
  SendBody(sessionpipe::ViewerConnectedBody());
}

void P2PSessionPipe::SendViewerDisconnectMsg() {
  SendBody(sessionpipe::CountsBody(sessionpipe::kViewerDisconnected,
                                   m_tTotalRecv, m_tTotalSend));
}

void P2PSessionPipe::SendSocketSyncMsg() {
  SendBody(sessionpipe::CountsBody(sessionpipe::kSocketSync, m_tTotalRecv,
                                   m_tTotalSend));
}

// On DEINIT only the current session clears session_, so the teardown of an older session cannot
// drop a newer one.
void P2PSessionPipe::OnSessionState(cricket::BaseSession* session,
                                    cricket::BaseSession::State state) {
  switch (state) {
    case cricket::BaseSession::STATE_SENTTERMINATE:
    case cricket::BaseSession::STATE_RECEIVEDTERMINATE:
      OnSessionTerminate();
      break;
    case cricket::BaseSession::STATE_DEINIT:
      if (session == session_) session_ = nullptr;
      break;
    default:
      break;
  }
}

void P2PSessionPipe::OnSessionError(cricket::BaseSession* /*session*/,
                                    cricket::BaseSession::Error /*error*/) {}

// The peer's sent count becomes m_tTotalNeedRecv and its received count peer_recv_. Only a server
// disconnect or a socket sync marks the peer's end as announced.
void P2PSessionPipe::OnSessionInfoMessage(cricket::Session* /*session*/,
                                          const buzz::XmlElement* action) {
  sessionpipe::Message m;
  if (!sessionpipe::ParseAction(action, &m)) return;
  if (!server_answered_ && (m.msg == sessionpipe::kServerDisconnected ||
                            m.msg == sessionpipe::kSocketSynced)) {
    // Messages keep their order: an end that comes after this side
    // announced a new connection and before the peer answered it belongs
    // to the connection before.
    LOG(LS_INFO) << "Ignoring " << m.msg << " of an earlier connection";
    return;
  }
  if (m.msg == sessionpipe::kServerConnected) {
    OnPeerServerConnected();
  } else if (m.msg == sessionpipe::kServerDisconnected) {
    m_tTotalNeedRecv = m.send;
    peer_recv_ = m.recv;
    peer_end_announced_ = true;
    OnPeerServerDisconnected();
  } else if (m.msg == sessionpipe::kSocketSynced) {
    m_tTotalNeedRecv = m.send;
    peer_recv_ = m.recv;
    peer_end_announced_ = true;
    OnPeerSocketSynced();
  } else if (m.msg == sessionpipe::kViewerDisconnected) {
    m_tTotalNeedRecv = m.send;
    peer_recv_ = m.recv;
  }
}

// Buffered client bytes go out first, and the client is un-throttled only if nothing is left
// queued.
void P2PSessionPipe::OnPeerServerConnected() {
  peer_server_connected_ = true;
  server_answered_ = true;
  FlushFromStreamBuffer();
  if (packet_socket_ && Empty() && bridge_.to_stream_empty() && !closing_)
    packet_socket_->UndoThrottle();
}

// For example, with m_tTotalSend at 500 and peer_recv_ at 400, a sync is posted so the peer can
// read the last 100 bytes.
void P2PSessionPipe::OnPeerServerDisconnected() {
  peer_server_connected_ = false;
  if (peer_recv_ < m_tTotalSend) {
    // Bytes this side put into the tunnel have not reached the peer's
    // server: "socketsync" lets the peer read them off before both ends
    // close.
    closing_ = true;
    if (packet_socket_) packet_socket_->Throttle();
    sync_pending_ = true;
    m_lpWorkingThread->Post(this, MSG_SOCKET_SYNC);
  }
  // If every byte the peer sent has already reached the client, the client closes now; otherwise
  // RecvBytesCheck requests it when the last byte is written.
  if (m_tTotalRecv >= m_tTotalNeedRecv) {
    ASSERT(m_tTotalRecv == m_tTotalNeedRecv);
    SetConnSocketDisconnect();
  }
}

// The close is requested only while a client is held and no request is pending, since the
// disconnect path may already have raised it.
void P2PSessionPipe::OnPeerSocketSynced() {
  sync_pending_ = false;
  if (m_tTotalRecv >= m_tTotalNeedRecv) {
    ASSERT(m_tTotalRecv == m_tTotalNeedRecv);
    if (packet_socket_ && m_nConnSocketDisconnectFlag == 0)
      SetConnSocketDisconnect();
  }
  MaybeStartWaitingClient();
}

// Re-posts the same message after kPollMs, so the polls in OnMessage wait without blocking the
// thread.
void P2PSessionPipe::Repeat(uint32 id) {
  m_lpWorkingThread->PostDelayed(kPollMs, this, id);
}
