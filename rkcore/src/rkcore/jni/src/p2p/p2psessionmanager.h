#pragma once

// The hub of one sign-in's peer work: owns the session layer (session
// manager with its XMPP task, tunnel session client, port allocator and the
// network manager it reads) and every peer-work manager (remote-control
// registry, file transfer, both sides of the remote file manager, stream
// proxy and its client, RKP2P sessions). The pump creates it when the
// sign-in completes, forwards the client object's peer work to it and hands
// it incoming tunnels; it routes those by their description text, runs the
// remote-control flow (probe, tunnel, accept, terminate) and relays session
// states to the registry.
//
// Login thread only (the session manager's signalling and worker thread,
// the thread that made the pump); no lock. The entry points the pump
// forwards to and the incoming tunnels check it with ASSERT. Owned by the pump, which stops and deletes it before the XMPP
// client goes.
//
// Layers: the managers (RKP2P, file access and transfer, stream proxy) are
// libraries below the hub's and above the session pipes'; they never include
// this header but hold the hub as a PeerWorkHub, and the hub routes tunnels
// to them by their description. The hub reaches the client object only
// through ClientServices.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/remotefile/filemanager.h"
#include "rkcore/src/rkcore/jni/remoteftp/remoteftp.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/p2p/rkp2psessionfilter.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransmanager.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrol.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotetaskid.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxy.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxyclient.h"
#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"
#include "talk/base/network.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/client/session.h"
#include "talk/xmpp/jid.h"

class AutoPortAllocator;
class ClientServices;
class XmppPump;
namespace buzz {
class XmppClient;
class XmppIqTask;
class XmppIqTaskManager;
class XmlElement;
}  // namespace buzz
namespace cricket {
class SessionManager;
class SessionManagerTask;
class TunnelSessionClient;
}  // namespace cricket
namespace talk_base {
class StreamInterface;
}

// One per-task TCP-priority setting.
struct TaskSessionTcpCfg {
  TaskSessionTcpCfg(unsigned int task, bool prioritized)
      : task(task), prioritized(prioritized) {}
  unsigned int task;
  bool prioritized;
};

class P2PSessionManager : public PeerWorkHub, public sigslot::has_slots<> {
 public:
  // Descriptions longer than this are not parsed: no description this
  // system writes comes near it, and the text comes from a peer.
  static constexpr size_t kMaxDescriptionLength = 16 * 1024;
  // Remote-control sessions one account may have with this client at a
  // time before its further tunnels are declined unopened: a person controls or
  // shows a desktop in one or two sessions, while each session a peer makes
  // costs ports, descriptors and, for a request, a question to the user.
  static constexpr size_t kMaxSessionsPerPeer = 8;

  // pump: the sign-in's, whose XMPP client the hub works on; services: the
  // client object's (may be null: nothing raised, codes empty, task 0).
  P2PSessionManager(XmppPump* pump, ClientServices* services);
  ~P2PSessionManager() override;

  // Builds and wires the session layer; 0. A second call while started
  // changes nothing.
  int StartSessionManager();
  // Clears the remote-control items, then tears the session layer down;
  // safe to repeat.
  void StopSessionManager();
  // The sign-in was lost underneath (not signed out by this side): the
  // remote-control tasks still running say so before StopSessionManager
  // clears them.
  void OnSignInLost() { remote_control_.OnSignInLost(); }
  bool IsStarted() const { return started_; }

  cricket::TunnelSessionClient* TunnelSessoinClient() override {
    return tunnel_client_.get();
  }
  void NetworkManagerUpdating() override;
  std::string PeerJidForNumber(const std::string& uid) override {
    return CompletePeerJid(uid, DomainForBareNumbers());
  }
  RemoteControl* GetRemoteControl() { return &remote_control_; }
  buzz::XmppIqTaskManager* GetIqTaskManager() override {
    return iq_task_manager_;
  }
  ClientServices* Services() override { return services_; }
  // Through the hub's one throttle, which its own remote-control door uses
  // as well.
  bool CheckPeerCode(const std::string& peer, const std::string& code) override;
  // The throttle, read by tests that measure how fast a peer can guess.
  const WrongCodeThrottle& CodeThrottle() const { return code_throttle_; }

  // Forwarding entry points: the managers' results, -1 when they have none.
  int SendFileReqeust(int task, const std::string& jid, const std::string& path);
  int DownloadFile(unsigned int task, const std::string& jid,
                   const std::string& local, const std::string& remote);
  int UploadFile(unsigned int task, const std::string& jid,
                 const std::string& local, const std::string& remote);
  int AcceptFileReqeust(unsigned int task, const std::string& path);
  int RefuseFileRequest(unsigned int task);
  int CancelFileRequest(unsigned int task);
  int TerminateFileTrans(unsigned int task, int reason);
  int QueryRemoteFtp(unsigned int task, const std::string& jid,
                     const std::string& password);
  int CloseRemoteFtp(unsigned int task);
  int SessionPipeOperate(unsigned int task, const std::string& op,
                         const std::string& p0, const std::string& p1);
  int QueryStreamProxyClient(unsigned int task, const std::string& jid,
                             const std::string& key, const std::string& info);
  int CloseStreamProxyClient(unsigned int task);
  // 0 always.
  int DisconnectRemoteControl(RemoteTaskId task);
  int RemoteControlOpt(RemoteTaskId task, int option, void* data, void* buffer);
  // The pump's void form; no result.
  int SetSessionExtendConfig(unsigned int task, int key, int value);
  bool IsTaskTcpPrioritized(unsigned int task) const override;

  // File-transfer tunnels: -1 for a bare JID (nothing opened).
  int SetFile(int task, const std::string& jid, const std::string& local,
              const std::string& remote, unsigned long size);
  int SetFile2(int task, const std::string& jid, const std::string& local,
               const std::string& remote, unsigned long size,
               const std::string& token);
  int GetFile(int task, const std::string& jid, const std::string& local,
              const std::string& remote, unsigned long size,
              const std::string& token) override;

  // Remote control. Query and request: 1 when the probe went out, -1 when it
  // could not; invite: 0 when the tunnel was opened at once (full JID).
  int QueryRemoteControl(RemoteTaskId task, const std::string& uid,
                         const std::string& code, bool view_only, int mode);
  int RequestRemoteControl(RemoteTaskId task, const std::string& uid,
                           bool view_only, int mode);
  int InviteRemoteControl(RemoteTaskId task, const std::string& uid,
                          bool view_only);
  // -1 for a task the registry does not know.
  int TerminteRemoteControl(RemoteTaskId task, int reason);
  int AcceptRemoteControl(RemoteTaskId task);
  int ReallocRemoteControl(RemoteTaskId task, const char* uid, bool view_only);
  int ReallocRemoteControl(RemoteTaskId task, const char* uid, const char* code,
                           bool view_only);
  void ChangeRCItemToJingle(RKP2PRemoteControlItem* item);
  int StartRemoteControlItem(const char* jid, RemoteControlItem* item);

  // Every incoming tunnel, before anything answered it.
  void OnIncomingTunnel(cricket::TunnelSessionClient* client, buzz::Jid peer,
                        std::string description, cricket::Session* session);
  void OnStreamEvent(talk_base::StreamInterface* stream, int events, int error);

  // Slots.
  void OnProbeQueryTimeout(buzz::XmppIqTask* probe);
  void OnProbeQueryComplete(buzz::XmppIqTask* probe);
  void OnRemoteControlItemReady(RemoteTaskId task, RemoteControlItem* item);
  void OnReallocRemoteControlItem(RKP2PRemoteControlItem* item);
  void OnAcceptRemoteControlRequest(const _tagRemoteControlRequest& request);
  void OnSessionCreate(cricket::Session* session, bool received);
  void OnSessionDestroy(cricket::Session* session);
  void OnSessionState(cricket::BaseSession* session,
                      cricket::BaseSession::State state);
  void OnSessionError(cricket::BaseSession*, cricket::BaseSession::Error) {}
  void OnRemoteDescriptionUpdate(cricket::BaseSession*,
                                 const cricket::ContentInfos&) {}
  void OnSessionReceivedTerminateReason(cricket::Session*,
                                        const std::string&) {}
  void OnSessionInfoMessage(cricket::Session*, const buzz::XmlElement*) {}
  void OnRKSessionTunnelAccept(RKP2P::RKP2PSessionTunnel* tunnel,
                               const buzz::XmlElement* stanza);
  void OnRKSessionTunnelRequest(RKP2P::RKP2PSessionTunnel* tunnel,
                                const buzz::XmlElement* stanza);
  void OnRKSessionTunnelTerminate(RKP2P::RKP2PSessionTunnel* tunnel,
                                  const buzz::XmlElement* stanza);
  void OnRKSessionTunnelReject(RKP2P::RKP2PSessionTunnel* tunnel,
                               const buzz::XmlElement* stanza);
  void OnRKSessionTunnelRelease(RKP2P::RKP2PSessionTunnel* tunnel);

  // The description texts (no state; public for their tables).
  // A bare number becomes number@domain; a text with "@" stays as printed.
  static std::string CompletePeerJid(const std::string& uid,
                                     const std::string& domain);
  // The "pwd" form of a viewer's code: hashed unless exactly 32 characters or
  // already marked ("!" and 32 or more characters), then between "!" marks
  // unless it begins with one.
  static std::string ViewerCodeForm(const std::string& code);
  // The reject reason for a wrong or missing code: an "error" element of the
  // remote-desktop namespace with reason "unauthorized".
  static std::string UnauthorizedReason();
  // What a "v" request asks for: "pwd" and "type" of its parameter list.
  static void ParseViewerParams(const std::string& params, std::string* pwd,
                                std::string* type);
  // The code a "pwd" value stands for, as the local code is stored.
  static std::string NormalizeRequestCode(const std::string& pwd);
  // Peer text made printable for the log: control characters dropped.
  static std::string Printable(const std::string& text);

 private:
  class HubSessionTask;
  friend class HubSessionTask;

  // True on the login thread (the pump's), or without a pump.
  bool OnLoginThread() const;
  // The domain appended to a bare computer number: the sign-in's.
  std::string DomainForBareNumbers() const;
  // A task id from the client object (0 without one).
  RemoteTaskId NewViewerTask();
  // The local authorisation code (empty without a client object).
  std::string LocalAuthCode();
  // Both reallocations: a tunnel item for the task (a null code: request),
  // then its tunnel; fault_line names the caller in the fault report.
  int ReallocItem(RemoteTaskId task, const char* uid, const char* code,
                  bool view_only, int fault_line);
  // Probes jid for item; 1 sent, -1 not.
  int ProbePeer(RemoteControlItem* item, const std::string& jid);
  void OnProbeDestroy(buzz::XmppIqTask* probe);
  // The item a probe was sent for, when it still exists.
  RemoteControlItem* ProbeItem(buzz::XmppIqTask* probe);
  void RouteRemoteControlText(const buzz::Jid& peer,
                              const std::string& description,
                              cricket::Session* session);
  // False, with the tunnel declined, when the peer's account already has
  // kMaxSessionsPerPeer remote-control sessions here.
  bool AdmitPeerSession(const std::string& jid, cricket::Session* session);
  int OpenFileTunnel(int task, const std::string& jid, buzz::XmlElement* desc,
                     bool ex, const std::string& local, bool sender,
                     unsigned long size, const std::string& token);

  // Field order is construction order: the managers register their IQ
  // handlers from their constructors, so it is the order the chain offers
  // IQs in (RKP2P, file transfer, stream proxy, remote file manager,
  // stream-proxy client, remote control).
  bool started_;
  XmppPump* pump_;              // owner
  ClientServices* services_;    // the client object; not owned
  buzz::XmppClient* client_;    // the pump's; not owned
  talk_base::BasicNetworkManager network_manager_;
  RKP2PSessionFilter rkp2p_;
  // Null unless started; StopSessionManager ends them in the order they need.
  std::unique_ptr<cricket::SessionManager> session_manager_;
  std::unique_ptr<cricket::TunnelSessionClient> tunnel_client_;
  FileTransManager file_trans_;
  FileManager file_manager_;
  StreamProxy stream_proxy_;
  buzz::XmppIqTaskManager* iq_task_manager_;  // the client's task tree owns it
  std::vector<TaskSessionTcpCfg> tcp_cfg_;
  RemoteFtp remote_ftp_;
  StreamProxyClient stream_proxy_client_;
  RemoteControl remote_control_;
  std::unique_ptr<AutoPortAllocator> allocator_;  // null unless started
  HubSessionTask* session_task_;  // the client's task tree owns it
  bool network_updating_;
  // Probes in flight and the task ids they were sent for.
  std::map<buzz::XmppIqTask*, RemoteTaskId> probes_;
  // The one throttle of every door that compares the code.
  WrongCodeThrottle code_throttle_;
  // Refusals so far, for the log.
  size_t declined_tunnels_ = 0;
};
