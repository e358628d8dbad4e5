#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"

#include "rkcore/src/rkcore/jni/imp/tamoxmpppump.h"
#include "rkcore/src/rkcore/jni/src/xmppiqtask.h"
#include "talk/base/logging.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient.h"

P2PSessionManager::P2PSessionManager(TamoXmppPump* pump)
    : pump_(pump),
      rkp2p_("rks:p2p"),
      filetrans_("rk:file"),
      streamproxy_("rk:streamproxy"),
      remoteftp_("rk:filemanager"),
      streamproxy_client_(""),
      remotecontrol_("rk:p2p") {}

P2PSessionManager::~P2PSessionManager() {}

int P2PSessionManager::StartSessionManager() {
  buzz::XmppIqTaskManager* manager =
      new buzz::XmppIqTaskManager(pump_->client());
  manager->Start();
  return 0;
}

void P2PSessionManager::StopSessionManager() {}

int P2PSessionManager::SetFile(int, const std::string&, const std::string&,
                               const std::string&, unsigned long) {
  return -1;
}
int P2PSessionManager::GetFile(int, const std::string&, const std::string&,
                               const std::string&, unsigned long,
                               const std::string&) {
  return -1;
}
int P2PSessionManager::SendFileReqeust(int, const std::string&,
                                       const std::string&) {
  return -1;
}
int P2PSessionManager::DownloadFile(unsigned int, const std::string&,
                                    const std::string&, const std::string&) {
  return -1;
}
int P2PSessionManager::UploadFile(unsigned int, const std::string&,
                                  const std::string&, const std::string&) {
  return -1;
}
int P2PSessionManager::AcceptFileReqeust(unsigned int, const std::string&) {
  return -1;
}
int P2PSessionManager::RefuseFileRequest(unsigned int) { return -1; }
int P2PSessionManager::CancelFileRequest(unsigned int) { return -1; }
int P2PSessionManager::TerminateFileTrans(unsigned int, int) { return -1; }
int P2PSessionManager::QueryRemoteControl(int, const std::string&,
                                          const std::string&, bool, int) {
  return -1;
}
int P2PSessionManager::RequestRemoteControl(int, const std::string&, bool,
                                            int) {
  return -1;
}
int P2PSessionManager::InviteRemoteControl(int, const std::string&, bool) {
  return -1;
}
int P2PSessionManager::DisconnectRemoteControl(int) { return -1; }
int P2PSessionManager::TerminteRemoteControl(int, int) { return -1; }
int P2PSessionManager::AcceptRemoteControl(int) { return -1; }
int P2PSessionManager::RemoteControlOpt(unsigned int, int, void*, void*) {
  return -1;
}
int P2PSessionManager::QueryRemoteFtp(unsigned int, const std::string&,
                                      const std::string&) {
  return -1;
}
int P2PSessionManager::CloseRemoteFtp(unsigned int) { return -1; }
int P2PSessionManager::QueryStreamProxyClient(unsigned int, const std::string&,
                                              const std::string&,
                                              const std::string&) {
  return -1;
}
int P2PSessionManager::CloseStreamProxyClient(unsigned int) { return -1; }
int P2PSessionManager::SessionPipeOperate(unsigned int, const std::string&,
                                          const std::string&,
                                          const std::string&) {
  return -1;
}
int P2PSessionManager::SetSessionExtendConfig(unsigned int, int, int) {
  return -1;
}
void P2PSessionManager::OnIncomingTunnel(cricket::TunnelSessionClient*,
                                         buzz::Jid, std::string,
                                         cricket::Session*) {}
void P2PSessionManager::OnStreamEvent(talk_base::StreamInterface*, int, int) {}
void P2PSessionManager::OnProbeQueryTimeout(buzz::XmppIqTask*) {}
void P2PSessionManager::OnProbeQueryComplete(buzz::XmppIqTask*) {}
