#pragma once
// One viewer session of the remote file manager: finds the far client's
// resource (a presence probe, unless a full JID was given), asks it with
// the authorisation code whether this client may in ("rk:filemanager"
// query), and once admitted carries the application's HTTP connections to
// the far side's file server over a "filemanager" tunnel (the requesting
// half of a session pipe, listening on 127.0.0.1).
//
// The registry (RemoteFtp) creates, lists and deletes the instances and
// turns their signals into the application's codes; the instance reports
// through the signals only, except remote-file event 9 at its teardown.
//
// Threads: the login thread, which creates it, for every call, signal and
// task answer. The query and probe tasks belong to their task manager; a
// task that answers after the instance is gone finds no slot connected.

#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/ownedtunnelstream.h"
#include "rkcore/src/rkcore/jni/src/p2p/p2psessionpipe.h"
#include "talk/base/sigslot.h"

class PeerWorkHub;
namespace buzz {
class XmppIqTask;
class XmppIqTaskManager;
}  // namespace buzz

class RemoteFtpInstance : private OwnedTunnelStream, public P2PSessionPipe {
 public:
  // The longest token taken from an answer: a longer one is the far side's
  // fault, answered as a refusal rather than copied into the tunnel's
  // description.
  static constexpr size_t kMaxTokenLength = 256;

  // hub (not owned, outlives the instance) gives the domain of bare numbers
  // and the client object's services; manager runs the query task.
  RemoteFtpInstance(unsigned int task_id, buzz::XmppIqTaskManager* manager,
                    PeerWorkHub* hub);
  ~RemoteFtpInstance() override;

  // With both texts: keeps the number and the key, and probes a bare
  // number or JID (1 probe sent, -1 not sent) or queries a full JID (0).
  // Without (both null): queries the peer text found by the probe (0).
  int InitFtpInstance(const char* number, const char* code);
  unsigned int TaskID() const { return m_nTaskId; }
  const char* Token() const { return m_strToken.c_str(); }
  const std::string& Key() const { return m_strKey; }
  const std::string& Answer() const { return m_strAnswer; }
  // The tunnel's description; fills an empty token from the key.
  std::string GetSessionDescription();
  // "terminate" "0" "0" ends the current local connection; -1 always.
  int SessionPipeOperate(unsigned int task_id, const char* operation,
                         const char* param0, const char* param1);
  // Binds the pipe to the opened tunnel and takes over its stream.
  int BindTunnel(talk_base::StreamInterface* stream, cricket::Session* session);
  // Event 9, then the session's end (state 8, reported once); 0.
  int Disconnect();

  void OnProbeQueryTimeout(buzz::XmppIqTask* task);
  void OnProbeQueryComplete(buzz::XmppIqTask* task);
  void OnFtpRequestTimeout(buzz::XmppIqTask* task);
  void OnFtpRequestComplete(buzz::XmppIqTask* task);
  void OnUserAvailable();
  void OnUserUnavailable();

  sigslot::signal1<RemoteFtpInstance*> SignalInnerReady;
  sigslot::signal1<RemoteFtpInstance*> SignalViewerEstablished;
  sigslot::signal2<RemoteFtpInstance*, int> SignalInstanceState;
  sigslot::signal1<RemoteFtpInstance*> SignalInstanceDestroy;
  sigslot::signal1<RemoteFtpInstance*> SignalRequestAccept;
  sigslot::signal1<RemoteFtpInstance*> SignalRequestAuthorized;
  sigslot::signal1<RemoteFtpInstance*> SignalRequestUnauthorized;
  sigslot::signal1<RemoteFtpInstance*> SignalRequestTimeout;
  sigslot::signal1<RemoteFtpInstance*> SignalRequestRefused;
  sigslot::signal1<RemoteFtpInstance*> SignalUserUnavailable;

 protected:
  void OnInnerServerReady() override { SignalInnerReady(this); }
  void OnInnerViewerEstabished() override { SignalViewerEstablished(this); }
  void OnStateNotify(int state) override;

 private:
  buzz::XmppIqTaskManager* m_lpIqTaskManager;  // not owned
  PeerWorkHub* m_lpHub;                        // not owned
  unsigned int m_nTaskId;
  std::string m_strKey;
  std::string m_strToken;
  std::string m_strAnswer;
  bool m_bDisconnected = false;
};
