/*
 * Holds the global pointer to the live pump and owns the lifetime of the peer session hub. InitP2P
 * creates and starts the hub once, UninitP2P stops and frees it, and the destructor calls
 * UninitP2P. Every peer call forwards to the hub and answers -1 when there is none, so work posted
 * before sign-in completes or after sign-out just fails with -1; otherwise the answer is the hub's
 * own.
 */
#include "rkcore/src/rkcore/jni/imp/tamoxmpppump.h"

#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"
#include "talk/base/common.h"

// Each constructor overwrites this pointer. A pump clears it only if it still points at that pump,
// so deleting an older pump leaves a newer one in place.
TamoXmppPump* g_tamoXmppPump = nullptr;

TamoXmppPump::TamoXmppPump(XmppPumpNotify* notify, ClientServices* services)
    : XmppPump(notify), services_(services) {
  g_tamoXmppPump = this;
}

TamoXmppPump::~TamoXmppPump() {
  // UninitP2P asserts that it runs on the pump thread, so the pump must also be deleted on that
  // thread.
  UninitP2P();
  if (g_tamoXmppPump == this)
    g_tamoXmppPump = nullptr;
}

void TamoXmppPump::InitP2P() {
  ASSERT(OnPumpThread());
  // A second call while a hub exists does nothing, so the running sessions are not restarted.
  if (hub_ != nullptr)
    return;
  hub_.reset(new P2PSessionManager(this, services_));
  hub_->StartSessionManager();
}

void TamoXmppPump::UninitP2P() {
  ASSERT(OnPumpThread());
  if (hub_ == nullptr)
    return;
  // The hub is stopped before it is freed, so it ends its sessions while the object still exists.
  hub_->StopSessionManager();
  hub_.reset();
}

void TamoXmppPump::SignInLost() {
  ASSERT(OnPumpThread());
  if (hub_ != nullptr)
    hub_->OnSignInLost();
}

// Unlike the calls above, this does not check the thread. Events that arrive with no hub are
// dropped.
void TamoXmppPump::OnStreamEvent(talk_base::StreamInterface* stream,
                                 int events, int error) {
  if (hub_ != nullptr)
    hub_->OnStreamEvent(stream, events, error);
}

// Example: SetFile with no hub returns -1 and the hub is never touched; with a hub it returns
// whatever the hub's SetFile answers.
#define RK_FORWARD(call) return hub_ != nullptr ? hub_->call : -1

int TamoXmppPump::SetFile(int task, const std::string& jid, const std::string& local,
                          const std::string& remote, unsigned long size) {
  RK_FORWARD(SetFile(task, jid, local, remote, size));
}
int TamoXmppPump::GetFile(int task, const std::string& jid, const std::string& local,
                          const std::string& remote, unsigned long size) {
  // Passes an empty string as the hub's sixth argument.
  RK_FORWARD(GetFile(task, jid, local, remote, size, ""));
}
int TamoXmppPump::SendLocalFile(int task, const std::string& jid,
                                const std::string& path) {
  // Forwards to the hub's SendFileReqeust.
  RK_FORWARD(SendFileReqeust(task, jid, path));
}
int TamoXmppPump::DownloadFile(unsigned int task, const std::string& jid,
                               const std::string& local, const std::string& remote) {
  RK_FORWARD(DownloadFile(task, jid, local, remote));
}
int TamoXmppPump::UploadFile(unsigned int task, const std::string& jid,
                             const std::string& local, const std::string& remote) {
  RK_FORWARD(UploadFile(task, jid, local, remote));
}
int TamoXmppPump::AcceptFileRequest(unsigned int task,
                                    const std::string& path) {
  RK_FORWARD(AcceptFileReqeust(task, path));
}
int TamoXmppPump::RefuseFileRequest(unsigned int task) {
  RK_FORWARD(RefuseFileRequest(task));
}
int TamoXmppPump::CancelFileRequest(unsigned int task) {
  RK_FORWARD(CancelFileRequest(task));
}
int TamoXmppPump::TerminateFileTrans(unsigned int task, int reason) {
  RK_FORWARD(TerminateFileTrans(task, reason));
}
int TamoXmppPump::QueryRemoteControl(int task, const std::string& peer,
                                     const std::string& code, bool view_only,
                                     int mode) {
  RK_FORWARD(QueryRemoteControl(task, peer, code, view_only, mode));
}
int TamoXmppPump::RequestRemoteControl(int task, const std::string& peer,
                                       bool view_only, int mode) {
  RK_FORWARD(RequestRemoteControl(task, peer, view_only, mode));
}
int TamoXmppPump::InviteRemoteControl(int task, const std::string& peer,
                                      bool view_only) {
  RK_FORWARD(InviteRemoteControl(task, peer, view_only));
}
int TamoXmppPump::DisconnectRemoteControl(int task) {
  RK_FORWARD(DisconnectRemoteControl(task));
}
int TamoXmppPump::TermianteRemoteControl(int task, int reason) {
  RK_FORWARD(TerminteRemoteControl(task, reason));
}
int TamoXmppPump::AcceptRemoteControl(int task) {
  RK_FORWARD(AcceptRemoteControl(task));
}
int TamoXmppPump::RemoteControlOpt(unsigned int task, int option, void* data,
                                   void* buffer) {
  RK_FORWARD(RemoteControlOpt(task, option, data, buffer));
}
int TamoXmppPump::QueryRemoteFtp(unsigned int task, const std::string& uid,
                                 const std::string& pwd) {
  RK_FORWARD(QueryRemoteFtp(task, uid, pwd));
}
int TamoXmppPump::CloseRemoteFtp(unsigned int task) {
  RK_FORWARD(CloseRemoteFtp(task));
}
int TamoXmppPump::QueryStreamProxy(unsigned int task, const std::string& uid,
                                   const std::string& key,
                                   const std::string& info) {
  // Forwards to the hub's QueryStreamProxyClient. CloseStreamProxy below forwards to
  // CloseStreamProxyClient.
  RK_FORWARD(QueryStreamProxyClient(task, uid, key, info));
}
int TamoXmppPump::CloseStreamProxy(unsigned int task) {
  RK_FORWARD(CloseStreamProxyClient(task));
}
int TamoXmppPump::SessionPipeOperate(unsigned int task, const std::string& op,
                                     const std::string& p0,
                                     const std::string& p1) {
  RK_FORWARD(SessionPipeOperate(task, op, p0, p1));
}

#undef RK_FORWARD

// Returns nothing, so with no hub the setting is silently dropped and the caller gets no -1.
void TamoXmppPump::SetSessionExtendConfig(unsigned int task, int option,
                                          int value) {
  if (hub_ != nullptr)
    hub_->SetSessionExtendConfig(task, option, value);
}
