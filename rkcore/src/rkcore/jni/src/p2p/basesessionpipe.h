#pragma once

// The serving half of a session pipe: joins one tunnel stream that a peer
// opened to this client with one TCP connection that the pipe opens itself
// to a server (on 127.0.0.1 or elsewhere), a sequence of such connections
// over the one tunnel. The peer's requesting half (P2PSessionPipe) announces
// each connection ("viewerconnected"); the subclass then opens its server
// connection (ConnectToInnerSrv / ConnectToExtendSrv). Bytes are copied both
// ways and counted per connection; a connection is closed only after every
// byte the peer announced was delivered (sessionpipemsg.h holds the control
// messages).
//
// Subclasses: the controlled side's remote-file-manager item and the
// stream-proxy item; their managers create the pipe for an accepted tunnel
// and call ProcessStream.
//
// Ownership: the stream and the session belong to the tunnel (the pipe
// closes the stream and terminates the session, never deletes them); the
// local socket is owned through its packet socket. The owning manager
// deletes the pipe.
//
// Thread rule: everything on the signalling thread given to the
// constructor (the login thread): session signals, stream events, socket
// events and every message the pipe posts. The talk_base::Thread base is
// never started. No lock.

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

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

namespace sessionpipe {
struct Message;
}

class BaseSessionPipe : public talk_base::Thread,
                        public sigslot::has_slots<>,
                        public talk_base::MessageHandler {
 public:
  static constexpr size_t kBufferSize = TunnelSocketBridge::kBufferSize;
  // Retries of refused socket writes and drains poll at this period; a
  // blocked stream write waits for the stream's SE_WRITE instead.
  static constexpr int kPollMs = 100;

  // The pipe's message ids (posted to the signalling thread).
  enum {
    MSG_WRITE_STREAM = 2,
    MSG_WRITE_SOCKET = 3,
    MSG_CLEANUP = 4,
    MSG_SEND_SERVER_DISCONNECT = 5,
    MSG_SEND_SOCKET_SYNCED = 6,
    MSG_DISCONNECT_SERVER = 7,
    MSG_RELEASE_SOCKET = 8,
    MSG_PEER_VIEWER_DISCONNECTED = 9,
    MSG_PEER_SOCKET_TERMINATE = 10,
    MSG_PEER_SOCKET_SYNC = 11,
  };

  // session may be null (no control messages then); stream is the
  // tunnel's stream. Neither is owned.
  BaseSessionPipe(talk_base::Thread* signalling_thread, const std::string& name,
                  cricket::Session* session, talk_base::StreamInterface* stream);
  ~BaseSessionPipe() override;

  // Starts listening to the stream; an already open stream is handled as
  // open, read and write at once.
  void ProcessStream();

  // Opens the server connection for the announced local connection:
  // `ip` is a dotted IPv4 text (no name resolution). Sends "serverconnected"
  // as soon as the connect is under way and returns true; a connect refused
  // at once tears the pipe down and returns false. Refused (false, nothing
  // changed) while a connection is held.
  bool ConnectToExtendSrv(const std::string& ip, int port);
  bool ConnectToInnerSrv(int port);
  // Drops the server connection (no further reads or close event) with a
  // plain close: its negotiated end. teardown: the pipe or its tunnel goes
  // now; a connection whose peer announced its end and whose announced
  // bytes are all in this process still ends plainly after them, any other
  // is reset, so that the server cannot take the cut for the far program's
  // close (orderlyclose.h).
  void DisconnectFromInnerSrv(bool teardown = false);

  // Tears the pipe down on a later turn (message 4).
  void CleanupAll();
  void Close();
  void Terminate();
  bool IsTerminate() const { return terminate_; }
  // Starts a new local connection: counts, lengths and buffers to zero.
  void ZeroBytes();
  // Closes the socket, the stream and the session now.
  void Shutdown();

  const std::string& peer_name() const { return peer_name_; }
  cricket::Session* session() const { return session_; }
  talk_base::StreamInterface* stream() const { return stream_; }

  // The counts of the current local connection.
  uint64_t sent_count() const { return sent_count_; }
  uint64_t socket_count() const { return socket_count_; }
  uint64_t total_recv() const { return m_tTotalRecv; }
  uint64_t total_need_recv() const { return m_tTotalNeedRecv; }
  uint64_t peer_recv() const { return peer_recv_; }
  bool has_server_socket() const { return packet_socket_ != nullptr; }

 protected:
  // Hooks, in this order.
  virtual void OnDestroy() {}
  virtual void OnSessionAccetp() {}
  virtual void OnSessionEstabish() {}
  virtual void OnSessionTerminate() {}
  // "viewerconnected": the subclass opens its server connection.
  virtual void OnPeerViewerConnected() {}
  virtual void OnPeerViewerDisconnected();
  virtual void OnRecvPeerSocketTerminate();
  virtual void OnRecvSocketSync();
  void OnMessage(talk_base::Message* msg) override;

  void WriteToSocket();
  void WriteToStream(const char* data, size_t length);
  void SendServerConnectMsg();
  void SendServerDisconnectMsg();
  void SendSocketSyncedMsg();
  void RecvBytesCheck();
  void SetConnSocketDisconnect();

  // Slots.
  void OnSessionState(cricket::BaseSession* session,
                      cricket::BaseSession::State state);
  void OnSessionInfoMessage(cricket::Session* session,
                            const buzz::XmlElement* action);
  void OnStreamEvent(talk_base::StreamInterface* stream, int events, int error);
  void OnConnSocketPacket(const char* data, size_t length,
                          const talk_base::SocketAddress& from,
                          talk_base::RKAsyncPacketSocket* socket);
  void OnConnSocketClose(talk_base::AsyncSocket* socket);
  void OnNewPktSocket();

 private:
  void HandleStreamRead();
  void SendMsg(const std::string& body);
  void PostSelf(uint32 id);
  void Repeat(uint32 id);
  void ReleaseSocket();
  void StoreCounts(const sessionpipe::Message& m);
  // The drain of message 10 or 11: read the tunnel until the announced
  // bytes are delivered, then close the server connection and post `next`.
  void DrainThenClose(uint32 self, uint32 next);
  // "viewerconnected": opens the announced connection unless one is held.
  void HandleViewerConnected();
  void RunDeferredConnect();

  std::string peer_name_;
  talk_base::Thread* signalling_thread_;  // not owned
  bool accept_any_source_;
  bool stream_mode_;
  talk_base::AsyncSocket* socket_;  // owned through packet_socket_
  std::unique_ptr<MyPktSocket> packet_socket_;
  talk_base::StreamInterface* stream_;  // not owned
  cricket::Session* session_;           // not owned
  // Tunnel to socket and socket to tunnel. A socket Send that keeps
  // returning 0 is retried at once a few times only, then handled like a
  // failed write (retried after the poll period).
  TunnelSocketBridge bridge_{8};
  talk_base::SocketAddress remote_addr_;
  bool terminate_;
  uint64_t sent_count_;
  uint64_t socket_count_;
  uint64_t m_tTotalRecv;
  uint64_t peer_recv_;
  uint64_t m_tTotalNeedRecv;
  // The peer announced the end of the held connection ("viewerdisconnected")
  // and the drain is still running.
  bool peer_end_announced_;
  // The peer announced an end of the held connection with its counts
  // ("viewerdisconnected", "socketsync" or "opt" "terminate").
  bool counts_announced_;
  // A "viewerconnected" that came during that drain: the next connection,
  // opened once the held one is released.
  bool viewer_connect_deferred_;
};
