#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"

#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <json/value.h>

#include <mutex>

#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"
#include "rkcore/src/rkcore/jni/imp/tamoxmpppump.h"
#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/rkp2premotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/probequerytask.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"
#include "rkcore/src/rkcore/jni/xmpphelp/autoportallocator.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"
#include "talk/p2p/base/parsing.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessionmanagertask.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient.h"

namespace {

const char kSrcPath[] = "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager";
const char szRCKey_Server[] = "s";
const char szRCKey_Viewer[] = "v";
const char szRCKey_RequestRemoteControl[] = "RequestRemoteControl";

std::mutex g_domainLock;
std::string g_serviceDomain;  // guarded by g_domainLock

void ReportFault(const char* function, int line, const char* expression) {
  LOG(LS_ERROR) << "ASSERT FAILED: " << kSrcPath << "(" << line << "): "
                << expression << " @ " << function;
}

}  // namespace

// The session-manager task of the hub: it must stop taking session stanzas
// the moment the session manager goes, and the hub must not touch it once
// the client's task tree deleted it.
class P2PSessionManager::HubSessionTask : public cricket::SessionManagerTask {
 public:
  HubSessionTask(buzz::XmppTaskParentInterface* parent,
                 cricket::SessionManager* manager, P2PSessionManager* hub)
      : cricket::SessionManagerTask(parent, manager), hub_(hub) {}
  ~HubSessionTask() override {
    if (hub_ != nullptr)
      hub_->session_task_ = nullptr;
  }
  // Ends the task now (it stops taking stanzas at once); the task tree
  // deletes it on its next turn.
  void Detach() {
    hub_ = nullptr;
    Abort(true);
  }

 private:
  P2PSessionManager* hub_;
};

P2PSessionManager::P2PSessionManager(TamoXmppPump* pump)
    : started_(false),
      pump_(pump),
      client_(pump != nullptr ? pump->client() : nullptr),
      file_trans_(nullptr, nullptr),
      file_manager_(this),
      stream_proxy_(this),
      iq_task_manager_(nullptr),
      remote_ftp_(this),
      stream_proxy_client_(this),
      remote_control_(client_),
      session_task_(nullptr),
      network_updating_(false) {}

P2PSessionManager::~P2PSessionManager() { StopSessionManager(); }

void P2PSessionManager::SetServiceDomain(const std::string& domain) {
  std::lock_guard<std::mutex> lock(g_domainLock);
  g_serviceDomain = domain;
}

std::string P2PSessionManager::ServiceDomain() {
  std::lock_guard<std::mutex> lock(g_domainLock);
  return g_serviceDomain;
}

std::string P2PSessionManager::DomainForBareNumbers() const {
  std::string domain = ServiceDomain();
  if (domain.empty() && client_ != nullptr)
    domain = client_->jid().domain();
  return domain;
}

int P2PSessionManager::StartSessionManager() {
  if (started_ || client_ == nullptr)
    return 0;
  allocator_.reset(new AutoPortAllocator(&network_manager_, "veridiza_zuroz"));
  allocator_->SetXmppClient(client_);

  session_manager_.reset(new cricket::SessionManager(allocator_.get(), nullptr));
  session_manager_->SignalSessionCreate.connect(
      this, &P2PSessionManager::OnSessionCreate);
  session_manager_->SignalSessionDestroy.connect(
      this, &P2PSessionManager::OnSessionDestroy);

  session_task_ = new HubSessionTask(client_, session_manager_.get(), this);
  session_task_->EnableOutgoingMessages();
  session_task_->Start();

  tunnel_client_.reset(
      new cricket::TunnelSessionClient(client_->jid(), session_manager_.get()));
  if (pump_ != nullptr)
    tunnel_client_->SignalIncomingTunnel.connect(
        pump_, &TamoXmppPump::OnIncomingTunnel);

  iq_task_manager_ = new buzz::XmppIqTaskManager(client_);
  iq_task_manager_->Start();

  remote_control_.SignalRemoteControlItemReady.connect(
      this, &P2PSessionManager::OnRemoteControlItemReady);
  remote_control_.SignalReallocRemoteControlItem.connect(
      this, &P2PSessionManager::OnReallocRemoteControlItem);
  remote_control_.SignalAcceptRemoteControlRequest.connect(
      this, &P2PSessionManager::OnAcceptRemoteControlRequest);

  file_trans_.SetP2PSessionManager(this);
  file_trans_.SetIqTaskManager(iq_task_manager_);
  remote_ftp_.SetIqTaskManager(iq_task_manager_);
  remote_ftp_.StartRemoteFtpMgr();
  stream_proxy_client_.SetIqTaskManager(iq_task_manager_);
  stream_proxy_client_.StartProxyClient();
  file_manager_.InitFileManager(client_->jid().Str());
  stream_proxy_.InitStreamProxy();

  started_ = true;
  return 0;
}

void P2PSessionManager::StopSessionManager() {
  file_manager_.UninitFileManager();
  stream_proxy_.UninitStreamProxy();
  // Destroying a session tells the far side nothing: a desktop still being
  // shown would stay open there, its viewer waiting, for ever.
  remote_control_.TerminateRunningItems();
  remote_control_.ClearRemoteControlItems();
  // Forgotten before it is deleted (reset() clears the pointer first): the
  // sessions it destroys come back through OnSessionDestroy, which then
  // declines them itself.
  tunnel_client_.reset();
  if (session_manager_ != nullptr) {
    // No session stanza may reach the manager once it is gone.
    if (session_task_ != nullptr) {
      session_task_->Detach();
      session_task_ = nullptr;
    }
    session_manager_->TerminateAll();
    // The manager first: its sessions' transports hold the allocator.
    session_manager_.reset();
    allocator_.reset();
  }
  remote_control_.SignalRemoteControlItemReady.disconnect(this);
  remote_control_.SignalReallocRemoteControlItem.disconnect(this);
  remote_control_.SignalAcceptRemoteControlRequest.disconnect(this);
  started_ = false;
}

void P2PSessionManager::NetworkManagerUpdating() {
  network_manager_.StartUpdating();
  network_updating_ = true;
}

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
}

// Forwarding.

int P2PSessionManager::SendFileReqeust(int task, const std::string& jid,
                                       const std::string& path) {
  return file_trans_.NewSendFileReqeust(task, jid.c_str(), path.c_str());
}
int P2PSessionManager::DownloadFile(unsigned int task, const std::string& jid,
                                    const std::string& local,
                                    const std::string& remote) {
  return file_trans_.NewFTPFileRequest(task, jid.c_str(), local.c_str(),
                                       remote.c_str(), true, 0);
}
int P2PSessionManager::UploadFile(unsigned int task, const std::string& jid,
                                  const std::string& local,
                                  const std::string& remote) {
  return file_trans_.NewFTPFileRequest(task, jid.c_str(), local.c_str(),
                                       remote.c_str(), false, 0);
}
int P2PSessionManager::AcceptFileReqeust(unsigned int task,
                                         const std::string& path) {
  return file_trans_.AcceptSendFileRequest(task, path.c_str());
}
int P2PSessionManager::RefuseFileRequest(unsigned int task) {
  return file_trans_.RefuseSendFileRequest(task);
}
int P2PSessionManager::CancelFileRequest(unsigned int task) {
  return file_trans_.CancelSendFileRequest(task);
}
int P2PSessionManager::TerminateFileTrans(unsigned int task, int reason) {
  return file_trans_.TerminateFileTrans(task, reason);
}
int P2PSessionManager::QueryRemoteFtp(unsigned int task, const std::string& jid,
                                      const std::string& password) {
  return remote_ftp_.NewFtpInstance(task, jid.c_str(), password.c_str());
}
int P2PSessionManager::CloseRemoteFtp(unsigned int task) {
  return remote_ftp_.DeleteFtpInstance(task);
}
int P2PSessionManager::SessionPipeOperate(unsigned int task,
                                          const std::string& op,
                                          const std::string& p0,
                                          const std::string& p1) {
  return remote_ftp_.SessionPipeOperate(task, op.c_str(), p0.c_str(),
                                        p1.c_str());
}
int P2PSessionManager::QueryStreamProxyClient(unsigned int task,
                                              const std::string& jid,
                                              const std::string& key,
                                              const std::string& info) {
  return stream_proxy_client_.NewProxyItem(task, jid.c_str(), key.c_str(),
                                           info.c_str());
}
int P2PSessionManager::CloseStreamProxyClient(unsigned int task) {
  return stream_proxy_client_.DeleteProxyItem(task);
}
int P2PSessionManager::DisconnectRemoteControl(int task) {
  return remote_control_.UninitRemoteControlItem(task);
}
int P2PSessionManager::RemoteControlOpt(unsigned int task, int option,
                                        void* data, void* buffer) {
  return remote_control_.RemoteControlItemOpt(task, option, data, buffer);
}

int P2PSessionManager::SetSessionExtendConfig(unsigned int task, int key,
                                              int value) {
  if (key == 0)
    tcp_cfg_.push_back(TaskSessionTcpCfg(task, value == 1));
  std::string sid;
  bool known = remote_control_.FindSessionIdByTaskID(static_cast<int>(task),
                                                     sid) ||
               remote_ftp_.FindSessionIdByTaskId(task, sid);
  if (known && key == 0 && !sid.empty())
    g_rk_extend_vars.SetSessionTcpPrioritized(sid.c_str(), value == 1);
  return 0;
}

bool P2PSessionManager::IsTaskTcpPrioritized(unsigned int task) const {
  for (const TaskSessionTcpCfg& cfg : tcp_cfg_) {
    if (cfg.task == task)
      return cfg.prioritized;
  }
  return false;
}

void P2PSessionManager::OnStreamEvent(talk_base::StreamInterface* stream,
                                      int events, int error) {
  FileTransItem* item = nullptr;
  if (file_trans_.FindFileTransItem(stream, &item) && item != nullptr)
    item->OnStreamEvent(stream, events, error);
}

// File-transfer tunnels.

int P2PSessionManager::OpenFileTunnel(int task, const std::string& jid,
                                      buzz::XmlElement* desc, bool ex,
                                      const std::string& local, bool sender,
                                      unsigned long size,
                                      const std::string& token) {
  std::unique_ptr<buzz::XmlElement> owned(desc);
  buzz::Jid peer(jid);
  if (!peer.IsFull() || tunnel_client_ == nullptr)
    return -1;
  std::string text = desc->Str();
  talk_base::StreamInterface* stream = nullptr;
  cricket::Session* session = nullptr;
  if (ex) {
    cricket::TunnelSession* tunnel = tunnel_client_->CreateTunnelEx(peer, text);
    if (tunnel == nullptr)
      return -1;
    stream = tunnel->GetStream();
    session = tunnel->GetSession();
  } else {
    stream = tunnel_client_->CreateTunnel(peer, text);
    if (stream == nullptr)
      return -1;
  }
  return file_trans_.NewStreamCreate(task, stream, session, local, sender,
                                     size, token);
}

namespace {

buzz::XmlElement* FileTransChild(buzz::XmlElement* parent,
                                 const buzz::StaticQName& name,
                                 const std::string& text) {
  buzz::XmlElement* child = new buzz::XmlElement(name);
  child->SetBodyText(text);
  parent->AddElement(child);
  return child;
}

// The file-transfer description every request starts with: what the far
// side does ("recv" or "send") and from where to where; the caller adds the
// rest in the order the far side expects.
buzz::XmlElement* FileTransDescription(const char* act, const std::string& src,
                                       const std::string& dest) {
  buzz::XmlElement* desc = new buzz::XmlElement(tamo::QN_FILETRANS, true);
  FileTransChild(desc, tamo::QN_FILETRANS_ACT, act);
  FileTransChild(desc, tamo::QN_FILETRANS_SRC, src);
  FileTransChild(desc, tamo::QN_FILETRANS_DEST, dest);
  return desc;
}

// The size of a file we send, written signed as senders always have.
std::string SentSizeText(unsigned long size) {
  char number[32];
  snprintf(number, sizeof(number), "%ld", static_cast<long>(size));
  return number;
}

}  // namespace

int P2PSessionManager::SetFile(int task, const std::string& jid,
                               const std::string& local,
                               const std::string& remote, unsigned long size) {
  buzz::XmlElement* desc = FileTransDescription("recv", local, remote);
  FileTransChild(desc, tamo::QN_FILETRANS_SIZE, SentSizeText(size));
  return OpenFileTunnel(task, jid, desc, false, local, true, size, "");
}

int P2PSessionManager::SetFile2(int task, const std::string& jid,
                                const std::string& local,
                                const std::string& remote, unsigned long size,
                                const std::string& token) {
  buzz::XmlElement* desc = FileTransDescription("recv", local, remote);
  FileTransChild(desc, tamo::QN_FILETRANS_TOKEN, token);
  FileTransChild(desc, tamo::QN_FILETRANS_SIZE, SentSizeText(size));
  return OpenFileTunnel(task, jid, desc, true, local, true, size, "");
}

int P2PSessionManager::GetFile(int task, const std::string& jid,
                               const std::string& local,
                               const std::string& remote, unsigned long size,
                               const std::string& token) {
  buzz::XmlElement* desc = FileTransDescription("send", remote, local);
  desc->AddAttr(tamo::QN_ID, GetUIntStr(static_cast<unsigned int>(task)));
  FileTransChild(desc, tamo::QN_FILETRANS_SIZE, GetULongStr(size));
  FileTransChild(desc, tamo::QN_FILETRANS_TOKEN, token);
  return OpenFileTunnel(task, jid, desc, true, local, false, size, token);
}

// Remote control.

std::string P2PSessionManager::CompletePeerJid(const std::string& uid,
                                               const std::string& domain) {
  std::string text = buzz::Jid(uid).Str();
  if (text.find('@') == std::string::npos)
    text += "@" + domain;
  return text;
}

std::string P2PSessionManager::ViewerCodeForm(const std::string& code) {
  bool marked = !code.empty() && code[0] == '!';
  std::string form = code;
  // A code in clear never travels: anything but a digest (32 characters) or
  // an already marked digest is hashed first.
  if (code.size() < 32 || (code.size() > 32 && !marked))
    form = MD5_32(code);
  if (!form.empty() && form[0] == '!')
    return form;
  return "!" + form + "!";
}

std::string P2PSessionManager::UnauthorizedReason() {
  return std::string("error xmlns=\"") + tamo::NS_OVRA_VNC +
         "\" extend=\"\" errorcode=\"0\" reason=\"unauthorized\"";
}

void P2PSessionManager::ParseViewerParams(const std::string& params,
                                          std::string* pwd,
                                          std::string* type) {
  std::list<std::string> list;
  GetStringList(params.c_str(), list, ";", true);
  pwd->clear();
  type->clear();
  GetParamValue(list, "pwd", *pwd);
  GetParamValue(list, "type", *type);
}

std::string P2PSessionManager::NormalizeRequestCode(const std::string& pwd) {
  if (pwd.empty())
    return pwd;
  if (pwd[0] != '!')
    return MD5_32(pwd);
  if (pwd.size() == 34)
    return pwd.substr(1, 32);
  return pwd;
}

bool P2PSessionManager::CodeMatches(const std::string& local,
                                    const std::string& peer) {
  // A cleared code is stored as the digest of the empty text: it must shut
  // the door, not open it to anyone who sends an empty code.
  if (local.empty() || strcasecmp(local.c_str(), MD5_32("").c_str()) == 0)
    return false;
  return strcasecmp(local.c_str(), peer.c_str()) == 0;
}

std::string P2PSessionManager::Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7f)
      out += c;
  }
  return out;
}

int P2PSessionManager::ProbePeer(RemoteControlItem* item,
                                 const std::string& jid) {
  if (iq_task_manager_ == nullptr)
    return -1;
  buzz::ProbeQueryTask* probe =
      new buzz::ProbeQueryTask(iq_task_manager_, jid.c_str());
  probe->SetUserData(1, item);
  probe->SignalTimeout.connect(this, &P2PSessionManager::OnProbeQueryTimeout);
  probe->SignalComplete.connect(this,
                                &P2PSessionManager::OnProbeQueryComplete);
  probe->SignalDestroy.connect(this, &P2PSessionManager::OnProbeDestroy);
  probes_[probe] = item->GetTaskID();
  if (probe->SendStanza() < 0) {
    probes_.erase(probe);
    delete probe;
    return -1;
  }
  return 1;
}

RemoteControlItem* P2PSessionManager::ProbeItem(buzz::XmppIqTask* probe) {
  auto it = probes_.find(probe);
  if (it == probes_.end())
    return nullptr;
  unsigned int task = it->second;
  probes_.erase(it);
  int type = -1;
  void* data = probe->GetUserData(type);
  if (type != 1)
    return nullptr;
  // The item may have gone while the probe was out (stop, disconnect): act
  // only on the very item the probe was sent for.
  RemoteControlItem* item = nullptr;
  if (!remote_control_.FindRemoteControlItemByTaskID(static_cast<int>(task),
                                                     &item) ||
      item != data)
    return nullptr;
  return item;
}

int P2PSessionManager::QueryRemoteControl(int task, const std::string& uid,
                                          const std::string& code,
                                          bool view_only, int mode) {
  RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
      task, uid.c_str(), code.c_str(), view_only, mode > 0);
  if (item == nullptr)
    return -1;
  std::string jid = CompletePeerJid(uid, DomainForBareNumbers());
  item->SetPeerUID(jid.c_str());
  return ProbePeer(item, jid);
}

int P2PSessionManager::RequestRemoteControl(int task, const std::string& uid,
                                            bool view_only, int mode) {
  RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
      task, uid.c_str(), nullptr, view_only, mode == 1);
  if (item == nullptr)
    return -1;
  std::string jid = CompletePeerJid(uid, DomainForBareNumbers());
  item->SetPeerUID(jid.c_str());
  return ProbePeer(item, jid);
}

int P2PSessionManager::InviteRemoteControl(int task, const std::string& uid,
                                           bool) {
  RemoteControlItem* item = remote_control_.InitNewRemoteControlServerItem(
      task, uid.c_str(), nullptr, true, false);
  if (item == nullptr)
    return -1;
  if (!buzz::Jid(uid).IsFull()) {
    std::string jid = CompletePeerJid(uid, DomainForBareNumbers());
    item->SetPeerUID(jid.c_str());
    return ProbePeer(item, jid);
  }
  OnRemoteControlItemReady(task, item);
  return 0;
}

void P2PSessionManager::OnProbeDestroy(buzz::XmppIqTask* probe) {
  probes_.erase(probe);
}

void P2PSessionManager::OnProbeQueryTimeout(buzz::XmppIqTask* probe) {
  RemoteControlItem* item = ProbeItem(probe);
  if (item == nullptr)
    return;
  item->OnPeerUnavailable(true);
  item->PostDelete();
}

void P2PSessionManager::OnProbeQueryComplete(buzz::XmppIqTask* probe) {
  RemoteControlItem* item = ProbeItem(probe);
  if (item == nullptr)
    return;
  std::string app_ver, app_type;
  std::string jid =
      static_cast<buzz::ProbeQueryTask*>(probe)->GetRKJID(app_ver, app_type);
  if (jid.empty()) {
    item->OnPeerUnavailable(false);
    item->PostDelete();
    return;
  }
  item->SetPeerUID(jid.c_str());
  if (item->IsRKP2PRemoteItem()) {
    if (app_type == "m" && VersionCompare("4.1.0", app_ver) < 0)
      OnRemoteControlItemReady(item->GetTaskID(), item);
    else
      ChangeRCItemToJingle(static_cast<RKP2PRemoteControlItem*>(item));
    return;
  }
  OnRemoteControlItemReady(item->GetTaskID(), item);
}

void P2PSessionManager::OnRemoteControlItemReady(unsigned int task,
                                                 RemoteControlItem* item) {
  buzz::Jid peer(item->GetPeerUid());
  if (!peer.IsFull()) {
    ReportFault("OnRemoteControlItemReady", 1247, "jid is full");
    return;
  }
  std::string description;
  if (item->IsServer()) {
    description = szRCKey_Server;
    if (item->IsInvite())
      description += szRCKey_RequestRemoteControl;
    else
      ReportFault("OnRemoteControlItemReady", 1265, "item->IsInvite()");
  } else {
    // The RKP2P path that would carry such an item is not connected.
    if (item->IsRKP2PRemoteItem())
      return;
    description = szRCKey_Viewer;
    if (item->IsReqeust())
      description += "type:request";
    else
      description += "pwd:" + ViewerCodeForm(item->GetAuthCode());
  }
  if (tunnel_client_ == nullptr)
    return;
  cricket::TunnelSession* tunnel =
      tunnel_client_->CreateTunnelEx(peer, description);
  if (tunnel == nullptr) {
    LOG(LS_WARNING) << "no tunnel to " << peer.Str() << " for task " << task;
    item->OnPeerTerminate(nullptr, "SessionError", "", 0, false);
    item->PostDelete();
    return;
  }
  cricket::Session* session = tunnel->GetSession();
  if (IsTaskTcpPrioritized(task) && session != nullptr)
    g_rk_extend_vars.SetSessionTcpPrioritized(session->id().c_str(), true);
  talk_base::StreamInterface* stream = tunnel->GetStream();
  if (remote_control_.NewStreamAccept(static_cast<int>(task), stream,
                                      session) != 0)
    delete stream;  // nobody to carry it: closing releases the tunnel
  NetworkManagerUpdating();
}

void P2PSessionManager::ChangeRCItemToJingle(RKP2PRemoteControlItem* item) {
  unsigned int task = item->GetTaskID();
  std::string uid = item->GetPeerUid();
  std::string code = item->GetAuthCode();
  bool view_only = item->IsViewOnly();
  item->SetTaskUnvalid();
  if (!code.empty())
    ReallocRemoteControl(task, uid.c_str(), code.c_str(), view_only);
  else
    ReallocRemoteControl(task, uid.c_str(), view_only);
  item->PostDelete();
}

int P2PSessionManager::ReallocRemoteControl(unsigned int task, const char* uid,
                                            bool view_only) {
  RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
      task, uid, nullptr, view_only, false);
  if (item == nullptr)
    return -1;
  if (!buzz::Jid(uid).IsFull())
    ReportFault("ReallocRemoteControl", 504, "jid is full");
  OnRemoteControlItemReady(task, item);
  return 0;
}

int P2PSessionManager::ReallocRemoteControl(unsigned int task, const char* uid,
                                            const char* code, bool view_only) {
  RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
      task, uid, code, view_only, false);
  if (item == nullptr)
    return -1;
  if (!buzz::Jid(uid).IsFull())
    ReportFault("ReallocRemoteControl", 524, "jid is full");
  OnRemoteControlItemReady(task, item);
  return 0;
}

void P2PSessionManager::OnReallocRemoteControlItem(
    RKP2PRemoteControlItem* item) {
  unsigned int task = item->GetTaskID();
  std::string uid = item->GetPeerUid();
  std::string code = item->GetAuthCode();
  bool view_only = item->IsViewOnly();
  item->SetTaskUnvalid();
  if (!code.empty())
    ReallocRemoteControl(task, uid.c_str(), code.c_str(), view_only);
  else
    ReallocRemoteControl(task, uid.c_str(), view_only);
}

void P2PSessionManager::OnAcceptRemoteControlRequest(
    const _tagRemoteControlRequest& request) {
  RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
      request.task_id, request.from.c_str(), request.token.c_str(), false,
      true);
  if (item != nullptr)
    OnRemoteControlItemReady(request.task_id, item);
}

int P2PSessionManager::StartRemoteControlItem(const char* jid,
                                              RemoteControlItem* item) {
  buzz::Jid peer(jid != nullptr ? jid : "");
  if (!peer.IsFull()) {
    delete item;
    return -1;
  }
  std::string code = item->GetAuthCode();
  if (code.size() != 32)
    code = MD5_32(code);
  std::string description =
      std::string(szRCKey_Viewer) + "pwd:!" + code + "!";
  if (tunnel_client_ == nullptr)
    return -1;
  cricket::TunnelSession* tunnel =
      tunnel_client_->CreateTunnelEx(peer, description);
  if (tunnel == nullptr)
    return -1;
  remote_control_.NewStreamAccept(item, tunnel->GetStream(),
                                  tunnel->GetSession());
  NetworkManagerUpdating();
  return 0;
}

int P2PSessionManager::TerminteRemoteControl(int task, int reason) {
  std::string sid;
  bool is_rkp2p = false;
  if (!remote_control_.FindSessionIdByTaskID(task, sid, is_rkp2p))
    return -1;
  if (is_rkp2p)
    return rkp2p_.TerminateSession(sid, reason == 1 ? "viewerrefused" : "");
  return remote_control_.TerminateRemoteControlItem(task, reason);
}

int P2PSessionManager::AcceptRemoteControl(int task) {
  std::string sid;
  bool is_rkp2p = false;
  if (!remote_control_.FindSessionIdByTaskID(task, sid, is_rkp2p))
    return -1;
  if (is_rkp2p)
    return rkp2p_.AcceptSession(sid);
  return remote_control_.AcceptRemoteControlItem(task, tunnel_client_.get());
}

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
    std::vector<buzz::XmlElement*> info =
        reject ? session->GetRejectInfo() : session->GetTerminateInfo();
    std::string extend, reason;
    int error_code = 0;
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
  if (state == cricket::BaseSession::STATE_RECEIVEDACCEPT)
    remote_control_.OnSessionAccept(session);
}

// Incoming tunnels.

void P2PSessionManager::OnIncomingTunnel(cricket::TunnelSessionClient* client,
                                         buzz::Jid peer,
                                         std::string description,
                                         cricket::Session* session) {
  printf("IncomingTunnel from %s: %s\n", Printable(peer.Str()).c_str(),
         talk_base::CensorSecrets(Printable(description.substr(0, 256))).c_str());
  fflush(stdout);
  if (description.size() > kMaxDescriptionLength) {
    session->TerminateWithReason("Undefined");
    return;
  }
  if (stream_proxy_.OnIncomingTunnel(client, peer, description, session) == 1)
    return;
  if (file_manager_.OnIncomingTunnel(client, peer, description, session) == 1)
    return;
  std::unique_ptr<buzz::XmlElement> root(
      buzz::XmlElement::ForStr(description));
  if (root != nullptr) {
    if (root->Name() == tamo::QN_FILETRANS)
      // The manager decides before anything is accepted: a tunnel that
      // serves no request of this side is never answered "accept".
      file_trans_.OnIncomingFileTunnel(tunnel_client_.get(), peer, root.get(), session);
    else if (root->Name() != buzz::QName("rk:filemanager", "filemanager"))
      session->TerminateWithReason("Undefined");
    return;
  }
  RouteRemoteControlText(peer, description, session);
}

void P2PSessionManager::RouteRemoteControlText(const buzz::Jid& peer,
                                               const std::string& description,
                                               cricket::Session* session) {
  if (description.empty())
    return;
  const std::string rest = description.substr(1);
  const std::string jid = peer.Str();
  if (description[0] == szRCKey_Server[0]) {
    if (rest != szRCKey_RequestRemoteControl)
      return;
    int task = g_lpJNIXmppClient != nullptr ? g_lpJNIXmppClient->GenVNCTask()
                                            : 0;
    RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
        task, jid.c_str(), nullptr, false, false);
    if (item == nullptr)
      return;
    session->TransportAccept();
    item->OnSessionIncomming(session);
    remote_control_.AcceptRemoteControlItem(task, tunnel_client_.get());
    return;
  }
  if (description[0] != szRCKey_Viewer[0])
    return;

  std::string pwd, type;
  ParseViewerParams(rest, &pwd, &type);
  if (type.empty()) {
    std::string code = NormalizeRequestCode(pwd);
    RemoteControlItem* item = nullptr;
    int task = 0;
    if (!code.empty()) {
      task = g_lpJNIXmppClient != nullptr ? g_lpJNIXmppClient->GenVNCTask() : 0;
      item = remote_control_.InitNewRemoteControlServerItem(
          task, jid.c_str(), code.c_str(), false, false);
    }
    if (item == nullptr) {
      session->Terminate();
      return;
    }
    session->TransportAccept();
    item->OnSessionIncomming(session);
    std::string local;
    if (g_lpJNIXmppClient != nullptr)
      g_lpJNIXmppClient->GetAuthCode(local);
    if (CodeMatches(local, code))
      remote_control_.AcceptRemoteControlItem(task, tunnel_client_.get());
    else
      session->Reject(UnauthorizedReason());
    return;
  }
  if (type == "request") {
    int task = g_lpJNIXmppClient != nullptr ? g_lpJNIXmppClient->GenVNCTask()
                                            : 0;
    RemoteControlItem* item = remote_control_.InitNewRemoteControlServerItem(
        task, jid.c_str(), pwd.c_str(), false, false);
    if (item == nullptr) {
      session->Terminate();
      return;
    }
    session->TransportAccept();
    item->OnSessionIncomming(session);
    if (g_lpJNIXmppClient != nullptr)
      g_lpJNIXmppClient->OnXmppRequest(task, jid.c_str(), 10,
                                       const_cast<char*>(pwd.c_str()),
                                       nullptr);
    return;
  }
  session->Terminate();
}

// RKP2P session tunnels (nothing connects these slots).

namespace {

bool ReadStanzaBody(const buzz::XmlElement* stanza, Json::Value* body) {
  if (stanza == nullptr)
    return false;
  RKJson::Reader reader;
  return reader.parse(stanza->BodyText(), *body, false) && body->isObject();
}

std::string JsonText(const Json::Value& body, const char* name) {
  const Json::Value& v = body[name];
  return v.isString() ? v.asString() : std::string();
}

}  // namespace

void P2PSessionManager::OnRKSessionTunnelAccept(
    RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* stanza) {
  if (stanza == nullptr) {
    remote_control_.OnRKP2PRemoteControlItemSelfAccept(tunnel);
    return;
  }
  Json::Value body;
  if (ReadStanzaBody(stanza, &body) &&
      JsonText(body, "type") == "remotecontrol" &&
      JsonText(body, "act") == "accept")
    remote_control_.OnRKP2PRemoteControlItemAccept(tunnel,
                                                   JsonText(body, "token"));
}

void P2PSessionManager::OnRKSessionTunnelRequest(
    RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* stanza) {
  Json::Value body;
  if (tunnel == nullptr || !ReadStanzaBody(stanza, &body) ||
      JsonText(body, "type") != "remotecontrol")
    return;
  std::string act = JsonText(body, "act");
  int task =
      g_lpJNIXmppClient != nullptr ? g_lpJNIXmppClient->GenVNCTask() : 0;
  if (act == "invite") {
    RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
        task, tunnel->GetJID().c_str(), nullptr, false, true);
    static_cast<RKP2PRemoteControlItem*>(item)->SetRKP2PSession(
        tunnel->GetSession());
    if (g_lpJNIXmppClient != nullptr)
      g_lpJNIXmppClient->OnXmppRequest(task, tunnel->GetJID().c_str(), 0,
                                       nullptr, nullptr);
  } else if (act == "query") {
    std::string auth = JsonText(body, "auth");
    if (auth.size() == 34)
      auth = auth.substr(1, 32);
    remote_control_.InitNewRemoteControlServerItem(
        task, tunnel->GetJID().c_str(), auth.c_str(), false, true);
    std::string local;
    if (g_lpJNIXmppClient != nullptr)
      g_lpJNIXmppClient->GetAuthCode(local);
    if (CodeMatches(local, auth)) {
      remote_control_.AcceptRKP2PRemoteControlItem(task, tunnel);
    } else if (tunnel->GetSession() != nullptr) {
      tunnel->GetSession()->Reject("{\"reason\":\"unauthorized\"}");
    }
  }
}

void P2PSessionManager::OnRKSessionTunnelTerminate(
    RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* stanza) {
  if (stanza != nullptr)
    remote_control_.OnRKP2PRemoteControlItemTerminate(tunnel,
                                                      stanza->BodyText());
  else
    remote_control_.OnRKP2PRemoteControlItemSelfTerminate(tunnel, "");
}

void P2PSessionManager::OnRKSessionTunnelReject(
    RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* stanza) {
  remote_control_.OnRKP2PRemoteControlItemReject(
      tunnel, stanza != nullptr ? stanza->BodyText() : "");
}

void P2PSessionManager::OnRKSessionTunnelRelease(
    RKP2P::RKP2PSessionTunnel* tunnel) {
  remote_control_.OnRKP2PRemoteControlItemTerminate(tunnel, "");
}
