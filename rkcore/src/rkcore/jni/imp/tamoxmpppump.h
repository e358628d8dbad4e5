#pragma once

// The pump of every sign-in: XmppPump plus the peer-to-peer session hub,
// which it creates once the stream is open and deletes on sign-out, and to
// which it forwards the client object's peer work (-1 without a hub). It
// hands the hub the client object's services (the hub's only way up).
// Login thread only (checked where the hub comes and goes).

#include <memory>
#include <string>

#include "rkcore/src/rkcore/jni/xmpphelp/xmpppump.h"
#include "talk/xmpp/jid.h"

class ClientServices;
class P2PSessionManager;
namespace cricket {
class Session;
class TunnelSessionClient;
}  // namespace cricket
namespace talk_base {
class StreamInterface;
}

class TamoXmppPump : public XmppPump {
 public:
  // services: the client object's, handed to the hub; not owned, may be
  // null (then the hub raises nothing and sends nothing of its own).
  explicit TamoXmppPump(XmppPumpNotify* notify,
                        ClientServices* services = nullptr);
  // Releases the hub first, while the XMPP client and its tasks still exist.
  ~TamoXmppPump() override;

  void InitP2P();
  void UninitP2P();
  bool HasP2P() const { return hub_ != nullptr; }
  // The stream or its socket closed without a sign-out asked for: the hub's
  // running tasks learn why they end. Nothing without a hub.
  void SignInLost();

  void OnStreamEvent(talk_base::StreamInterface* stream, int events,
                     int error);

  int SetFile(int task, const std::string& jid, const std::string& local,
              const std::string& remote, unsigned long size);
  int GetFile(int task, const std::string& jid, const std::string& local,
              const std::string& remote, unsigned long size);
  int SendLocalFile(int task, const std::string& jid, const std::string& path);
  int DownloadFile(unsigned int task, const std::string& jid,
                   const std::string& local, const std::string& remote);
  int UploadFile(unsigned int task, const std::string& jid, const std::string& local,
                 const std::string& remote);
  int AcceptFileRequest(unsigned int task, const std::string& path);
  int RefuseFileRequest(unsigned int task);
  int CancelFileRequest(unsigned int task);
  int TerminateFileTrans(unsigned int task, int reason);
  int QueryRemoteControl(int task, const std::string& peer,
                         const std::string& code, bool view_only, int mode);
  int RequestRemoteControl(int task, const std::string& peer, bool view_only,
                           int mode);
  int InviteRemoteControl(int task, const std::string& peer, bool view_only);
  int DisconnectRemoteControl(int task);
  int TermianteRemoteControl(int task, int reason);
  int AcceptRemoteControl(int task);
  int RemoteControlOpt(unsigned int task, int option, void* data,
                       void* buffer);
  int QueryRemoteFtp(unsigned int task, const std::string& uid,
                     const std::string& pwd);
  int CloseRemoteFtp(unsigned int task);
  int QueryStreamProxy(unsigned int task, const std::string& uid,
                       const std::string& key, const std::string& info);
  int CloseStreamProxy(unsigned int task);
  int SessionPipeOperate(unsigned int task, const std::string& op,
                         const std::string& p0, const std::string& p1);
  void SetSessionExtendConfig(unsigned int task, int option, int value);

 private:
  ClientServices* services_;  // not owned
  std::unique_ptr<P2PSessionManager> hub_;
};

extern TamoXmppPump* g_tamoXmppPump;
