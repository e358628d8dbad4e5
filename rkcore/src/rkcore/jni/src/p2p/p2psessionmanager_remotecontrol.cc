// The hub's remote-control flow: the probe of the far client, the tunnel a
// viewer opens with its request, the controlled side's answer to incoming
// requests, accept, terminate, and the move of an RKP2P item to a tunnel.

#include <stdio.h>

#include <memory>
#include <string>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/rkp2premotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "rkcore/src/rkcore/jni/src/probequerytask.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/session/tunnel/tunnelsessionclient.h"

namespace {

// Used only in fault reports, as the path ReportFault prints before the line number its caller
// passes.
const char kSrcPath[] = "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager";
const char szRCKey_Server[] = "s";
const char szRCKey_Viewer[] = "v";
const char szRCKey_RequestRemoteControl[] = "RequestRemoteControl";

void ReportFault(const char* function, int line, const char* expression) {
  LOG(LS_ERROR) << "ASSERT FAILED: " << kSrcPath << "(" << line << "): "
                << expression << " @ " << function;
}

}  // namespace

// Returns 1 once the probe is sent and -1 without an IQ task manager or when sending fails. The
// probe carries the item as user data of type 1, and probes_ records the item's task id before the
// send, so an answer arriving later can be matched to its item.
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
  // On a failed send, the map entry and the probe are removed here, so neither timeout nor
  // completion can ever report on it.
  if (probe->SendStanza() < 0) {
    probes_.erase(probe);
    delete probe;
    return -1;
  }
  return 1;
}

// Erasing the entry makes each probe act at most once, whether it times out or completes. The item
// counts only if the user data still has the type 1 that ProbePeer set, and if the registry still
// maps the recorded task id to that same pointer.
RemoteControlItem* P2PSessionManager::ProbeItem(buzz::XmppIqTask* probe) {
  auto it = probes_.find(probe);
  if (it == probes_.end())
    return nullptr;
  RemoteTaskId task = it->second;
  probes_.erase(it);
  int type = -1;
  void* data = probe->GetUserData(type);
  if (type != 1)
    return nullptr;
  // The item may have gone while the probe was out (stop, disconnect): act
  // only on the very item the probe was sent for.
  RemoteControlItem* item = nullptr;
  if (!remote_control_.FindRemoteControlItemByTaskID(task, &item) ||
      item != data)
    return nullptr;
  return item;
}

// Any positive mode sets the item's last flag here, while RequestRemoteControl sets it only for
// mode 1. For example, mode 2 sets it here but not there.
int P2PSessionManager::QueryRemoteControl(RemoteTaskId task,
                                          const std::string& uid,
                                          const std::string& code,
                                          bool view_only, int mode) {
  ASSERT(OnLoginThread());
  RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
      task, uid.c_str(), code.c_str(), view_only, mode > 0);
  if (item == nullptr)
    return -1;
  // A bare number such as "12345" becomes "12345@" plus the sign-in's domain. That JID is only
  // what is probed; OnProbeQueryComplete replaces it with the full JID the probe returns.
  std::string jid = CompletePeerJid(uid, DomainForBareNumbers());
  item->SetPeerUID(jid.c_str());
  return ProbePeer(item, jid);
}

int P2PSessionManager::RequestRemoteControl(RemoteTaskId task,
                                            const std::string& uid,
                                            bool view_only, int mode) {
  ASSERT(OnLoginThread());
  RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
      task, uid.c_str(), nullptr, view_only, mode == 1);
  if (item == nullptr)
    return -1;
  std::string jid = CompletePeerJid(uid, DomainForBareNumbers());
  item->SetPeerUID(jid.c_str());
  return ProbePeer(item, jid);
}

// The view_only argument is ignored, and every invite item is created view-only. A full JID opens
// the tunnel at once and returns 0; anything else is probed first, giving 1 or -1.
int P2PSessionManager::InviteRemoteControl(RemoteTaskId task,
                                           const std::string& uid, bool) {
  ASSERT(OnLoginThread());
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

// Removing destroyed probes keeps probes_ from holding dangling keys, so a hit in ProbeItem means
// the probe still exists.
void P2PSessionManager::OnProbeDestroy(buzz::XmppIqTask* probe) {
  probes_.erase(probe);
}

void P2PSessionManager::OnProbeQueryTimeout(buzz::XmppIqTask* probe) {
  RemoteControlItem* item = ProbeItem(probe);
  if (item == nullptr)
    return;
  // true marks a timeout. A completed probe with no JID passes false instead.
  item->OnPeerUnavailable(true);
  // PostDelete lets the item go later, not inside the probe's signal.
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
  // An RKP2P item stays on its path only for app type "m" with a version that VersionCompare ranks
  // above "4.1.0". Every other peer gets a tunnel item for the same task instead.
  if (item->IsRKP2PRemoteItem()) {
    if (app_type == "m" && VersionCompare("4.1.0", app_ver) < 0)
      OnRemoteControlItemReady(item->GetTaskID(), item);
    else
      ChangeRCItemToJingle(static_cast<RKP2PRemoteControlItem*>(item));
    return;
  }
  OnRemoteControlItemReady(item->GetTaskID(), item);
}

// The texts sent are "sRequestRemoteControl" for an invite, and "vtype:request" or "vpwd:" plus
// the coded code for a viewer. RouteRemoteControlText on the far side reads them back by their
// first character.
void P2PSessionManager::OnRemoteControlItemReady(RemoteTaskId task,
                                                 RemoteControlItem* item) {
  buzz::Jid peer(item->GetPeerUid());
  // With a non-full JID, the item is left as it is and no tunnel opens.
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
  // A failed tunnel ends the item as if the peer had sent "SessionError", then deletes it later.
  if (tunnel == nullptr) {
    LOG(LS_WARNING) << "no tunnel to " << peer.Str() << " for task " << task;
    item->OnPeerTerminate(nullptr, "SessionError", "", 0, false);
    item->PostDelete();
    return;
  }
  SetTunnelNoDelay(tunnel);
  cricket::Session* session = tunnel->GetSession();
  // The TCP preference is set per session id, only for tasks SetSessionExtendConfig marked.
  if (IsTaskTcpPrioritized(task) && session != nullptr)
    g_rk_extend_vars.SetSessionTcpPrioritized(session->id().c_str(), true);
  talk_base::StreamInterface* stream = tunnel->GetStream();
  if (remote_control_.NewStreamAccept(task, stream, session) != 0)
    delete stream;  // nobody to carry it: closing releases the tunnel
  NetworkManagerUpdating();
}

// The realloc first marks the old item invalid and builds a new item under the same task id. Only
// then is the old item deleted.
void P2PSessionManager::ChangeRCItemToJingle(RKP2PRemoteControlItem* item) {
  OnReallocRemoteControlItem(item);
  item->PostDelete();
}

int P2PSessionManager::ReallocRemoteControl(RemoteTaskId task, const char* uid,
                                            bool view_only) {
  return ReallocItem(task, uid, nullptr, view_only, 504);
}

int P2PSessionManager::ReallocRemoteControl(RemoteTaskId task, const char* uid,
                                            const char* code, bool view_only) {
  return ReallocItem(task, uid, code, view_only, 524);
}

// Returns 0 once the registry has made the item, whatever the tunnel step then does. A null code
// builds a request item; a code builds a coded one.
int P2PSessionManager::ReallocItem(RemoteTaskId task, const char* uid,
                                   const char* code, bool view_only,
                                   int fault_line) {
  RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
      task, uid, code, view_only, false);
  if (item == nullptr)
    return -1;
  if (!buzz::Jid(uid).IsFull())
    ReportFault("ReallocRemoteControl", fault_line, "jid is full");
  OnRemoteControlItemReady(task, item);
  return 0;
}

void P2PSessionManager::OnReallocRemoteControlItem(
    RKP2PRemoteControlItem* item) {
  // These values are copied before SetTaskUnvalid because the item is deleted afterwards. An empty
  // code takes the request form, as a null code.
  RemoteTaskId task = item->GetTaskID();
  std::string uid = item->GetPeerUid();
  std::string code = item->GetAuthCode();
  bool view_only = item->IsViewOnly();
  item->SetTaskUnvalid();
  ReallocItem(task, uid.c_str(), code.empty() ? nullptr : code.c_str(),
              view_only, code.empty() ? 504 : 524);
}

// Accepting an incoming request opens a tunnel back to the requester, with the request's token as
// the code and the item's last flag set.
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
  // A null or bare JID frees the item here and returns -1.
  buzz::Jid peer(jid != nullptr ? jid : "");
  if (!peer.IsFull()) {
    delete item;
    return -1;
  }
  std::string code = item->GetAuthCode();
  // A code that is not 32 characters long is hashed to 32 first. For example, "123456" becomes its
  // 32-character MD5 and is sent as "vpwd:!<hash>!".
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
  SetTunnelNoDelay(tunnel);
  remote_control_.NewStreamAccept(item, tunnel->GetStream(),
                                  tunnel->GetSession());
  NetworkManagerUpdating();
  return 0;
}

// Returns -1 for an unknown task. For RKP2P sessions, reason 1 is sent as "viewerrefused" and any
// other reason as an empty text.
int P2PSessionManager::TerminteRemoteControl(RemoteTaskId task, int reason) {
  ASSERT(OnLoginThread());
  std::string sid;
  bool is_rkp2p = false;
  if (!remote_control_.FindSessionIdByTaskID(task, sid, is_rkp2p))
    return -1;
  if (is_rkp2p)
    return rkp2p_.TerminateSession(sid, reason == 1 ? "viewerrefused" : "");
  return remote_control_.TerminateRemoteControlItem(task, reason);
}

int P2PSessionManager::AcceptRemoteControl(RemoteTaskId task) {
  ASSERT(OnLoginThread());
  std::string sid;
  bool is_rkp2p = false;
  if (!remote_control_.FindSessionIdByTaskID(task, sid, is_rkp2p))
    return -1;
  if (is_rkp2p)
    return rkp2p_.AcceptSession(sid);
  return remote_control_.AcceptRemoteControlItem(task, tunnel_client_.get());
}

// Admission is counted per JID string through the registry. The post-increment logs the 1st
// refusal and then every hundredth one (counts 0, 100, 200 before the increment).
bool P2PSessionManager::AdmitPeerSession(const std::string& jid,
                                         cricket::Session* session) {
  if (remote_control_.CountSessionsOfPeer(jid) < kMaxSessionsPerPeer)
    return true;
  // One line per hundred, so that a flood does not become a log flood.
  if (declined_tunnels_++ % 100 == 0)
    LOG(LS_WARNING) << "declining a tunnel from " << Printable(jid) << ": "
                    << kMaxSessionsPerPeer << " sessions with that account ("
                    << declined_tunnels_ << " declined)";
  // Without a tunnel client, the session is rejected directly, so a declined tunnel is never left
  // unanswered.
  if (tunnel_client_ != nullptr)
    tunnel_client_->DeclineTunnel(session);
  else
    session->Reject("decline");
  return false;
}

bool P2PSessionManager::CheckPeerCode(const std::string& peer,
                                      const std::string& code) {
  // The peer's code is compared with the client object's current local code, so a wrong guess
  // counts against that peer in the shared throttle.
  return code_throttle_.Check(peer, LocalAuthCode(), code);
}

void P2PSessionManager::RouteRemoteControlText(const buzz::Jid& peer,
                                               const std::string& description,
                                               cricket::Session* session) {
  if (description.empty())
    return;
  // The first character picks the side and the rest holds its parameters. For example,
  // "vtype:request" gives the rest "type:request".
  const std::string rest = description.substr(1);
  const std::string jid = peer.Str();
  if (description[0] == szRCKey_Server[0]) {
    // Any other text after "s" is returned from without an answer here.
    if (rest != szRCKey_RequestRemoteControl)
      return;
    if (!AdmitPeerSession(jid, session))
      return;
    RemoteTaskId task = NewViewerTask();
    RemoteControlItem* item = remote_control_.InitNewRemoteControlItem(
        task, jid.c_str(), nullptr, false, false);
    if (item == nullptr)
      return;
    // An invitation is accepted at once, with no code and no question to the user. Its item is
    // made with InitNewRemoteControlItem, not the server form the "v" texts use.
    session->TransportAccept();
    item->OnSessionIncomming(session);
    remote_control_.AcceptRemoteControlItem(task, tunnel_client_.get());
    return;
  }
  if (description[0] != szRCKey_Viewer[0])
    return;

  std::string pwd, type;
  ParseViewerParams(rest, &pwd, &type);
  // A "v" text without a type is a code request. A pwd that normalizes to empty leaves item null,
  // and the session is terminated.
  if (type.empty()) {
    std::string code = NormalizeRequestCode(pwd);
    RemoteControlItem* item = nullptr;
    RemoteTaskId task = 0;
    if (!code.empty()) {
      // A peer sitting out its wait gets the wrong code's answer at once,
      // with nothing opened for it.
      if (code_throttle_.Refuses(jid)) {
        session->Reject(UnauthorizedReason());
        return;
      }
      if (!AdmitPeerSession(jid, session))
        return;
      task = NewViewerTask();
      item = remote_control_.InitNewRemoteControlServerItem(
          task, jid.c_str(), code.c_str(), false, false);
    }
    if (item == nullptr) {
      session->Terminate();
      return;
    }
    // The code is checked only after the item holds the session. A mismatch rejects that session
    // with the same unauthorized reason a throttled peer gets earlier.
    session->TransportAccept();
    item->OnSessionIncomming(session);
    if (CheckPeerCode(jid, code))
      remote_control_.AcceptRemoteControlItem(task, tunnel_client_.get());
    else
      session->Reject(UnauthorizedReason());
    return;
  }
  // A request text opens the item, then the client object is asked about it with the peer's pwd.
  // Without a client object, nobody is asked.
  if (type == "request") {
    if (!AdmitPeerSession(jid, session))
      return;
    RemoteTaskId task = NewViewerTask();
    RemoteControlItem* item = remote_control_.InitNewRemoteControlServerItem(
        task, jid.c_str(), pwd.c_str(), false, false);
    if (item == nullptr) {
      session->Terminate();
      return;
    }
    session->TransportAccept();
    item->OnSessionIncomming(session);
    if (services_ != nullptr)
      services_->OnXmppRequest(task, jid.c_str(), 10,
                               const_cast<char*>(pwd.c_str()), nullptr);
    return;
  }
  // Any other type, for example "vtype:other", is terminated.
  session->Terminate();
}

