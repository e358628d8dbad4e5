/*
 * Bridges a session's tunnel stream to one local TCP connection, to an outside server or to a
 * loopback port, copying bytes both ways through bridge_. Info messages tell the peer when the
 * server connects, disconnects or syncs, and carry byte counts. All the work runs on
 * signalling_thread_: handlers post themselves with PostSelf and poll again after kPollMs with
 * Repeat while bytes are still in flight. sent_count_ counts bytes written into the tunnel,
 * socket_count_ bytes taken from the server, m_tTotalRecv bytes delivered to the server, and
 * m_tTotalNeedRecv the peer's announced total; the close paths wait for these to agree.
 * ProcessStream runs on the signalling thread before the stream can move bytes.
 */
#include "rkcore/src/rkcore/jni/src/p2p/basesessionpipe.h"

#include <string.h>
#include <sys/socket.h>

#include <string>
#include <utility>

#include "rkcore/src/rkcore/jni/src/p2p/mypktsocket.h"
#include "rkcore/src/rkcore/jni/src/p2p/orderlyclose.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipemsg.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/common.h"
#include "talk/base/ipaddress.h"
#include "talk/base/logging.h"
#include "talk/base/socketserver.h"
#include "talk/session/tunnel/tunnelsessionclient.h"

namespace {

// A buffer's bytes as log text: up to the first zero byte, never past the
// held length.
std::string BufferText(const char* data, size_t length) {
  // memchr stops at the first zero, so "ab\0cd" of length 5 gives "ab". A buffer with no zero is
  // read only up to its length.
  const void* zero = memchr(data, 0, length);
  size_t n = zero ? static_cast<size_t>(static_cast<const char*>(zero) - data)
                  : length;
  return std::string(data, n);
}

}  // namespace

// Hooks the session's state and info signals so that accept, terminate and peer messages reach
// this pipe. Every count starts at zero.
BaseSessionPipe::BaseSessionPipe(talk_base::Thread* signalling_thread,
                                 const std::string& name,
                                 cricket::Session* session,
                                 talk_base::StreamInterface* stream)
    : talk_base::Thread(nullptr),
      peer_name_(name),
      signalling_thread_(signalling_thread),
      accept_any_source_(true),
      stream_mode_(true),
      socket_(nullptr),
      stream_(stream),
      session_(session),
      terminate_(false),
      sent_count_(0),
      socket_count_(0),
      m_tTotalRecv(0),
      peer_recv_(0),
      m_tTotalNeedRecv(0),
      peer_end_announced_(false),
      counts_announced_(false),
      viewer_connect_deferred_(false) {
  if (session_) {
    session_->SignalState.connect(this, &BaseSessionPipe::OnSessionState);
    session_->SignalInfoMessage.connect(this,
                                        &BaseSessionPipe::OnSessionInfoMessage);
  }
  ZeroBytes();
}

// Shutdown runs first and unhooks the signals before OnDestroy.
BaseSessionPipe::~BaseSessionPipe() {
  Shutdown();
  OnDestroy();
}

// An already open stream raises no new event, so open, read and write are raised by hand to start
// moving bytes.
void BaseSessionPipe::ProcessStream() {
  ASSERT(signalling_thread_->IsCurrent());
  if (!stream_) return;
  stream_->SignalEvent.connect(this, &BaseSessionPipe::OnStreamEvent);
  if (stream_->GetState() == talk_base::SS_OPEN) {
    OnStreamEvent(stream_,
                  talk_base::SE_OPEN | talk_base::SE_READ | talk_base::SE_WRITE,
                  0);
  }
}

// Only one local connection at a time. A bad IP leaves socket null, and a Connect below zero
// counts as failure unless it is only pending (IsBlocking). Failure tears the whole pipe down
// through MSG_CLEANUP.
bool BaseSessionPipe::ConnectToExtendSrv(const std::string& ip, int port) {
  ASSERT(socket_ == NULL);
  if (socket_ != nullptr || packet_socket_ != nullptr) {
    LOG(LS_WARNING) << "A local connection is held; not opening another";
    return false;
  }
  talk_base::IPAddress address;
  talk_base::AsyncSocket* socket = nullptr;
  if (talk_base::IPFromString(ip, &address)) {
    socket =
        signalling_thread_->socketserver()->CreateAsyncSocket(SOCK_STREAM);
  }
  talk_base::SocketAddress server(address, port);
  if (socket == nullptr ||
      (socket->Connect(server) < 0 && !socket->IsBlocking())) {
    LOG(LS_ERROR) << "Can not connect to outter vnc server";
    if (socket) {
      socket->Close();
      delete socket;
    }
    CleanupAll();
    return false;
  }
  LOG(LS_INFO) << "accepted connection from " << server.ToString();
  // Drains and ends still queued for the last connection must not act on
  // this one (its counts start from zero).
  for (uint32 id = MSG_SEND_SERVER_DISCONNECT; id <= MSG_PEER_SOCKET_SYNC; ++id)
    signalling_thread_->Clear(this, id);
  // socket_ has to be set before OnNewPktSocket wraps it. The counts are zeroed before the peer is
  // told, so the new connection counts from zero.
  socket_ = socket;
  OnNewPktSocket();
  ZeroBytes();
  SendServerConnectMsg();
  return true;
}

bool BaseSessionPipe::ConnectToInnerSrv(int port) {
  // The inner server is always on loopback.
  return ConnectToExtendSrv("127.0.0.1", port);
}

// Unhooks the socket's signals first so no read or close arrives afterwards. At teardown the
// socket and its counts go to OrderlyClose; otherwise it closes at once. The socket and the
// announcement flags are cleared either way.
void BaseSessionPipe::DisconnectFromInnerSrv(bool teardown) {
  if (packet_socket_) {
    packet_socket_->SignalReadPacket.disconnect(this);
    packet_socket_->SignalClose.disconnect(this);
    if (teardown) {
      OrderlyClose::EndAtTeardown(signalling_thread_, std::move(packet_socket_),
                                  counts_announced_, m_tTotalNeedRecv,
                                  m_tTotalRecv, &bridge_, stream_);
    } else {
      packet_socket_->Close();
      packet_socket_.reset();
    }
  }
  socket_ = nullptr;
  peer_end_announced_ = false;
  counts_announced_ = false;
}

// Posted instead of run directly, so the teardown does not happen inside a caller's callback.
void BaseSessionPipe::CleanupAll() { PostSelf(MSG_CLEANUP); }

void BaseSessionPipe::Close() { CleanupAll(); }

// This only turns off the "cleanup done" log line.
void BaseSessionPipe::Terminate() { terminate_ = true; }

void BaseSessionPipe::ZeroBytes() {
  sent_count_ = 0;
  socket_count_ = 0;
  m_tTotalRecv = 0;
  peer_recv_ = 0;
  m_tTotalNeedRecv = 0;
  bridge_.Reset();
  peer_end_announced_ = false;
  counts_announced_ = false;
}

// Tears down the socket, then the stream, then the session. Each pointer is nulled, so a second
// call finds nothing left to do.
void BaseSessionPipe::Shutdown() {
  LOG(LS_INFO) << "cleaning up everything";
  if (packet_socket_) {
    LOG(LS_INFO) << "cleaning up socket";
    DisconnectFromInnerSrv(true);
  }
  socket_ = nullptr;
  if (stream_) {
    LOG(LS_INFO) << "cleaning up stream";
    stream_->SignalEvent.disconnect(this);
    stream_->Close();
    stream_ = nullptr;
  }
  if (session_) {
    // Terminating reports the sent-terminate state to OnSessionState while
    // the session is still held.
    cricket::Session* session = session_;
    session->Terminate();
    // Terminate can report STATE_DEINIT, which clears session_. The signals are unhooked only if
    // it is still the same session.
    if (session_ == session) {
      session->SignalState.disconnect(this);
      session->SignalInfoMessage.disconnect(this);
    }
    session_ = nullptr;
  }
  if (!terminate_) LOG(LS_INFO) << "cleanup done";
}

void BaseSessionPipe::OnPeerViewerDisconnected() {
  PostSelf(MSG_PEER_VIEWER_DISCONNECTED);
}

void BaseSessionPipe::OnRecvPeerSocketTerminate() {
  PostSelf(MSG_PEER_SOCKET_TERMINATE);
}

void BaseSessionPipe::OnRecvSocketSync() { PostSelf(MSG_PEER_SOCKET_SYNC); }

void BaseSessionPipe::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_WRITE_STREAM:
      WriteToStream(nullptr, 0);
      break;
    case MSG_WRITE_SOCKET:
      WriteToSocket();
      break;
    case MSG_CLEANUP:
      LOG(LS_INFO) << "shutting down";
      Shutdown();
      break;
    case MSG_SEND_SERVER_DISCONNECT:
      // Waits until every byte taken from the server is in the tunnel. For example, with 100 taken
      // and 60 written it polls again after kPollMs.
      if (sent_count_ < socket_count_)
        Repeat(MSG_SEND_SERVER_DISCONNECT);
      else
        SendServerDisconnectMsg();
      break;
    case MSG_SEND_SOCKET_SYNCED:
      if (sent_count_ < socket_count_) {
        Repeat(MSG_SEND_SOCKET_SYNCED);
      } else {
        SendSocketSyncedMsg();
        // After a sync both sides count from zero again.
        ZeroBytes();
      }
      break;
    case MSG_DISCONNECT_SERVER:
      DisconnectFromInnerSrv();
      RunDeferredConnect();
      break;
    case MSG_RELEASE_SOCKET:
      DisconnectFromInnerSrv();
      break;
    case MSG_PEER_VIEWER_DISCONNECTED:
      // The peer's viewer has gone. The socket is held until every byte the peer announced has
      // been delivered.
      if (m_tTotalRecv < m_tTotalNeedRecv) {
        Repeat(MSG_PEER_VIEWER_DISCONNECTED);
      } else {
        ASSERT(m_tTotalRecv == m_tTotalNeedRecv);
        DisconnectFromInnerSrv();
        RunDeferredConnect();
      }
      break;
    case MSG_PEER_SOCKET_TERMINATE:
      DrainThenClose(MSG_PEER_SOCKET_TERMINATE, MSG_SEND_SERVER_DISCONNECT);
      break;
    case MSG_PEER_SOCKET_SYNC:
      DrainThenClose(MSG_PEER_SOCKET_SYNC, MSG_SEND_SOCKET_SYNCED);
      break;
    default:
      break;
  }
  delete msg->pdata;
  msg->pdata = nullptr;
}

// While bytes are owed, it reads more from the tunnel and polls again; for example, with 500
// announced and 300 delivered it keeps reading. Once even, it unhooks the socket so nothing new
// arrives, then posts the release before the follow-up message.
void BaseSessionPipe::DrainThenClose(uint32 self, uint32 next) {
  if (m_tTotalRecv < m_tTotalNeedRecv) {
    if (stream_) HandleStreamRead();
    Repeat(self);
    return;
  }
  ASSERT(m_tTotalRecv == m_tTotalNeedRecv);
  if (packet_socket_) {
    packet_socket_->SignalReadPacket.disconnect(this);
    packet_socket_->SignalClose.disconnect(this);
  }
  PostSelf(MSG_RELEASE_SOCKET);
  PostSelf(next);
}

// Runs only when a connect was deferred and the old socket is gone. The flag is cleared first so
// the connect happens once.
void BaseSessionPipe::RunDeferredConnect() {
  if (!viewer_connect_deferred_ || packet_socket_) return;
  viewer_connect_deferred_ = false;
  LOG(LS_INFO) << "Opening the connection the peer announced while the last "
                  "one was draining";
  OnPeerViewerConnected();
}

// Sends the bridge's tunnel bytes to the server. The second callback adds what was taken to
// m_tTotalRecv and checks whether the announced total has been reached.
void BaseSessionPipe::WriteToSocket() {
  if (!stream_) {
    LOG(LS_INFO) << "=============== stream not ready yet =============== ";
    return;
  }
  bool all = bridge_.SendToSocket(
      [this](const char* data, size_t length) -> int {
        int sent;
        if (!packet_socket_) {
          // No server connection: the bytes are discarded but counted as
          // delivered, so a pending drain still completes.
          LOG(LS_VERBOSE)
              << "=============== sockt not ready yet =============== ";
          sent = static_cast<int>(length);
        } else if (stream_mode_) {
          sent = packet_socket_->Send(data, length);
        } else {
          sent = packet_socket_->SendTo(data, length, remote_addr_);
        }
        // Logs only the first packet, the one that goes out while nothing has been counted yet.
        if (sent > 0 && m_tTotalRecv == 0 &&
            talk_base::LogMessage::Loggable(talk_base::LS_VERBOSE)) {
          LOG(LS_VERBOSE) << "First receive packet: >>>>\n"
                          << BufferText(data, length) << "\n<<<<";
        }
        return sent;
      },
      [this](size_t taken) {
        m_tTotalRecv += static_cast<uint64_t>(taken);
        RecvBytesCheck();
      });
  // Bytes left over are retried once after kPollMs. After a full send, reads the bridge is holding
  // are handled.
  if (!all) {
    TunnelSocketBridge::RetryOnce(signalling_thread_, this, MSG_WRITE_SOCKET,
                                  kPollMs);
    return;
  }
  if (bridge_.HasHeldReads()) HandleStreamRead();
}

// A length of 0 only flushes what is buffered. socket_count_ counts only the bytes the bridge
// took, so dropped bytes never hold up a drain.
void BaseSessionPipe::WriteToStream(const char* data, size_t length) {
  if (!stream_) return;
  if (length > 0) {
    // The local socket is throttled whenever bytes are left after a write,
    // so a new chunk arrives only into an empty buffer; what does not fit
    // (a closed buffer after the tunnel failed) is dropped, not counted.
    size_t taken = bridge_.AppendToStream(data, length);
    socket_count_ += taken;
    if (taken < length && !bridge_.to_stream_closed()) {
      LOG(LS_ERROR) << "Socket-to-tunnel buffer full, dropping "
                    << (length - taken) << " bytes";
    }
  }
  size_t written = 0;
  int error = 0;
  talk_base::StreamResult result =
      bridge_.FlushToStream(stream_, &written, &error);
  if (written > 0) {
    sent_count_ += written;
    LOG(LS_VERBOSE) << "================ TotalSend is " << sent_count_
                    << "================";
  }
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
      TunnelSocketBridge::RetryOnce(signalling_thread_, this,
                                    MSG_WRITE_STREAM, kPollMs);
      break;
  }
  if (!packet_socket_) return;
  // Throttling the server while bytes are left keeps each new chunk going into an empty buffer.
  if (bridge_.to_stream_empty())
    packet_socket_->UndoThrottle();
  else
    packet_socket_->Throttle();
}

// Without a session the message is dropped.
void BaseSessionPipe::SendMsg(const std::string& body) {
  if (!session_) return;
  cricket::XmlElements elems(1, sessionpipe::MakeElement(body));
  session_->SendInfoMessage(elems);
}

void BaseSessionPipe::SendServerConnectMsg() {
  SendMsg(sessionpipe::ServerConnectedBody());
}

void BaseSessionPipe::SendServerDisconnectMsg() {
  // The counts report bytes delivered to the server and bytes written into the tunnel.
  SendMsg(sessionpipe::CountsBody(sessionpipe::kServerDisconnected,
                                  m_tTotalRecv, sent_count_));
}

void BaseSessionPipe::SendSocketSyncedMsg() {
  SendMsg(sessionpipe::CountsBody(sessionpipe::kSocketSynced, m_tTotalRecv,
                                  sent_count_));
}

void BaseSessionPipe::RecvBytesCheck() {
  // A zero need means no total has been announced, so nothing happens. Reaching the total posts
  // the server disconnect.
  if (m_tTotalNeedRecv != 0 && m_tTotalRecv >= m_tTotalNeedRecv) {
    ASSERT(m_tTotalRecv == m_tTotalNeedRecv);
    SetConnSocketDisconnect();
  }
}

void BaseSessionPipe::SetConnSocketDisconnect() {
  PostSelf(MSG_DISCONNECT_SERVER);
}

void BaseSessionPipe::OnSessionState(cricket::BaseSession* session,
                                     cricket::BaseSession::State state) {
  switch (state) {
    case cricket::BaseSession::STATE_SENTACCEPT:
    case cricket::BaseSession::STATE_RECEIVEDACCEPT:
      OnSessionAccetp();
      break;
    case cricket::BaseSession::STATE_SENTTERMINATE:
    case cricket::BaseSession::STATE_RECEIVEDTERMINATE:
      OnSessionTerminate();
      break;
    case cricket::BaseSession::STATE_DEINIT:
      // Only this pipe's own session is forgotten.
      if (session == session_) session_ = nullptr;
      break;
    default:
      break;
  }
}

void BaseSessionPipe::OnSessionInfoMessage(cricket::Session* /*session*/,
                                           const buzz::XmlElement* action) {
  sessionpipe::Message m;
  // Unparsable messages and unknown named ones are ignored.
  if (!sessionpipe::ParseAction(action, &m)) return;
  if (!m.msg.empty()) {
    if (m.msg == sessionpipe::kViewerConnected) {
      HandleViewerConnected();
    } else if (m.msg == sessionpipe::kViewerDisconnected) {
      StoreCounts(m);
      // peer_end_announced_ is set only while a local socket exists, so HandleViewerConnected can
      // defer the next connect.
      if (packet_socket_) peer_end_announced_ = true;
      OnPeerViewerDisconnected();
    } else if (m.msg == sessionpipe::kSocketSync) {
      StoreCounts(m);
      OnRecvSocketSync();
    }
    return;
  }
  if (sessionpipe::IsTerminateRequest(m)) {
    StoreCounts(m);
    OnRecvPeerSocketTerminate();
  }
}

// With no socket it connects now; after the peer has announced an end it defers; otherwise it
// ignores the message.
void BaseSessionPipe::HandleViewerConnected() {
  if (!packet_socket_) {
    OnPeerViewerConnected();
    return;
  }
  if (peer_end_announced_) {
    // The peer's next connection, announced while the last one is still
    // being drained: opened once that one is released.
    viewer_connect_deferred_ = true;
    return;
  }
  LOG(LS_WARNING) << "viewerconnected while a local connection is open: "
                     "ignored";
}

void BaseSessionPipe::StoreCounts(const sessionpipe::Message& m) {
  // The peer's sent total becomes the number of bytes this side must deliver to the server before
  // closing.
  m_tTotalNeedRecv = m.send;
  peer_recv_ = m.recv;
  if (packet_socket_) counts_announced_ = true;
}

void BaseSessionPipe::OnStreamEvent(talk_base::StreamInterface* /*stream*/,
                                    int events, int error) {
  // A close is handled alone. Open, write and read can arrive together and are handled in that
  // order.
  if (events & talk_base::SE_CLOSE) {
    if (error == 0)
      LOG(LS_INFO) << "Tunnel closed normally";
    else
      LOG(LS_INFO) << "Tunnel closed with error: " << error;
    CleanupAll();
    return;
  }
  if (events & talk_base::SE_OPEN) {
    LOG(LS_INFO) << "Tunnel connected";
    OnSessionEstabish();
  }
  if ((events & talk_base::SE_WRITE) && stream_ && !bridge_.to_stream_empty())
    WriteToStream(nullptr, 0);
  if ((events & talk_base::SE_READ) && stream_) HandleStreamRead();
}

void BaseSessionPipe::HandleStreamRead() {
  bool held = false;
  talk_base::StreamResult result = bridge_.ReadStream(stream_, &held);
  // Reads the bridge is holding back go to the server first, whatever the read result.
  if (held) {
    WriteToSocket();
    return;
  }
  switch (result) {
    case talk_base::SR_SUCCESS:
      WriteToSocket();
      break;
    case talk_base::SR_BLOCK:
      break;
    case talk_base::SR_EOS:
      LOG(LS_INFO) << "end of stream seen";
      break;
    default:
      LOG(LS_INFO) << "stream read failed";
      break;
  }
}

void BaseSessionPipe::OnConnSocketPacket(
    const char* data, size_t length, const talk_base::SocketAddress& from,
    talk_base::RKAsyncPacketSocket* /*socket*/) {
  // In stream mode, or while any source is accepted, every packet goes to the tunnel; otherwise
  // the sender must be remote_addr_.
  if (stream_mode_ || accept_any_source_ || from == remote_addr_) {
    WriteToStream(data, length);
  } else {
    LOG(LS_WARNING) << "rem addr mismatch";
  }
}

// The server closed. The disconnect message waits for the tunnel to catch up, while the release is
// posted right after it.
void BaseSessionPipe::OnConnSocketClose(talk_base::AsyncSocket* socket) {
  LOG(LS_INFO) << "SOCKET CLOSED!";
  if (talk_base::LogMessage::Loggable(talk_base::LS_VERBOSE)) {
    LOG(LS_VERBOSE) << "Last To Stream: >>>>\n"
                    << BufferText(bridge_.to_stream_data(),
                                  bridge_.to_stream_length())
                    << "\n<<<<";
  }
  ASSERT(socket_ == socket);
  // "serverdisconnected" waits (message 5) until every byte read from the
  // server is in the tunnel.
  PostSelf(MSG_SEND_SERVER_DISCONNECT);
  PostSelf(MSG_RELEASE_SOCKET);
}

void BaseSessionPipe::OnNewPktSocket() {
  // The packet socket wraps socket_ and brings its reads and its close back to this pipe.
  packet_socket_.reset(new MyPktSocket(socket_, true));
  packet_socket_->SignalReadPacket.connect(
      this, &BaseSessionPipe::OnConnSocketPacket);
  packet_socket_->SignalClose.connect(this,
                                      &BaseSessionPipe::OnConnSocketClose);
}

void BaseSessionPipe::PostSelf(uint32 id) {
  signalling_thread_->Post(this, id);
}

// Posts again after kPollMs; this is the polling step of every wait above.
void BaseSessionPipe::Repeat(uint32 id) {
  signalling_thread_->PostDelayed(kPollMs, this, id);
}
