#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"

#include <stdio.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <utility>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/debuglog.h"
#include "rkcore/src/rkcore/jni/src/p2p/mypktsocket.h"
#include "rkcore/src/rkcore/jni/src/p2p/orderlyclose.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "talk/base/ownsocket.h"
#include "talk/base/asyncpacketsocket.h"
#include "talk/base/asyncsocket.h"
#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/ipaddress.h"
#include "talk/base/logging.h"
#include "talk/base/socketserver.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/client/session.h"
#include "talk/xmllite/xmlelement.h"

const char FR_ERROR_UNAUTHORIZED[] = "unauthorized";
const char FR_ERROR_UNSPECIFYUSER[] = "unspecifyuser";
const char FR_ERROR_FORBID_VISIT[] = "forbidvisit";
const char FR_ERROR_SERVERLOCKED[] = "serverlocked";
const char FR_ERROR_VIEWERLOCKED[] = "viewerlocked";
const char FR_ERROR_VIEWERREFUSED[] = "viewerrefused";
const char FR_ERROR_REFUSE[] = "refuse";
const char FR_ERROR_MAXCONNECT_REFUSE[] = "maxconnect_refuse";
const char FR_ERROR_MAXCONNECT[] = "maxconnect";
const char FR_ERROR_SERVER_TIMEOUT[] = "servertimeout";
const char FR_ERROR_NO_ANWSER[] = "noanwser";
const char FR_ERROR_SRV_SELF_DISCONNECT[] = "ServerSelfDisconnect";
const char FR_ERROR_SRV_RDP_EXSISTS[] = "SrvRDPExists";
const char FR_ERROR_SRV_NO_CONSOLE[] = "NoConsoleSession";
const char FR_ERROR_SESSION_ZERO_DISCONNECT[] = "SessionZeroDisconnect";
const char FR_ERROR_SESSOIN_END[] = "SessionEnd";
const char FR_ERROR_SESSION_ERROR[] = "SessionError";

namespace {

using talk_base::AsyncSocket;
using talk_base::SocketAddress;
using talk_base::StreamInterface;
using talk_base::Thread;

struct ReasonCode {
  const char* reason;
  int32 code;
};

// Compared in this order; the first equal text wins.
const ReasonCode kReasonCodes[] = {
    {FR_ERROR_UNAUTHORIZED, -2},
    {FR_ERROR_UNSPECIFYUSER, -10},
    {FR_ERROR_FORBID_VISIT, -11},
    {FR_ERROR_SERVERLOCKED, -12},
    {FR_ERROR_VIEWERLOCKED, -13},
    {FR_ERROR_VIEWERREFUSED, -14},
    {FR_ERROR_REFUSE, -15},
    {FR_ERROR_MAXCONNECT_REFUSE, -16},
    {FR_ERROR_MAXCONNECT, -17},
    {FR_ERROR_SERVER_TIMEOUT, -18},
    {FR_ERROR_NO_ANWSER, -19},
    {FR_ERROR_SRV_SELF_DISCONNECT, -20},
    {FR_ERROR_SRV_RDP_EXSISTS, -21},
    {FR_ERROR_SRV_NO_CONSOLE, -22},
    {FR_ERROR_SESSION_ZERO_DISCONNECT, -23},
    {FR_ERROR_SESSOIN_END, -24},
    {FR_ERROR_SESSION_ERROR, -25},
};
const int32 kUnknownReasonCode = -100;
const int32 kPeerNotFound = -3;
const int32 kProbeTimedOut = -4;
// What a viewer is told when no reason came with the end: the far side
// ended or went away, or the connection underneath died.
const int32 kFarSideGone = -20;    // as "ServerSelfDisconnect"
const int32 kConnectionLost = -18;  // as "servertimeout"

const char kKeepAliveText[] = "viewerticks";
const char kCaptureAlphaOn[] =
    "<command id=\"capturealpha\" param0=\"1\"></command>";
const char kCaptureAlphaOff[] =
    "<command id=\"capturealpha\" param0=\"0\"></command>";
// The far side's session code writes a reason as an element name, so these
// become an error element of the remote-desktop namespace with attributes.
std::string ErrorReason(const char* extend, const char* reason) {
  return std::string("error xmlns=\"") + tamo::NS_OVRA_VNC + "\" extend=\"" +
         extend + "\" errorcode=\"0\" reason=\"" + reason + "\"";
}

SocketAddress Loopback(int port) {
  return SocketAddress(talk_base::IPAddress(INADDR_LOOPBACK), port);
}

}  // namespace

WriteToStreamData::WriteToStreamData(const char* bytes, size_t len)
    : data(nullptr), length(len) {
  if (bytes != nullptr) {
    data = new char[len > 0 ? len : 1];
    if (len > 0) memcpy(data, bytes, len);
  } else {
    length = 0;
  }
}

WriteToStreamData::~WriteToStreamData() { delete[] data; }

SessionInfoData::~SessionInfoData() {
  if (elements == nullptr) return;
  for (buzz::XmlElement* e : *elements) delete e;
  delete elements;
}

RemoteControlItem::RemoteControlItem(RemoteControl* owner,
                                     ClientServices* services)
    : m_lpOwner(owner),
      m_services(services),
      m_nTaskID(0),
      m_bRequest(false),
      m_bInvite(false),
      m_bServer(false),
      stream_(nullptr),
      m_lpSession(nullptr),
      m_bViewOnly(false),
      m_nState(E_STATE_NONE),
      m_RunThread(Thread::Current()),
      m_nListenPort(0),
      m_nErrorCode(0),
      m_bRejected(false),
      m_nLastError(0),
      m_bEstablished(false),
      m_bEstablishedOnce(false),
      m_bDisconnectException(false),
      m_nLastViewerTick(0),
      m_bWatchingViewer(false),
      m_InnerSocket() {}

RemoteControlItem::~RemoteControlItem() {
  ASSERT(m_RunThread == talk_base::Thread::Current());
  RemoteControlItem::Cleanup();
  bridge_.Release();
  SignalDestroyed(this);
  LOG(LS_INFO) << "RemoteControlItem::~RemoteControlItem done";
}

void RemoteControlItem::SetTask(RemoteTaskId task, const char* peer,
                                const char* code) {
  m_nTaskID = task;
  m_strPeerUid = peer ? peer : "";
  // Without a code the far side's user is asked instead.
  m_bRequest = code == nullptr;
  if (code != nullptr) m_strAuthCode = code;
}

int RemoteControlItem::InitRemoteControl(RemoteTaskId task, const char* peer,
                                         const char* code, bool view_only) {
  SetTask(task, peer, code);
  m_bViewOnly = view_only;
  return 0;
}

int RemoteControlItem::InitRemoteControlServer(RemoteTaskId task,
                                               const char* peer,
                                               const char* code) {
  SetTask(task, peer, code);
  m_bServer = true;
  return 0;
}

int RemoteControlItem::InitInviteRemoteControlServer(RemoteTaskId task,
                                                     const char* peer,
                                                     const char* code) {
  SetTask(task, peer, code);
  m_bServer = true;
  m_bInvite = true;
  m_bRequest = false;
  return 0;
}

bool RemoteControlItem::IsSession(cricket::Session* session) const {
  return session != nullptr && m_lpSession != nullptr &&
         session->id() == m_lpSession->id();
}

const char* RemoteControlItem::StateName(int32 state) {
  switch (state) {
    case E_STATE_NONE: return "E_STATE_NONE";
    case E_STATE_INIT: return "E_STATE_INIT";
    case E_STATE_CONNECTING: return "E_STATE_CONNECTING";
    case E_STATE_ESTABISHED: return "E_STATE_ESTABISHED";
    case E_STATE_DISCONNECT: return "E_STATE_DISCONNECT";
    case E_STATE_REJECT: return "E_STATE_REJECT";
    default: return "";
  }
}

void RemoteControlItem::SetState(int32 state, bool notify) {
  if (state == m_nState) return;
  m_nState = state;
  if (state == E_STATE_ESTABISHED) {
    m_bEstablished = true;
    m_bEstablishedOnce = true;
  }
  DebugLog::LogOutput("Task: %d > State: %s ", m_nTaskID, StateName(state));
  if (notify) SignalState(this, state);
}

void RemoteControlItem::NotifyLastState() { SignalState(this, m_nState); }

bool RemoteControlItem::HasEnded() const {
  return m_nState == E_STATE_DISCONNECT || m_nState == E_STATE_REJECT ||
         m_nState == kStatePeerGone || m_nState == kStateNoChannel;
}

void RemoteControlItem::ReportServerEvent(int code, const char* text) {
  VNCEventCallback(m_nTaskID, 0, code, const_cast<char*>(m_strPeerUid.c_str()),
                   const_cast<char*>(text));
}

int RemoteControlItem::ProcessStream(StreamInterface* stream) {
  ASSERT(talk_base::Thread::Current() == m_RunThread);
  SetState(E_STATE_CONNECTING, true);
  if (stream != nullptr) stream_ = stream;
  ASSERT(stream_ != NULL);
  if (stream_ == nullptr) {
    SetState(E_STATE_DISCONNECT, true);
    return -1;
  }
  // A second hand-over of the same stream must not double every event.
  stream_->SignalEvent.disconnect(this);
  stream_->SignalEvent.connect(this, &RemoteControlItem::OnStreamEvent);
  if (stream_->GetState() == talk_base::SS_CLOSED) {
    fprintf(stderr, "Failed to establish P2P tunnel\n");
    if (m_nState < E_STATE_DISCONNECT) SetState(E_STATE_DISCONNECT, true);
    return -1;
  }
  if (stream_->GetState() == talk_base::SS_OPEN)
    OnStreamEvent(stream_, talk_base::SE_OPEN | talk_base::SE_READ, 0);
  return 0;
}

void RemoteControlItem::OnSessionIncomming(cricket::Session* session) {
  SetSession(session);
  SetState(kStateIncoming, false);
}

void RemoteControlItem::OnPeerAccept(cricket::Session* /*session*/) {
  if (m_bServer) ReportServerEvent(kEventSessionAccepted, nullptr);
}

void RemoteControlItem::OnPeerTerminate(cricket::Session* /*session*/,
                                        const std::string& reason,
                                        const std::string& extend,
                                        int error_code, bool rejected) {
  m_strReason = reason;
  m_strExtend = extend;
  m_nErrorCode = error_code;
  m_bRejected = rejected;
  TerminateReasonToErrorCode();
  // A plain terminate ("success", or no reason at all) is the far side
  // ending a session that was running: a viewer says so rather than
  // "unknown error".
  if (!rejected && !m_bServer && (reason.empty() || reason == "success"))
    m_nLastError = kFarSideGone;
  SetState(rejected ? E_STATE_REJECT : kStatePeerGone, true);
  if (m_bServer)
    ReportServerEvent(rejected ? kEventPeerRejected : kEventPeerTerminated,
                      m_strReason.c_str());
}

void RemoteControlItem::PostPeerTerminate(cricket::Session* /*session*/,
                                          const std::string& reason,
                                          const std::string& extend,
                                          int error_code, bool rejected) {
  if (m_RunThread == nullptr) return;
  m_RunThread->Post(this, MSG_PEER_TERMINATE,
                    new PeerTerminateMessageData(0, reason, extend,
                                                 error_code, rejected));
}

void RemoteControlItem::OnPeerUnavailable(bool timed_out) {
  m_nLastError = timed_out ? kProbeTimedOut : kPeerNotFound;
  SetState(kStatePeerGone, true);
}

void RemoteControlItem::OnSignInLost() {
  if (m_nState >= E_STATE_DISCONNECT) return;
  if (m_bServer) {
    ReportServerEvent(kEventPeerTerminated, FR_ERROR_SERVER_TIMEOUT);
    return;
  }
  m_nLastError = kConnectionLost;
  SetState(kStatePeerGone, true);
}

void RemoteControlItem::OnSessionDestroy(cricket::Session* /*session*/) {
  if (m_lpSession != nullptr) m_lpSession->SignalInfoMessage.disconnect(this);
  m_lpSession = nullptr;
  if (m_bServer && m_nState < E_STATE_DISCONNECT)
    ReportServerEvent(kEventPeerTerminated, "");
}

void RemoteControlItem::TerminateRemoteControl(int code) {
  m_bEndAsked = true;
  if (m_lpSession == nullptr) return;
  // Negative codes count as large ones and end with "success".
  switch (static_cast<unsigned int>(code)) {
    case 1:
      m_lpSession->Reject(FR_ERROR_VIEWERREFUSED);
      break;
    case 2:
      // Not FR_ERROR_NO_ANWSER: peers read this text as an unknown reason.
      m_lpSession->Reject("noanswer");
      break;
    case 3:
      m_lpSession->TerminateWithReason(ErrorReason("ViewerFrameClosed", ""));
      break;
    case 5:
      m_lpSession->Reject(ErrorReason("", FR_ERROR_REFUSE));
      break;
    default:
      m_lpSession->Terminate();
      break;
  }
}

void RemoteControlItem::CaptureAlpha(bool on) {
  if (m_RunThread == nullptr) return;
  buzz::XmlElement* command = new buzz::XmlElement(tamo::QN_VNC_MSG);
  command->SetBodyText(on ? kCaptureAlphaOn : kCaptureAlphaOff);
  std::vector<buzz::XmlElement*>* elements =
      new std::vector<buzz::XmlElement*>(1, command);
  m_RunThread->Post(this, MSG_SEND_INFO, new SessionInfoData(elements));
}

void RemoteControlItem::TerminateReasonToErrorCode() {
  for (const ReasonCode& rc : kReasonCodes) {
    if (m_strReason == rc.reason) {
      m_nLastError = rc.code;
      return;
    }
  }
  m_nLastError = kUnknownReasonCode;
}

void RemoteControlItem::UninitRemoteControl() {
  Cleanup();
  bridge_.Release();
}

void RemoteControlItem::PostDelete() {
  if (m_RunThread == nullptr) {
    delete this;
    return;
  }
  m_RunThread->Post(this, MSG_DELETE);
}

void RemoteControlItem::PostCleanup() {
  stream_ = nullptr;
  if (m_RunThread != nullptr) m_RunThread->Post(this, MSG_CLEANUP);
}

int RemoteControlItem::OnClientBufferReceive(const char* data, size_t length) {
  if (m_RunThread != nullptr)
    m_RunThread->Post(this, MSG_WRITE_TO_STREAM,
                      new WriteToStreamData(data, length));
  return 0;
}

int RemoteControlItem::OnClientConnect(int) {
  if (m_RunThread != nullptr) m_RunThread->Post(this, MSG_CLIENT_CONNECTED);
  return 0;
}

int RemoteControlItem::OnServerTicks() {
  if (m_RunThread != nullptr)
    m_RunThread->PostDelayed(kKeepAliveMs, this, MSG_KEEPALIVE);
  return 0;
}

int RemoteControlItem::OnPortBind(bool bound) {
  if (bound) {
    SetState(E_STATE_INIT, true);
    if (m_RunThread != nullptr) m_RunThread->Post(this, MSG_KEEPALIVE);
  }
  return 0;
}

void RemoteControlItem::OnConnSocketPacket(
    talk_base::AsyncPacketSocket* /*socket*/, const char* data, size_t length,
    const SocketAddress& /*from*/) {
  WriteToStream(data, length);
}

void RemoteControlItem::OnConnSocketClose(
    talk_base::AsyncPacketSocket* /*socket*/, int /*error*/) {
  Cleanup();
}

void RemoteControlItem::OnMessage(talk_base::Message* msg) {
  // Every payload dies here, whichever branch runs (or none).
  std::unique_ptr<talk_base::MessageData> data(msg->pdata);
  msg->pdata = nullptr;
  switch (msg->message_id) {
    case MSG_CLIENT_CONNECTED: {
      // The viewer may have been accepted just before the end (the tunnel's
      // close or a clean-up queued ahead of this): an ended task stays
      // ended, and only what the tunnel delivered is still owed to it.
      const bool ended = HasEnded();
      if (!ended) SetState(E_STATE_ESTABISHED, true);
      if ((stream_ == nullptr || !HandleStreamRead(stream_)) &&
          bridge_.to_socket_length() > 0) {
        // Stream bytes that came before the viewer must reach it now even
        // when the stream has nothing new (the far server speaks first and
        // then waits for the viewer's answer), or has closed since.
        WriteToSocket();
      }
      if (!ended) KeepAlive();
      break;
    }
    case MSG_DELETE:
      UninitRemoteControl();
      data.reset();
      delete this;
      return;
    case MSG_WRITE_TO_SOCKET:
      WriteToSocket();
      break;
    case MSG_WRITE_TO_STREAM: {
      WriteToStreamData* bytes = static_cast<WriteToStreamData*>(data.get());
      if (bytes != nullptr)
        WriteToStream(bytes->data, bytes->length);
      else
        WriteToStream(nullptr, 0);
      break;
    }
    case MSG_KEEPALIVE:
      KeepAlive();
      break;
    case MSG_CLEANUP:
      UninitRemoteControl();
      break;
    case MSG_STREAM_OPEN_READ:
      if (stream_ != nullptr)
        OnStreamEvent(stream_, talk_base::SE_OPEN | talk_base::SE_READ, 0);
      break;
    case MSG_STREAM_READ:
      if (stream_ != nullptr) OnStreamEvent(stream_, talk_base::SE_READ, 0);
      break;
    case MSG_STREAM_WRITE:
      if (stream_ != nullptr) OnStreamEvent(stream_, talk_base::SE_WRITE, 0);
      break;
    case MSG_PEER_TERMINATE: {
      PeerTerminateMessageData* term =
          static_cast<PeerTerminateMessageData*>(data.get());
      if (term != nullptr)
        OnPeerTerminate(m_lpSession, term->reason, term->extend,
                        term->error_code, term->rejected);
      break;
    }
    case MSG_PORT_BIND:
      OnPortBind(true);
      break;
    case MSG_LOCAL_SERVER_LOST:
      OnLocalServerLost();
      break;
    case MSG_VIEWER_WATCH:
      OnViewerWatch();
      break;
    case MSG_SEND_INFO: {
      SessionInfoData* info = static_cast<SessionInfoData*>(data.get());
      if (info != nullptr && info->elements != nullptr &&
          m_lpSession != nullptr) {
        m_lpSession->SendInfoMessage(*info->elements);
        info->elements->clear();  // the session took them
      }
      break;
    }
    default:
      break;
  }
}

void RemoteControlItem::OnStreamEvent(StreamInterface* stream, int events,
                                      int error) {
  // Late events of a stream this item no longer bridges change nothing.
  if (stream == nullptr || stream != stream_) return;
  if (events & talk_base::SE_CLOSE) {
    if (error != 0) {
      printf("Tunnel closed with error: %d\n", error);
      if (m_nState < E_STATE_DISCONNECT) {
        m_bDisconnectException = true;
        SetState(E_STATE_DISCONNECT, true);
      }
    } else {
      printf("Tunnel closed normally\n");
      if (m_nState < E_STATE_DISCONNECT && !m_bServer && !m_bEndAsked) {
        // Not this side's end and no reason came: the far side's session
        // ended under the viewer (its process gone, its own session ended).
        m_nLastError = kFarSideGone;
        SetState(kStatePeerGone, true);
      } else if (m_nState < E_STATE_DISCONNECT) {
        SetState(E_STATE_DISCONNECT, true);
      }
    }
    // Nothing can pass any more. Held, the closed stream would keep its
    // tunnel and so the session: the viewer would show a frozen picture and
    // the far side would keep waiting, with nothing to end either. Let go,
    // the tunnel ends the session, which tells the far side, and the
    // session's end reaches this side's viewer or application with its
    // reason (through the registry) within moments. What the tunnel
    // delivered before and the local side has not taken yet stays owed to
    // it: WriteToSocket goes on without the stream, and Cleanup hands the
    // rest over with the connection.
    ReleaseStream();
    return;
  }
  if (events & talk_base::SE_OPEN) {
    printf("Tunnel connected\n");
    // A repeated open must not leak the first listener or connection.
    if (m_InnerSocket || m_LocalSocket) return;
    if (m_bServer) {
      WatchViewer();
      ConnectToInnerServer();
    } else
      StartInnerServer();
    return;
  }
  if (events & talk_base::SE_WRITE) LOG(LS_VERBOSE) << "Tunnel SE_WRITE";
  if (events & talk_base::SE_READ) HandleStreamRead(stream);
}

bool RemoteControlItem::HandleStreamRead(StreamInterface* stream) {
  bool held = false;
  talk_base::StreamResult result = bridge_.ReadStream(stream, &held);
  // Bytes from the viewer show it alive as well as its keep-alives do: after
  // a computer's network was gone for a while its keep-alives may wait in
  // its signalling socket well after the tunnel carries the session again.
  if (result == talk_base::SR_SUCCESS) m_nLastViewerTick = talk_base::Time();
  if (!held && result != talk_base::SR_SUCCESS) return false;
  WriteToSocket();
  return true;
}

int RemoteControlItem::StartInnerServer() {
  Thread* current = Thread::Current();
  AsyncSocket* listener =
      current ? current->socketserver()->CreateAsyncSocket(SOCK_STREAM)
              : nullptr;
  if (listener == nullptr) {
    LOG(LS_ERROR) << "Can not create the local listener";
    return -1;
  }
  m_InnerSocket.reset(listener);
  bool bound = false;
  int port = 0;
  for (int attempt = 0; attempt < kBindAttempts && !bound; ++attempt) {
    port = static_cast<int>(talk_base::CreateRandomNonZeroId() % kPortRange) +
           kFirstPort;
    SocketAddress address = Loopback(port);
    if (listener->Bind(address) == 0)
      bound = true;
    else
      LOG(LS_INFO) << "bind to " << address.ToString() << " failed\n";
  }
  if (!bound) {
    listener->Close();
    m_InnerSocket.reset();
    return -1;
  }
  listener->SetOption(talk_base::Socket::OPT_NODELAY, 1);
  if (listener->Listen(5) != 0)
    LOG(LS_ERROR) << "listen on port " << port << " failed";
  listener->SignalReadEvent.connect(
      this, &RemoteControlItem::OnInnerSocketAcceptEvent);
  m_nListenPort = static_cast<uint32>(port);
  if (m_RunThread != nullptr) m_RunThread->Post(this, MSG_PORT_BIND);
  return 0;
}

void RemoteControlItem::OnInnerSocketAcceptEvent(AsyncSocket* socket) {
  SocketAddress peer;
  AsyncSocket* accepted = socket->Accept(&peer);
  if (accepted != nullptr &&
      !talk_base::IsSocketOfThisProcess(peer, accepted->GetLocalAddress())) {
    // Every local process can reach this port; only our own viewer may have
    // the far desktop. The racer is dropped and the listener waits on.
    LOG(LS_WARNING) << "refusing a local connection from another process: "
                    << peer.ToString();
    accepted->Close();
    delete accepted;
    return;
  }
  if (accepted != nullptr) {
    LOG(LS_INFO) << "accepted connection from " << peer.ToString();
    AttachLocalSocket(accepted);
    // Bytes the viewer sent before the wrapping must not wait for more.
    accepted->SignalReadEvent(accepted);
  }
  ASSERT(socket == m_InnerSocket.get());
  // One viewer per task: the listener stays open but accepts no more.
  socket->SignalReadEvent.disconnect(this);
  if (m_RunThread != nullptr) m_RunThread->Post(this, MSG_CLIENT_CONNECTED);
}

int RemoteControlItem::ConnectToInnerServer() {
  m_nListenPort = m_services != nullptr
                      ? static_cast<uint32>(m_services->GetVNCSrvPort())
                      : 0;
  Thread* current = Thread::Current();
  AsyncSocket* socket =
      current ? current->socketserver()->CreateAsyncSocket(SOCK_STREAM)
              : nullptr;
  if (socket == nullptr) {
    LOG(LS_INFO) << "Can not connect to outter vnc server";
    return -1;
  }
  SocketAddress server = Loopback(static_cast<int>(m_nListenPort));
  if (socket->Connect(server) < 0 && !socket->IsBlocking()) {
    LOG(LS_INFO) << "Can not connect to outter vnc server";
    socket->Close();
    delete socket;
    if (m_RunThread != nullptr) m_RunThread->Post(this, MSG_LOCAL_SERVER_LOST);
    return -1;
  }
  socket->SignalReadEvent.disconnect(this);
  LOG(LS_INFO) << "accepted connection from " << server.ToString();
  AttachLocalSocket(socket);
  ReportServerEvent(kEventServerConnecting, nullptr);
  return 0;
}

void RemoteControlItem::AttachLocalSocket(AsyncSocket* socket) {
  m_LocalSocket.reset(new MyPktSocket(socket, true));
  m_LocalSocket->SetOption(talk_base::Socket::OPT_NODELAY, 1);
  m_LocalSocket->SignalReadPacket.connect(this,
                                          &RemoteControlItem::OnLocalPacket);
  m_LocalSocket->SignalClose.connect(this, &RemoteControlItem::OnLocalClose);
}

void RemoteControlItem::OnLocalPacket(const char* data, size_t length,
                                      const SocketAddress& /*from*/,
                                      talk_base::RKAsyncPacketSocket* /*s*/) {
  WriteToStream(data, length);
}

void RemoteControlItem::OnLocalClose(AsyncSocket* /*socket*/) {
  // The task ends through its session, not with its local connection.
  LOG(LS_INFO) << "SOCKET CLOSED!\n";
  // Except on the controlled side: without its VNC server the viewer would
  // wait for a desktop for ever. Not from inside the socket's own signal.
  if (m_bServer && m_RunThread != nullptr)
    m_RunThread->Post(this, MSG_LOCAL_SERVER_LOST);
}

void RemoteControlItem::OnLocalServerLost() {
  if (!m_bServer || m_lpSession == nullptr || m_nState >= E_STATE_DISCONNECT)
    return;
  LOG(LS_INFO) << "the local VNC server is gone; ending the session";
  m_lpSession->TerminateWithReason(
      ErrorReason("", FR_ERROR_SRV_SELF_DISCONNECT));
}

int RemoteControlItem::WriteToSocket(const char* /*data*/, int /*length*/) {
  return 0;
}

int RemoteControlItem::WriteToSocket() {
  // After the tunnel's close its last bytes still go: on the controlled side
  // they are the viewer's last input, and a lost key release leaves the key
  // held on this desktop. Only the result says that the tunnel is gone.
  const int result = stream_ != nullptr ? 0 : -1;
  if (!m_LocalSocket || bridge_.released()) return result;
  bool all = bridge_.SendToSocket(
      [this](const char* data, size_t length) {
        return m_LocalSocket->Send(data, length);
      },
      [](size_t) {});
  if (all) {
    if (bridge_.HasHeldReads() && stream_ != nullptr)
      HandleStreamRead(stream_);
    return result;
  }
  // One retry chain however many stream events found the socket full.
  if (m_RunThread != nullptr)
    TunnelSocketBridge::RetryOnce(m_RunThread, this, MSG_WRITE_TO_SOCKET,
                                  kRetryMs);
  return result;
}

void RemoteControlItem::WriteToStream(const char* data, size_t length) {
  if (stream_ == nullptr || bridge_.released()) {
    if (length > 0)
      LOG(LS_WARNING) << "No tunnel, dropping " << length << " local bytes";
    return;
  }
  if (length > 0) {
    size_t taken = bridge_.AppendToStream(data, length);
    // The socket is throttled while bytes are held, so a chunk finds room;
    // only a direct caller can bring more than fits.
    if (taken < length && !bridge_.to_stream_closed())
      LOG(LS_ERROR) << "Tunnel buffer full, dropping " << (length - taken)
                    << " local bytes";
  }
  size_t written = 0;
  int error = 0;
  talk_base::StreamResult result =
      bridge_.FlushToStream(stream_, &written, &error);
  if (result == talk_base::SR_SUCCESS) {
    if (m_LocalSocket) m_LocalSocket->UndoThrottle();
    return;
  }
  if (m_LocalSocket) m_LocalSocket->Throttle();
  if (result == talk_base::SR_BLOCK) {
    LOG(LS_WARNING) << "write blocked write buf len = "
                    << bridge_.to_stream_length();
    if (m_RunThread != nullptr)
      m_RunThread->PostDelayed(kRetryMs, this, MSG_WRITE_TO_STREAM);
  }
  // End of stream or an error: the bytes stay, the stream's close event
  // ends the bridge, and later local bytes are dropped by the buffer.
}

void RemoteControlItem::KeepAlive() {
  if (m_lpSession != nullptr) {
    buzz::XmlElement* ticks = new buzz::XmlElement(tamo::QN_VNC_MSG);
    ticks->SetBodyText(kKeepAliveText);
    m_lpSession->SendInfoMessage(cricket::XmlElements(1, ticks));
  }
  if (m_RunThread != nullptr) {
    // The port bind and the viewer's connection both call this: one chain.
    m_RunThread->Clear(this, MSG_KEEPALIVE);
    m_RunThread->PostDelayed(kKeepAliveMs, this, MSG_KEEPALIVE);
  }
}

void RemoteControlItem::WatchViewer() {
  if (!m_bServer || m_lpSession == nullptr || m_RunThread == nullptr ||
      m_bWatchingViewer)
    return;
  m_bWatchingViewer = true;
  m_nLastViewerTick = talk_base::Time();
  m_lpSession->SignalInfoMessage.connect(
      this, &RemoteControlItem::OnSessionInfoMessage);
  m_RunThread->PostDelayed(kViewerWatchMs, this, MSG_VIEWER_WATCH);
}

void RemoteControlItem::OnSessionInfoMessage(cricket::Session* session,
                                             const buzz::XmlElement* action) {
  if (session != m_lpSession || action == nullptr) return;
  for (const buzz::XmlElement* e = action->FirstNamed(tamo::QN_VNC_MSG);
       e != nullptr; e = e->NextNamed(tamo::QN_VNC_MSG)) {
    if (e->BodyText() == kKeepAliveText) {
      m_nLastViewerTick = talk_base::Time();
      return;
    }
  }
}

void RemoteControlItem::OnViewerWatch() {
  if (!m_bWatchingViewer || m_lpSession == nullptr ||
      m_nState >= E_STATE_DISCONNECT)
    return;
  // Another account flooding this one puts its stanzas ahead of the
  // viewer's keep-alives in the sign-in connection, which this thread reads
  // a slice a turn: a silence that overlaps such a backlog proves nothing.
  if (talk_base::TimeSince(m_nLastViewerTick) < kViewerGoneMs ||
      (m_services != nullptr && m_services->SignallingLagged(kViewerGoneMs))) {
    m_RunThread->PostDelayed(kViewerWatchMs, this, MSG_VIEWER_WATCH);
    return;
  }
  LOG(LS_WARNING) << "no keep-alive from the viewer for "
                  << talk_base::TimeSince(m_nLastViewerTick)
                  << " ms; ending the session";
  // The viewer's side, when it still hears this, learns that the connection
  // timed out.
  m_lpSession->TerminateWithReason(ErrorReason("", FR_ERROR_SERVER_TIMEOUT));
  // The application hears of the end as of a session gone without a word
  // (the destroy that follows finds the item ended and says nothing).
  ReportServerEvent(kEventPeerTerminated, "");
  // The desktop is not shown to anybody any more: let go of it now, not
  // when the tunnel's transport gives up.
  Cleanup();
}

void RemoteControlItem::ReleaseStream() {
  if (stream_ == nullptr) return;
  StreamInterface* stream = stream_;
  stream_ = nullptr;
  stream->SignalEvent.disconnect(this);
  stream->Close();
}

void RemoteControlItem::Cleanup() {
  ASSERT(m_RunThread == talk_base::Thread::Current());
  LOG(LS_VERBOSE) << "Closing";
  m_bEndAsked = true;
  ReleaseStream();
  // The info slot stays connected: the session may be gone already, and
  // either side's end disconnects it; late keep-alives only move the mark.
  if (m_bWatchingViewer) {
    m_bWatchingViewer = false;
    if (m_RunThread != nullptr) m_RunThread->Clear(this, MSG_VIEWER_WATCH);
  }
  // The viewer role's listener.
  if (m_InnerSocket) {
    m_InnerSocket->SignalReadEvent.disconnect(this);
    m_InnerSocket->Close();
    m_InnerSocket.reset();
  }
  if (m_LocalSocket) EndLocalConnection();
  if (m_nState < E_STATE_DISCONNECT) SetState(E_STATE_DISCONNECT, true);
}

void RemoteControlItem::EndLocalConnection() {
  m_LocalSocket->SignalReadPacket.disconnect(this);
  m_LocalSocket->SignalClose.disconnect(this);
  // The tunnel's last bytes that the local program has not taken yet (a
  // VNC server busy with its own output, a viewer drawing) are still its
  // due: the connection ends in order once it took them. The item does not
  // wait for that; a program that takes nothing is reset after
  // OrderlyClose's bounded wait.
  std::string owed;
  CollectOwedBytes(bridge_, nullptr, 0, &owed);
  bridge_.Reset();
  if (m_RunThread == nullptr) {
    m_LocalSocket->Close();
    m_LocalSocket.reset();
    return;
  }
  OrderlyClose::End(m_RunThread, std::move(m_LocalSocket), true, owed);
}
