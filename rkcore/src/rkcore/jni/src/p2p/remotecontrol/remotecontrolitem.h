#pragma once

// One remote-control task: bridges the tunnel stream of one negotiated
// session to one local TCP connection, byte for byte in both directions.
//
// - Viewer role: once the tunnel opens, the item listens on 127.0.0.1 at a
//   random port in 21900..41899 (state 1 carries the port to the viewer);
//   the local viewer's connection is bridged to the tunnel.
// - Controlled role (server): once the tunnel opens, the item connects to the
//   local VNC server at 127.0.0.1 on the client object's VNC server port and
//   bridges that connection.
//
// Besides copying, the item sends a "viewerticks" keep-alive every 10 s in
// the viewer role (one chain per item). In the controlled role it ends the
// session and closes the VNC connection once the viewer's keep-alives and
// its bytes on the tunnel have both stopped for kViewerGoneMs, looked at
// every kViewerWatchMs, so within 30 s: a killed viewer process leaves its
// tunnel silent, with the far desktop still captured, until the transport
// gives up. That bound holds while the sign-in connection keeps up.
// Keep-alives queued behind a burst of stanzas are late, not missing, so a
// silence is not counted while the connection has fallen behind within the
// last kViewerGoneMs. A session whose viewer went then ends by its transport
// (the session's time-out for a transport that stays unwritable,
// SessionManager::session_timeout(), 50 s, counted from when its channel
// stops being writable, which its connection does some 5 s after its pings
// stop being answered: about 55 s after the viewer went), or by this watch
// within 30 s of the connection's last lag, whichever comes first.
//
// It can send the capture-alpha command, ends its session with the product's
// reasons, turns a peer's reason into a negative error code and reports its
// states through SignalState. In the controlled role it reports application
// events 54 to 57 through the viewer-event callback.
//
// Back-pressure, both ways, without unbounded queues: the bytes move through
// a TunnelSocketBridge (a full to-socket buffer holds stream read events
// back, a refused local send is retried every 100 ms; a blocked stream write
// throttles the local socket until the to-stream buffer is empty again,
// retried every 100 ms).
//
// Ownership: the registry (RemoteControl) creates and deletes items, directly
// or through PostDelete. The item owns its buffers, its local sockets and the
// payloads of its messages. Cleanup hands the local connection, with the
// tunnel's bytes it has not taken yet, to an OrderlyClose, which ends it in
// order once it took them (or resets it after a bounded wait) on the run
// thread, without holding the item. The item does not own the stream (the
// tunnel does) nor the session (the session manager does): whoever destroys
// the session calls OnSessionDestroy first, and closing the stream releases
// the tunnel: in Cleanup, and as soon as the stream reports its close
// (whatever ended it), so that its tunnel ends the session on both sides.
//
// Thread rule: everything runs on the thread that constructed the item (its
// run thread, the login thread). CaptureAlpha, PostDelete, PostCleanup,
// PostPeerTerminate and OnClientBufferReceive only build a payload and post,
// so they may be called from any thread. No lock.

#include <stddef.h>

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotetaskid.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "talk/base/basictypes.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"

class ClientServices;
class MyPktSocket;
class RemoteControl;
namespace buzz {
class XmlElement;
}
namespace cricket {
class Session;
}
namespace talk_base {
class AsyncPacketSocket;
class AsyncSocket;
class RKAsyncPacketSocket;
class StreamInterface;
class Thread;
}  // namespace talk_base

// Reason texts of a peer's reject or terminate, with the error codes that
// TerminateReasonToErrorCode gives them.
extern const char FR_ERROR_UNAUTHORIZED[];             // -2
extern const char FR_ERROR_UNSPECIFYUSER[];            // -10
extern const char FR_ERROR_FORBID_VISIT[];             // -11
extern const char FR_ERROR_SERVERLOCKED[];             // -12
extern const char FR_ERROR_VIEWERLOCKED[];             // -13
extern const char FR_ERROR_VIEWERREFUSED[];            // -14
extern const char FR_ERROR_REFUSE[];                   // -15
extern const char FR_ERROR_MAXCONNECT_REFUSE[];        // -16
extern const char FR_ERROR_MAXCONNECT[];               // -17
extern const char FR_ERROR_SERVER_TIMEOUT[];           // -18
extern const char FR_ERROR_NO_ANWSER[];                // -19
extern const char FR_ERROR_SRV_SELF_DISCONNECT[];      // -20
extern const char FR_ERROR_SRV_RDP_EXSISTS[];          // -21
extern const char FR_ERROR_SRV_NO_CONSOLE[];           // -22
extern const char FR_ERROR_SESSION_ZERO_DISCONNECT[];  // -23
extern const char FR_ERROR_SESSOIN_END[];              // -24
extern const char FR_ERROR_SESSION_ERROR[];            // -25

// Message 3: a private copy of local bytes for the tunnel.
class WriteToStreamData : public talk_base::MessageData {
 public:
  // Copies length bytes of data; a null data gives a null copy.
  WriteToStreamData(const char* data, size_t length);
  ~WriteToStreamData() override;
  char* data;
  size_t length;
};

// Message 9 of the item and message 2 of the registry: a peer's reject or
// terminate. The task id is 0 when the item builds it.
class PeerTerminateMessageData : public talk_base::MessageData {
 public:
  PeerTerminateMessageData(RemoteTaskId task, const std::string& reason,
                           const std::string& extend = std::string(),
                           int32 error_code = 0, bool rejected = false)
      : task_id(task),
        reason(reason),
        extend(extend),
        error_code(error_code),
        rejected(rejected) {}
  RemoteTaskId task_id;
  std::string reason;
  std::string extend;
  int32 error_code;
  bool rejected;
};

// Message 11: session-info elements to send. Owns the vector; the elements
// go to the session, or are deleted with the record when none was sent.
class SessionInfoData : public talk_base::MessageData {
 public:
  explicit SessionInfoData(std::vector<buzz::XmlElement*>* elements)
      : elements(elements) {}
  ~SessionInfoData() override;
  std::vector<buzz::XmlElement*>* elements;
};

class RemoteControlItem : public sigslot::has_slots<>,
                          public talk_base::MessageHandler {
 public:
  enum RemotecontrolState {
    E_STATE_NONE = 0,
    E_STATE_INIT = 1,
    E_STATE_CONNECTING = 3,
    E_STATE_ESTABISHED = 5,
    E_STATE_DISCONNECT = 6,
    E_STATE_REJECT = 8,
  };
  // States without a name.
  static constexpr int kStatePeerUp = 4;        // the product-P2P stream came up
  static constexpr int kStatePeerGone = 9;      // peer terminated, or not found
  static constexpr int kStateNoChannel = 10;    // the product-P2P stream failed
  static constexpr int kStateIncoming = 50;     // an incoming session attached

  // Controlled-role application events (event 0, these codes).
  static constexpr int kEventSessionAccepted = 54;
  static constexpr int kEventServerConnecting = 55;
  static constexpr int kEventPeerTerminated = 56;
  static constexpr int kEventPeerRejected = 57;

  static constexpr size_t kBufferSize = TunnelSocketBridge::kBufferSize;
  static constexpr int kRetryMs = 100;
  static constexpr int kKeepAliveMs = 10000;
  // Two keep-alives missed and half of a third: a late one is not taken for
  // a dead viewer, and a dead one is found within 30 s while the sign-in
  // connection keeps up (see the top of this file for when it does not).
  static constexpr int kViewerGoneMs = 25000;
  static constexpr int kViewerWatchMs = 5000;
  static constexpr int kFirstPort = 21900;
  static constexpr int kPortRange = 20000;
  static constexpr int kBindAttempts = 3;

  // The owner is the registry; it is not used by the item itself. services:
  // the client object's (the VNC server port); not owned, may be null (then
  // the controlled role connects to port 0 and fails).
  explicit RemoteControlItem(RemoteControl* owner,
                             ClientServices* services = nullptr);
  ~RemoteControlItem() override;

  // Viewer role; a null code makes a request without code. 0.
  int InitRemoteControl(RemoteTaskId task, const char* peer, const char* code,
                        bool view_only);
  // Controlled role answering a request (a null code: request). 0.
  int InitRemoteControlServer(RemoteTaskId task, const char* peer,
                              const char* code);
  // Controlled role that invites the far side. 0.
  int InitInviteRemoteControlServer(RemoteTaskId task, const char* peer,
                                    const char* code);

  RemoteTaskId GetTaskID() const { return m_nTaskID; }
  const char* GetPeerUid() const { return m_strPeerUid.c_str(); }
  void SetPeerUID(const char* uid) { m_strPeerUid = uid ? uid : ""; }
  const char* GetAuthCode() const { return m_strAuthCode.c_str(); }
  void SetToken(const std::string& token) { m_strAuthCode = token; }
  bool IsViewOnly() const { return m_bViewOnly; }
  bool IsServer() const { return m_bServer; }
  // The task ended (disconnected, rejected, its peer gone or no channel):
  // a message queued before the end and served after it brings nothing back.
  bool HasEnded() const;
  bool IsInvite() const { return m_bInvite; }
  bool IsReqeust() const { return m_bRequest; }
  talk_base::StreamInterface* GetStream() const { return stream_; }
  void SetStream(talk_base::StreamInterface* stream) { stream_ = stream; }
  cricket::Session* GetSession() const { return m_lpSession; }
  void SetSession(cricket::Session* session) { m_lpSession = session; }
  // Both sessions exist and have equal ids.
  bool IsSession(cricket::Session* session) const;
  uint32 GetListenPort() const { return m_nListenPort; }
  int32 GetLastError() const { return m_nLastError; }
  void SetLastError(int error) { m_nLastError = error; }
  bool IsDisconnectException() const { return m_bDisconnectException; }
  int32 GetState() const { return m_nState; }
  const std::string& GetReason() const { return m_strReason; }
  const std::string& GetExtend() const { return m_strExtend; }
  int32 GetErrorCode() const { return m_nErrorCode; }
  bool IsRejected() const { return m_bRejected; }

  // Starts bridging the stream (state 3); an open stream is handled at once,
  // an opening one on its open event. 0, or -1 (state 6) when the stream is
  // missing or already closed. Run thread.
  int ProcessStream(talk_base::StreamInterface* stream);
  // An incoming tunnel session was attached: state 50, not notified.
  void OnSessionIncomming(cricket::Session* session);
  // The session was accepted: controlled role reports event 54.
  void OnPeerAccept(cricket::Session* session);
  // The peer rejected (state 8) or terminated (state 9): records reason,
  // extend and code, derives the last error from the reason; controlled role
  // reports event 57 or 56 with the reason.
  void OnPeerTerminate(cricket::Session* session, const std::string& reason,
                       const std::string& extend, int error_code,
                       bool rejected);
  // Posts message 9 (any thread); nothing without a run thread.
  void PostPeerTerminate(cricket::Session* session, const std::string& reason,
                         const std::string& extend, int error_code,
                         bool rejected);
  // The far client was not found: last error -4 (time-out) or -3; state 9.
  void OnPeerUnavailable(bool timed_out);
  // The sign-in went away under a running task (not by this side's sign-out):
  // a viewer learns state 9 with -18 (the connection timed out), the
  // controlled role's application event 56 with "servertimeout". Nothing for
  // a task that has ended already.
  void OnSignInLost();
  // Forgets the session; controlled role below state 6 reports event 56 with
  // an empty reason.
  void OnSessionDestroy(cricket::Session* session);
  // Ends the session with the reason of the code (see the .cc table); nothing
  // without a session. From here on the tunnel's end is this side's own.
  void TerminateRemoteControl(int code);
  // Sends the capture-alpha command through message 11 (any thread).
  void CaptureAlpha(bool on);
  // Sets the last error from the stored reason.
  void TerminateReasonToErrorCode();
  // Cleanup, then releases both buffers.
  void UninitRemoteControl();
  // Message 1 deletes the item on its run thread (any thread); without a run
  // thread the item is deleted at once.
  void PostDelete();
  // Forgets the stream and posts message 5.
  void PostCleanup();
  // Emits SignalState with the current state.
  void NotifyLastState();

  // Viewer role: binds a listener on 127.0.0.1 (three random ports at most)
  // and posts message 10 (state 1). 0, or -1 after three failed binds.
  int StartInnerServer();
  // Controlled role: connects to the local VNC server and reports event 55.
  // 0, or -1 when the connect fails at once.
  int ConnectToInnerServer();

  // Unused by this system; kept for the items that derive from this one.
  int OnIncomming(size_t) { return 0; }
  int OnOutcomming(size_t) { return 0; }
  void OnConnSocketPacket(talk_base::AsyncPacketSocket* socket,
                          const char* data, size_t length,
                          const talk_base::SocketAddress& from);
  void OnConnSocketClose(talk_base::AsyncPacketSocket* socket, int error);

  void OnMessage(talk_base::Message* msg) override;
  virtual bool IsRKP2PRemoteItem() { return false; }
  // Posts message 3 with a copy of the bytes. 0.
  virtual int OnClientBufferReceive(const char* data, size_t length);
  // Posts message 0. 0.
  virtual int OnClientConnect(int);
  // bound: state 1 and the first keep-alive at once. 0.
  virtual int OnPortBind(bool bound);
  // Posts message 4 after 10000 ms. 0.
  virtual int OnServerTicks();
  // Closes the stream and the listener and ends the local connection (in
  // order, once it took the tunnel's bytes still held for it); a state
  // below 6 becomes 6.
  virtual void Cleanup();
  // Sends "viewerticks" on the session, then schedules the next one in
  // place of any scheduled before.
  virtual void KeepAlive();
  // Writes the to-socket buffer to the local connection, also after the
  // tunnel closed (its last bytes are still owed). -1 without a stream,
  // else 0.
  virtual int WriteToSocket();
  virtual int WriteToSocket(const char* data, int length);
  // Queues local bytes for the tunnel and writes what the stream takes.
  virtual void WriteToStream(const char* data, size_t length);

  // Emitted by the destructor.
  sigslot::signal1<RemoteControlItem*> SignalDestroyed;
  // Emitted on every notified state change, with the new state.
  sigslot::signal2<RemoteControlItem*, int> SignalState;

 protected:
  enum {
    MSG_CLIENT_CONNECTED = 0,
    MSG_DELETE = 1,
    MSG_WRITE_TO_SOCKET = 2,
    MSG_WRITE_TO_STREAM = 3,
    MSG_KEEPALIVE = 4,
    MSG_CLEANUP = 5,
    MSG_STREAM_OPEN_READ = 6,
    MSG_STREAM_READ = 7,
    MSG_STREAM_WRITE = 8,
    MSG_PEER_TERMINATE = 9,
    MSG_PORT_BIND = 10,
    MSG_SEND_INFO = 11,
    // 12 to 15 are the RKP2P item's.
    MSG_LOCAL_SERVER_LOST = 20,
    MSG_VIEWER_WATCH = 21,
  };

  // Task id, peer and code of the initialisers (a null code: request).
  void SetTask(RemoteTaskId task, const char* peer, const char* code);
  void SetState(int32 state, bool notify);
  static const char* StateName(int32 state);
  // The reason and the view of the controlled-role events.
  void ReportServerEvent(int code, const char* text);

  void OnStreamEvent(talk_base::StreamInterface* stream, int events,
                     int error);
  // The SE_READ part of OnStreamEvent; true when it ran WriteToSocket.
  bool HandleStreamRead(talk_base::StreamInterface* stream);
  void OnInnerSocketAcceptEvent(talk_base::AsyncSocket* socket);
  void OnLocalPacket(const char* data, size_t length,
                     const talk_base::SocketAddress& from,
                     talk_base::RKAsyncPacketSocket* socket);
  void OnLocalClose(talk_base::AsyncSocket* socket);
  // Controlled role: the VNC server refused or dropped the connection; the
  // live session ends with the server's own disconnect reason.
  void OnLocalServerLost();
  // Controlled role: starts counting the viewer's keep-alives on the
  // session (from its open stream on, when the viewer binds and sends its
  // first one).
  void WatchViewer();
  void OnSessionInfoMessage(cricket::Session* session,
                            const buzz::XmlElement* action);
  // Ends a session whose viewer has sent neither a keep-alive nor a byte
  // for kViewerGoneMs, over which the sign-in connection never lagged.
  void OnViewerWatch();
  // Closes the stream and forgets it (closing releases its tunnel); nothing
  // without one.
  void ReleaseStream();
  // Wraps a connected socket as the local packet socket (takes it over).
  void AttachLocalSocket(talk_base::AsyncSocket* socket);
  // Gives the local packet socket, with the to-socket bytes, to an
  // OrderlyClose; the bridge is left empty.
  void EndLocalConnection();
  // The byte bridge; released by UninitRemoteControl.
  TunnelSocketBridge& bridge() { return bridge_; }
  const TunnelSocketBridge& bridge() const { return bridge_; }

  RemoteControl* m_lpOwner;  // not owned
  ClientServices* m_services;  // not owned; may be null
  // This side ended the task (terminate or clean-up): a tunnel that closes
  // afterwards was not closed by the far side.
  bool m_bEndAsked = false;
  RemoteTaskId m_nTaskID;
  std::string m_strPeerUid;
  std::string m_strAuthCode;
  bool m_bRequest;
  bool m_bInvite;
  bool m_bServer;
  talk_base::StreamInterface* stream_;  // not owned
  cricket::Session* m_lpSession;        // not owned
  bool m_bViewOnly;
  int32 m_nState;
  talk_base::Thread* m_RunThread;
  uint32 m_nListenPort;
  std::string m_strReason;
  std::string m_strExtend;
  int32 m_nErrorCode;
  bool m_bRejected;
  int32 m_nLastError;
  bool m_bEstablished;
  bool m_bEstablishedOnce;
  bool m_bDisconnectException;
  // Controlled role: when the viewer's last keep-alive came (Time()).
  uint32 m_nLastViewerTick;
  bool m_bWatchingViewer;
  // Viewer role only: the listener the local viewer connects to.
  std::unique_ptr<talk_base::AsyncSocket> m_InnerSocket;
  // The local connection: the accepted viewer, or (controlled role) the
  // connection to the VNC server.
  std::unique_ptr<MyPktSocket> m_LocalSocket;

 private:
  // Stream bytes not yet taken by the local connection and local bytes not
  // yet taken by the stream. A refused local send is given up at once.
  TunnelSocketBridge bridge_{1};

  RemoteControlItem(const RemoteControlItem&) = delete;
  RemoteControlItem& operator=(const RemoteControlItem&) = delete;
};
