/*
 * Links a signed-in XMPP client to the P2P session machinery. StartSessionManager builds a port
 * allocator, a session manager, its session-manager task, a tunnel client and an IQ task manager,
 * wires their signals to this hub, and hands the IQ manager to the file-transfer, remote FTP and
 * stream-proxy parts. StopSessionManager takes them down in an order that lets each part end its
 * sessions while those sessions and the tunnel client still exist. Session events come back here
 * and are routed to whichever part owns the session. The public request methods forward to one
 * part and assert the login thread.
 */
#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"
#include "rkcore/src/rkcore/jni/xmpphelp/autoportallocator.h"
#include "rkcore/src/rkcore/jni/xmpphelp/xmpppump.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessionmanagertask.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient.h"

// The session-manager task of the hub: it must stop taking session stanzas
// the moment the session manager goes, and the hub must not touch it once
// the client's task tree deleted it.
class P2PSessionManager::HubSessionTask : public cricket::SessionManagerTask {
 public:
  // hub_ is the back-pointer the destructor uses to clear the hub's session_task_, so the hub
  // never keeps a pointer to a task the tree has freed.
  HubSessionTask(buzz::XmppTaskParentInterface* parent,
                 cricket::SessionManager* manager, P2PSessionManager* hub)
      : cricket::SessionManagerTask(parent, manager), hub_(hub) {}
  // The task tree may delete the task while it is still attached. In that case, the hub's pointer
  // is cleared here. After Detach, hub_ is null and the hub is not touched.
  ~HubSessionTask() override {
    if (hub_ != nullptr)
      hub_->session_task_ = nullptr;
  }
  // Ends the task now (it stops taking stanzas at once); the task tree
  // deletes it on its next turn.
  void Detach() {
    // Cleared before Abort, so the later deletion by the task tree writes nothing into a hub that
    // may already be gone.
    hub_ = nullptr;
    Abort(true);
  }

 private:
  P2PSessionManager* hub_;
};

// Only the parts that need no signed-in client are made here. With a null pump, client_ stays
// null, and StartSessionManager then does nothing.
P2PSessionManager::P2PSessionManager(XmppPump* pump, ClientServices* services)
    : started_(false),
      pump_(pump),
      services_(services),
      client_(pump != nullptr ? pump->client() : nullptr),
      rkp2p_(services),
      file_trans_(nullptr, nullptr),
      file_manager_(this),
      stream_proxy_(this),
      iq_task_manager_(nullptr),
      remote_ftp_(this),
      stream_proxy_client_(this),
      remote_control_(client_, services),
      session_task_(nullptr),
      network_updating_(false) {}

// Runs the full teardown. Stop's login-thread assertion therefore also holds for destruction.
P2PSessionManager::~P2PSessionManager() { StopSessionManager(); }

// Empty when there is no client.
std::string P2PSessionManager::DomainForBareNumbers() const {
  return client_ != nullptr ? client_->jid().domain() : std::string();
}

// With no pump there is no login thread to check against, so any thread passes.
bool P2PSessionManager::OnLoginThread() const {
  return pump_ == nullptr || pump_->OnPumpThread();
}

// 0 when there are no client services to create the task.
RemoteTaskId P2PSessionManager::NewViewerTask() {
  return services_ != nullptr ? services_->GenVNCTask() : 0;
}

// Stays empty when there are no services or they leave the code unset.
std::string P2PSessionManager::LocalAuthCode() {
  std::string code;
  if (services_ != nullptr)
    services_->GetAuthCode(code);
  return code;
}

// Returns 0 in every case, including when it is already started or has no client; a second call
// builds nothing twice.
int P2PSessionManager::StartSessionManager() {
  ASSERT(OnLoginThread());
  if (started_ || client_ == nullptr)
    return 0;
  allocator_.reset(new AutoPortAllocator(&network_manager_, "veridiza_zuroz"));
  allocator_->SetXmppClient(client_);

  // The manager takes the allocator, so the allocator must be built first and must outlive the
  // manager (see the teardown).
  session_manager_.reset(new cricket::SessionManager(allocator_.get(), nullptr));
  session_manager_->SignalSessionCreate.connect(
      this, &P2PSessionManager::OnSessionCreate);
  session_manager_->SignalSessionDestroy.connect(
      this, &P2PSessionManager::OnSessionDestroy);

  // The task belongs to the client's task tree. The hub keeps only a raw pointer, which the task's
  // destructor or Detach clears.
  session_task_ = new HubSessionTask(client_, session_manager_.get(), this);
  session_task_->EnableOutgoingMessages();
  session_task_->Start();

  tunnel_client_.reset(
      new cricket::TunnelSessionClient(client_->jid(), session_manager_.get()));
  tunnel_client_->SignalIncomingTunnel.connect(
      this, &P2PSessionManager::OnIncomingTunnel);

  // Created before the setters below, since file transfer, remote FTP and the proxy client all
  // send their IQs through it.
  iq_task_manager_ = new buzz::XmppIqTaskManager(client_);
  iq_task_manager_->Start();

  remote_control_.SignalRemoteControlItemReady.connect(
      this, &P2PSessionManager::OnRemoteControlItemReady);
  remote_control_.SignalReallocRemoteControlItem.connect(
      this, &P2PSessionManager::OnReallocRemoteControlItem);
  remote_control_.SignalAcceptRemoteControlRequest.connect(
      this, &P2PSessionManager::OnAcceptRemoteControlRequest);

  // The parts are started only after the manager, tunnel client and IQ manager exist, because they
  // use them as they start.
  file_trans_.SetP2PSessionManager(this);
  file_trans_.SetIqTaskManager(iq_task_manager_);
  remote_ftp_.SetIqTaskManager(iq_task_manager_);
  remote_ftp_.StartRemoteFtpMgr();
  stream_proxy_client_.SetIqTaskManager(iq_task_manager_);
  stream_proxy_client_.StartProxyClient();
  file_manager_.InitFileManager(client_->jid().Str());
  // The tunnel half admits only the peers the IQ half answered "authorized".
  file_manager_.SetAuthorizedGate(&remote_ftp_.Gate());
  stream_proxy_.InitStreamProxy();

  started_ = true;
  return 0;
}

// Also runs from the destructor and when never started. Each step is guarded by the state it
// touches, or acts on empty sets.
void P2PSessionManager::StopSessionManager() {
  ASSERT(OnLoginThread());
  file_manager_.UninitFileManager();
  // The viewer sessions go while their tunnels (and this hub, which their
  // teardown reports through) still exist.
  remote_ftp_.ClearInstance();
  stream_proxy_.UninitStreamProxy();
  // The client's tunnels end with the sign-in, while their sessions still
  // exist to be terminated.
  stream_proxy_client_.ClearInstance();
  // Destroying a session tells the far side nothing: a desktop still being
  // shown would stay open there, its viewer waiting, for ever.
  remote_control_.TerminateRunningItems();
  remote_control_.ClearRemoteControlItems();
  // File transfers end with the rest, while their sessions exist: each
  // side reports the failure, and no transfer outlives its session.
  file_trans_.StopTransfers();
  // Forgotten before it is deleted (reset() clears the pointer first): the
  // sessions it destroys come back through OnSessionDestroy, which then
  // declines them itself.
  tunnel_client_.reset();
  // Absent when start never ran or an earlier stop already cleared it.
  if (session_manager_ != nullptr) {
    // No session stanza may reach the manager once it is gone.
    if (session_task_ != nullptr) {
      session_task_->Detach();
      session_task_ = nullptr;
    }
    // Every live session is terminated while the allocator its transports use still exists.
    session_manager_->TerminateAll();
    // The manager first: its sessions' transports hold the allocator.
    session_manager_.reset();
    allocator_.reset();
  }
  // A later start connects these again. Dropping them here keeps one connection per signal across
  // restarts.
  remote_control_.SignalRemoteControlItemReady.disconnect(this);
  remote_control_.SignalReallocRemoteControlItem.disconnect(this);
  remote_control_.SignalAcceptRemoteControlRequest.disconnect(this);
  started_ = false;
}

void P2PSessionManager::NetworkManagerUpdating() {
  network_manager_.StartUpdating();
  network_updating_ = true;
}

// Applied to every new session, whichever side created it: no local addresses, Gingle signalling,
// and this hub's slots. The direction flag is ignored.
void P2PSessionManager::OnSessionCreate(cricket::Session* session, bool) {
  session->set_allow_local_ips(false);
  session->set_current_protocol(cricket::SIGNALING_GINGLE);
  session->SignalError.connect(this, &P2PSessionManager::OnSessionError);
  session->SignalState.connect(this, &P2PSessionManager::OnSessionState);
  session->SignalRemoteDescriptionUpdate.connect(
      this, &P2PSessionManager::OnRemoteDescriptionUpdate);
  session->SignalReceivedTerminateReason.connect(
      this, &P2PSessionManager::OnSessionReceivedTerminateReason);
}

// Every slot this hub might hold on the session is dropped first, so no event reaches the hub for
// a session being destroyed.
void P2PSessionManager::OnSessionDestroy(cricket::Session* session) {
  session->SignalState.disconnect(this);
  session->SignalError.disconnect(this);
  session->SignalRemoteDescriptionUpdate.disconnect(this);
  session->SignalReceivedTerminateReason.disconnect(this);
  session->SignalInfoMessage.disconnect(this);
  // A tunnel still waiting for this side's answer is declined; the session
  // refuses the reject in any other state.
  if (tunnel_client_ != nullptr)
    tunnel_client_->DeclineTunnel(session);
  else
    session->Reject("decline");
  remote_control_.OnSessionDestroy(session);
  file_trans_.OnSessionDestroy(session);
}

// Forwarding.

int P2PSessionManager::SendFileReqeust(int task, const std::string& jid,
                                       const std::string& path) {
  ASSERT(OnLoginThread());
  return file_trans_.NewSendFileReqeust(task, jid.c_str(), path.c_str());
}
int P2PSessionManager::DownloadFile(unsigned int task, const std::string& jid,
                                    const std::string& local,
                                    const std::string& remote) {
  ASSERT(OnLoginThread());
  return file_trans_.NewFTPFileRequest(task, jid.c_str(), local.c_str(),
                                       remote.c_str(), true, 0);
}
int P2PSessionManager::UploadFile(unsigned int task, const std::string& jid,
                                  const std::string& local,
                                  const std::string& remote) {
  ASSERT(OnLoginThread());
  return file_trans_.NewFTPFileRequest(task, jid.c_str(), local.c_str(),
                                       remote.c_str(), false, 0);
}
int P2PSessionManager::AcceptFileReqeust(unsigned int task,
                                         const std::string& path) {
  ASSERT(OnLoginThread());
  return file_trans_.AcceptSendFileRequest(task, path.c_str());
}
int P2PSessionManager::RefuseFileRequest(unsigned int task) {
  ASSERT(OnLoginThread());
  return file_trans_.RefuseSendFileRequest(task);
}
int P2PSessionManager::CancelFileRequest(unsigned int task) {
  ASSERT(OnLoginThread());
  return file_trans_.CancelSendFileRequest(task);
}
int P2PSessionManager::TerminateFileTrans(unsigned int task, int reason) {
  ASSERT(OnLoginThread());
  return file_trans_.TerminateFileTrans(task, reason);
}
int P2PSessionManager::QueryRemoteFtp(unsigned int task, const std::string& jid,
                                      const std::string& password) {
  ASSERT(OnLoginThread());
  return remote_ftp_.NewFtpInstance(task, jid.c_str(), password.c_str());
}
int P2PSessionManager::CloseRemoteFtp(unsigned int task) {
  ASSERT(OnLoginThread());
  return remote_ftp_.DeleteFtpInstance(task);
}
int P2PSessionManager::SessionPipeOperate(unsigned int task,
                                          const std::string& op,
                                          const std::string& p0,
                                          const std::string& p1) {
  ASSERT(OnLoginThread());
  return remote_ftp_.SessionPipeOperate(task, op.c_str(), p0.c_str(),
                                        p1.c_str());
}
int P2PSessionManager::QueryStreamProxyClient(unsigned int task,
                                              const std::string& jid,
                                              const std::string& key,
                                              const std::string& info) {
  ASSERT(OnLoginThread());
  return stream_proxy_client_.NewProxyItem(task, jid.c_str(), key.c_str(),
                                           info.c_str());
}
int P2PSessionManager::CloseStreamProxyClient(unsigned int task) {
  ASSERT(OnLoginThread());
  return stream_proxy_client_.DeleteProxyItem(task);
}
int P2PSessionManager::DisconnectRemoteControl(RemoteTaskId task) {
  ASSERT(OnLoginThread());
  return remote_control_.UninitRemoteControlItem(task);
}
int P2PSessionManager::RemoteControlOpt(RemoteTaskId task, int option,
                                        void* data, void* buffer) {
  ASSERT(OnLoginThread());
  return remote_control_.RemoteControlItemOpt(task, option, data, buffer);
}

// Key 0 is the TCP preference, stored as value 1 for yes and anything else for no. The entry is
// recorded even for a task with no session yet, so IsTaskTcpPrioritized can answer later.
int P2PSessionManager::SetSessionExtendConfig(unsigned int task, int key,
                                              int value) {
  ASSERT(OnLoginThread());
  if (key == 0)
    tcp_cfg_.push_back(TaskSessionTcpCfg(task, value == 1));
  std::string sid;
  // Remote control is searched first, then remote FTP. The global per-session flag is set only
  // when a non-empty session id is found.
  bool known = remote_control_.FindSessionIdByTaskID(static_cast<int>(task),
                                                     sid) ||
               remote_ftp_.FindSessionIdByTaskId(task, sid);
  if (known && key == 0 && !sid.empty())
    g_rk_extend_vars.SetSessionTcpPrioritized(sid.c_str(), value == 1);
  return 0;
}

// Scans entries in the order added; the first one for the task decides. An unknown task is not
// prioritized.
bool P2PSessionManager::IsTaskTcpPrioritized(unsigned int task) const {
  for (const TaskSessionTcpCfg& cfg : tcp_cfg_) {
    if (cfg.task == task)
      return cfg.prioritized;
  }
  return false;
}

// Only streams belonging to a file transfer are handled; events for any other stream are dropped.
void P2PSessionManager::OnStreamEvent(talk_base::StreamInterface* stream,
                                      int events, int error) {
  FileTransItem* item = nullptr;
  if (file_trans_.FindFileTransItem(stream, &item) && item != nullptr)
    item->OnStreamEvent(stream, events, error);
}

// File-transfer sessions take every state change. Remote-control sessions are handled here only
// for a received reject or terminate. A received accept for any other session goes to remote
// control.
void P2PSessionManager::OnSessionState(cricket::BaseSession* base,
                                       cricket::BaseSession::State state) {
  cricket::Session* session = static_cast<cricket::Session*>(base);
  if (file_trans_.IsMySession(session)) {
    file_trans_.OnSessionState(session, state);
    return;
  }
  if ((state == cricket::BaseSession::STATE_RECEIVEDREJECT ||
       state == cricket::BaseSession::STATE_RECEIVEDTERMINATE) &&
      remote_control_.IsMySession(session)) {
    bool reject = state == cricket::BaseSession::STATE_RECEIVEDREJECT;
    // The reason element comes from the reject or terminate stanza that matches the state.
    std::vector<buzz::XmlElement*> info =
        reject ? session->GetRejectInfo() : session->GetTerminateInfo();
    std::string extend, reason;
    int error_code = 0;
    // With no info element, the part gets empty extend and reason and error code 0. A missing or
    // non-numeric errorcode also gives 0 through atoi.
    if (!info.empty() && info[0] != nullptr) {
      const buzz::XmlElement* first = info[0];
      extend = first->Attr(buzz::QName("", "extend"));
      const std::string& code = first->Attr(buzz::QName("", "errorcode"));
      if (!code.empty())
        error_code = atoi(code.c_str());
      // The far side's item sends its plain reasons ("viewerrefused",
      // "noanswer") as the element's name, without attributes; read that
      // name, or a refusal would reach the viewer as an unknown reason.
      const buzz::QName reason_name("", "reason");
      reason = first->HasAttr(reason_name) ? first->Attr(reason_name)
                                           : first->Name().LocalPart();
    }
    if (reject)
      remote_control_.OnSessionReject(session, extend, reason, error_code);
    else
      remote_control_.OnSessionTerminate(session, extend, reason, error_code);
    return;
  }
  // Not checked with IsMySession; remote control is left to ignore sessions it does not know.
  if (state == cricket::BaseSession::STATE_RECEIVEDACCEPT)
    remote_control_.OnSessionAccept(session);
}

// Incoming tunnels.

void P2PSessionManager::OnIncomingTunnel(cricket::TunnelSessionClient* client,
                                         buzz::Jid peer,
                                         std::string description,
                                         cricket::Session* session) {
  // Tries the handlers in a fixed order, and the first to claim the tunnel ends the search.
  ASSERT(OnLoginThread());
  // Only the first 256 characters of the description are logged, with secrets censored.
  printf("IncomingTunnel from %s: %s\n", Printable(peer.Str()).c_str(),
         talk_base::CensorSecrets(Printable(description.substr(0, 256))).c_str());
  fflush(stdout);
  // An oversized description is terminated before any handler or the XML parser sees it.
  if (description.size() > kMaxDescriptionLength) {
    session->TerminateWithReason("Undefined");
    return;
  }
  // Here, and for the file manager below, a return of 1 means the tunnel was claimed.
  if (stream_proxy_.OnIncomingTunnel(client, peer, description, session) == 1)
    return;
  if (file_manager_.OnIncomingTunnel(client, peer, description, session) == 1)
    return;
  // A description that does not parse as XML is not refused; it falls through to the
  // remote-control text route below.
  std::unique_ptr<buzz::XmlElement> root(
      buzz::XmlElement::ForStr(description));
  if (root != nullptr) {
    if (root->Name() == tamo::QN_FILETRANS)
      // The manager decides before anything is accepted: a tunnel that
      // serves no request of this side is never answered "accept".
      file_trans_.OnIncomingFileTunnel(tunnel_client_.get(), peer, root.get(), session);
    else
      session->TerminateWithReason("Undefined");
    return;
  }
  RouteRemoteControlText(peer, description, session);
}

