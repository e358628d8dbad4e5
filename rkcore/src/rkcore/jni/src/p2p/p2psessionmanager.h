#pragma once

// Stand-in for the peer-to-peer session hub of one sign-in until the session,
// remote-control, RKP2P and file subsystems bring the real one: the same
// interface, the IQ handlers registered in the real order (each claims the
// iqs of its namespace and drops them), and the IQ request manager that
// StartSessionManager starts. Peer work answers -1 (nothing to act on).
// Login thread only; owned by the pump.

#include <memory>
#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/namespaceiqfilter.h"
#include "talk/xmpp/jid.h"

class TamoXmppPump;
namespace buzz {
class XmppIqTask;
}
namespace cricket {
class Session;
class TunnelSessionClient;
}
namespace talk_base {
class StreamInterface;
}

class P2PSessionManager {
 public:
  explicit P2PSessionManager(TamoXmppPump* pump);
  ~P2PSessionManager();

  int StartSessionManager();
  void StopSessionManager();

  int SetFile(int task, const std::string&, const std::string&,
              const std::string&, unsigned long size);
  int GetFile(int task, const std::string&, const std::string&,
              const std::string&, unsigned long size, const std::string&);
  int SendFileReqeust(int task, const std::string&, const std::string&);
  int DownloadFile(unsigned int task, const std::string&, const std::string&,
                   const std::string&);
  int UploadFile(unsigned int task, const std::string&, const std::string&,
                 const std::string&);
  int AcceptFileReqeust(unsigned int task, const std::string&);
  int RefuseFileRequest(unsigned int task);
  int CancelFileRequest(unsigned int task);
  int TerminateFileTrans(unsigned int task, int reason);
  int QueryRemoteControl(int task, const std::string& peer,
                         const std::string& code, bool view_only, int mode);
  int RequestRemoteControl(int task, const std::string& peer, bool view_only,
                           int mode);
  int InviteRemoteControl(int task, const std::string& peer, bool view_only);
  int DisconnectRemoteControl(int task);
  int TerminteRemoteControl(int task, int reason);
  int AcceptRemoteControl(int task);
  int RemoteControlOpt(unsigned int task, int option, void* data,
                       void* buffer);
  int QueryRemoteFtp(unsigned int task, const std::string&, const std::string&);
  int CloseRemoteFtp(unsigned int task);
  int QueryStreamProxyClient(unsigned int task, const std::string&,
                             const std::string&, const std::string&);
  int CloseStreamProxyClient(unsigned int task);
  int SessionPipeOperate(unsigned int task, const std::string&,
                         const std::string&, const std::string&);
  int SetSessionExtendConfig(unsigned int task, int option, int value);
  void OnIncomingTunnel(cricket::TunnelSessionClient* client, buzz::Jid jid,
                        std::string description, cricket::Session* session);
  void OnStreamEvent(talk_base::StreamInterface* stream, int events,
                     int error);
  void OnProbeQueryTimeout(buzz::XmppIqTask* task);
  void OnProbeQueryComplete(buzz::XmppIqTask* task);

 private:
  TamoXmppPump* pump_;  // not owned
  // In the real hub's construction order: RKP2P sessions, file transfer,
  // stream proxy, remote file manager, stream-proxy client, remote control.
  NamespaceIQFilter rkp2p_;
  NamespaceIQFilter filetrans_;
  NamespaceIQFilter streamproxy_;
  NamespaceIQFilter remoteftp_;
  NamespaceIQFilter streamproxy_client_;
  NamespaceIQFilter remotecontrol_;
};
