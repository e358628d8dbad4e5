#pragma once

// The requesting half of a session pipe: listens on 127.0.0.1 at a random
// port, accepts the connections a local program makes there one after
// another, and carries each over one outgoing tunnel stream to the peer's
// serving half (BaseSessionPipe), which connects it to the peer's server.
// Each connection is announced ("viewerconnected"); what the client sends
// before the peer's server is connected ("serverconnected") waits in the
// queue (the streambuffer base) with the client throttled. The end of a
// connection is negotiated with byte counts (sessionpipemsg.h): a client is
// closed only after every byte the peer announced was delivered to it.
//
// When the tunnel fails or the pipe is cleaned up while a local connection
// is held, a connection whose far end finished ("serverdisconnected" or
// "socketsynced" came, and every byte announced is in this process) still
// ends with those bytes and a plain end of stream; any other is reset, so
// that the program sees a failure rather than the far program's close
// (orderlyclose.h).
//
// One local connection at a time: a client that connects while the held one
// is still open is closed at once; one that connects while the end of the
// last connection is still being negotiated waits (one at most) and starts
// when that is done.
//
// A subclass whose port only its own process may use (the file manager's,
// which the application in this process fetches through) calls
// AcceptOwnProcessOnly: a connection from any other local process is then
// closed at once, before a byte is read from it or written to it.
//
// Subclasses: the viewer side of the remote file manager and the
// stream-proxy client item. Their managers open the tunnel and call
// OnTunnelCreate; on E_STATE_ESTABISHED (through OnStateNotify) they call
// StartInnerServer and report InnerPort once OnInnerServerReady runs.
//
// Ownership: the stream and the session belong to the tunnel (closed or
// terminated by the pipe, never deleted); the listener and the client's
// packet socket are owned. The owner deletes the pipe (or posts message 1).
//
// Thread rule: the working thread, the thread that constructed the pipe
// (the login thread), for every call, signal and message. The
// tamo::lockable base is never taken by the pipe itself.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/p2p/streambuffer.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/session.h"

class MyPktSocket;

namespace talk_base {
class AsyncSocket;
class RKAsyncPacketSocket;
}  // namespace talk_base

namespace buzz {
class XmlElement;
}

class P2PSessionPipe : public sigslot::has_slots<>,
                       public talk_base::MessageHandler,
                       public tamo::lockable,
                       public streambuffer {
 public:
  static constexpr size_t kBufferSize = TunnelSocketBridge::kBufferSize;
  // Drains and ends of connections poll at this period; a blocked stream
  // write waits for the stream's SE_WRITE instead.
  static constexpr int kPollMs = 100;
  // The listener's port: kInnerPortBase plus a random number below
  // kInnerPortRange; a port that is taken is tried again with another, at
  // most kMaxBindAttempts times.
  static constexpr int kInnerPortBase = 31900;
  static constexpr int kInnerPortRange = 10000;
  static constexpr int kMaxBindAttempts = 64;
  // How long the end of a connection waits for the peer's answer to its
  // start ("serverconnected"): kMaxAnswerPolls polls of kPollMs.
  static constexpr int kMaxAnswerPolls = 50;

  enum {
    E_STATE_NONE = 0,
    E_STATE_INIT = 1,
    E_STATE_CONNECTING = 3,
    E_STATE_ESTABISHED = 4,
    E_STATE_DISCONNECT = 5,
    E_STATE_REJECT = 7,
  };
  // The session was terminated; the state texts give it no name.
  static constexpr int kStateTerminated = 8;

  enum {
    MSG_OPENED = 0,
    MSG_DELETE = 1,
    MSG_WRITE_SOCKET = 2,
    MSG_WRITE_STREAM = 3,
    MSG_STREAM_OPEN_READ = 6,
    MSG_STREAM_READ = 7,
    MSG_STREAM_WRITE = 8,
    MSG_PORT_BIND = 10,
    MSG_DISCONNECT_CLIENT = 11,
    MSG_CLIENT_CLOSED = 12,
    MSG_TERMINATE_SOCKET = 13,
    MSG_SOCKET_SYNC = 14,
    // A client came while the held one looked open: refuse or start it.
    MSG_CLIENT_VERDICT = 15,
  };

  // Bytes for message MSG_WRITE_STREAM.
  struct WriteData : public talk_base::MessageData {
    explicit WriteData(const std::string& bytes) : bytes(bytes) {}
    std::string bytes;
  };

  P2PSessionPipe();
  ~P2PSessionPipe() override;

  // Takes the tunnel's session and stream (neither owned); always 0.
  int OnTunnelCreate(talk_base::StreamInterface* stream,
                     cricket::Session* session);
  // stream may be null to keep the stored one. -1 without any stream or
  // when it is already closed (state E_STATE_DISCONNECT), else 0.
  int ProcessStream(talk_base::StreamInterface* stream);
  // Binds the local listener; 0, or -1 (state E_STATE_DISCONNECT) when no
  // port could be bound or no socket created.
  int StartInnerServer();
  // Terminates the session (reason "success"); state kStateTerminated.
  int Terminate();
  // Ends the current local connection ("opt" "terminate" once every byte
  // from the client is in the tunnel): 1 without a session, else 0.
  int TerminateCurrentSocket();
  void Cleanup();
  void SetState(int state, bool notify);
  void DisconnectException();
  // Sends the elements (taken over) in one session-info action: 1 sent,
  // 0 failed, -1 without a session (the elements are deleted).
  int SendSessionMsg(const std::vector<buzz::XmlElement*>& elems);

  cricket::Session* Session() const { return session_; }
  const std::string& FullUID() const { return m_strFullJid; }
  void SetFullUID(const std::string& jid) { m_strFullJid = jid; }
  unsigned int InnerPort() const { return inner_port_; }
  int state() const { return state_; }
  bool error_close() const { return error_close_; }

  // The counts of the current local connection.
  uint32_t total_send() const { return m_tTotalSend; }
  uint32_t total_socket_packet() const { return m_tTotalSocketPacket; }
  uint32_t total_recv() const { return m_tTotalRecv; }
  uint64_t total_need_recv() const { return m_tTotalNeedRecv; }
  uint64_t peer_recv() const { return peer_recv_; }
  bool peer_server_connected() const { return peer_server_connected_; }
  bool closing() const { return closing_; }
  bool has_client() const { return packet_socket_ != nullptr; }

  // Slots the owning managers also call with the session's events.
  void OnSessionState(cricket::BaseSession* session,
                      cricket::BaseSession::State state);
  void OnSessionError(cricket::BaseSession* session,
                      cricket::BaseSession::Error error);

 protected:
  // Hooks, in this order.
  virtual void OnInnerServerReady() {}
  virtual void OnInnerViewerEstabished() {}
  virtual void OnInnerViewerDisconnected() {}
  virtual void OnStateNotify(int /*state*/) {}
  virtual void OnSessionAccetp() {}
  virtual void OnSessionEstabish() {}
  virtual void OnSessionTerminate();
  virtual void OnSessionAssigned(cricket::Session* /*session*/) {}
  void OnMessage(talk_base::Message* msg) override;

  // The listener's next port to try.
  virtual int NextInnerPort();
  // From now on only connections made by this process are accepted.
  void AcceptOwnProcessOnly() { own_process_only_ = true; }

  void ZeroBytes();
  int WriteToSocket();
  void WriteToStream(const char* data, size_t length);
  void PushToStreamBuffer(const char* data, size_t length);
  void FlushFromStreamBuffer();
  void SendViewerConnectMsg();
  void SendViewerDisconnectMsg();
  void SendSocketSyncMsg();
  void OnTerminateCurrentSocket();
  void RecvBytesCheck();
  void SetConnSocketDisconnect();
  void DisconnectFromInnerSrv();

  // Slots.
  void OnSessionInfoMessage(cricket::Session* session,
                            const buzz::XmlElement* action);
  void OnStreamEvent(talk_base::StreamInterface* stream, int events, int error);
  void OnInnerSocketAcceptEvent(talk_base::AsyncSocket* socket);
  void OnPacket(const char* data, size_t length,
                const talk_base::SocketAddress& from,
                talk_base::RKAsyncPacketSocket* socket);
  void OnSocketClose(talk_base::AsyncSocket* socket);

 private:
  void HandleStreamRead();
  void OnSocketAccept();
  void OnPortBind();
  void OnPeerServerConnected();
  void OnPeerServerDisconnected();
  void OnPeerSocketSynced();
  void SendBody(const std::string& body);
  // Closes the held client in order (its negotiated end).
  void ReleaseClient();
  // The tunnel or the pipe goes: the held client ends plainly after the
  // bytes owed to it when its far end finished, else it is reset; a client
  // waiting its turn is reset.
  void EndClients();
  void Repeat(uint32 id);
  // Writes what waits for the stream: the held bytes, then the queued
  // chunks once the peer's server is connected (or the end is under way).
  void ResumeStreamWrite();
  // Whether a new client must wait: the held one is open, or the end of
  // the held one is still being negotiated.
  bool ConnectionBusy() const;
  void StartClient(talk_base::AsyncSocket* accepted);
  void RefuseClient(talk_base::AsyncSocket* client);
  void MaybeStartWaitingClient();

  std::string m_strFullJid;
  int state_;
  bool error_close_;
  talk_base::Thread* m_lpWorkingThread;    // not owned
  talk_base::StreamInterface* m_lpStream;  // not owned
  cricket::Session* session_;              // not owned
  unsigned int inner_port_;
  // Tunnel to client and client to tunnel; a client Send that keeps
  // returning 0 is retried at once a few times, then after the poll period.
  TunnelSocketBridge bridge_{8};
  std::unique_ptr<talk_base::AsyncSocket> m_InnerSocket;  // the listener
  std::unique_ptr<MyPktSocket> packet_socket_;            // the client
  int m_nConnSocketDisconnectFlag;
  uint32_t m_tTotalSend;
  uint32_t m_tTotalSocketPacket;
  uint32_t m_tTotalRecv;
  uint64_t peer_recv_;
  uint64_t m_tTotalNeedRecv;
  bool closing_;
  bool peer_server_connected_;
  // The peer announced the end of the held connection ("serverdisconnected"
  // or "socketsynced"): its far end finished.
  bool peer_end_announced_;
  // The held client has not closed its side.
  bool client_open_;
  // "serverconnected" came for the held connection.
  bool server_answered_;
  int answer_polls_;
  // Messages 12, 13 or 14 are under way, or "socketsynced" is awaited.
  bool client_end_pending_;
  bool terminate_pending_;
  bool sync_pending_;
  // A client accepted while the end of the last connection was still being
  // negotiated; started once that is done. Owned.
  std::unique_ptr<talk_base::AsyncSocket> waiting_client_;
  bool own_process_only_ = false;
};
