#pragma once
// The remote file manager's registry on the hub: the controlled side's
// "rk:filemanager" IQ handler (the query for access, and the listing and
// changing requests), and the viewer sessions this client opens
// (RemoteFtpInstance, owned here), whose steps it reports to the
// application as remote-file response codes.
//
// The handler claims only what is addressed to this side (a query, or a
// request carrying a `request` element); the responses a viewer application
// reads go on to it as stanza text. The query's key and every request's
// "auth" are checked by the hub, through the throttle every door that
// compares the code shares. A peer answered "authorized" is entered
// in the sign-in's AuthorizedJidGate, which the tunnel half consults before
// it accepts a "filemanager" tunnel. Login thread only; registered in
// g_rkIQFilter for its whole life. Instances are deleted by message 0
// posted to the login thread, never inside their own signals.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/remoteftp/remotefilerequestprocess.h"
#include "rkcore/src/rkcore/jni/src/authorizedjidgate.h"
#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"

class PeerWorkHub;
class RemoteFtpInstance;
namespace buzz {
class XmppIqTaskManager;
}
namespace cricket {
class BaseSession;
class Session;
}  // namespace cricket
namespace talk_base {
class Thread;
}

class RemoteFtp : public sigslot::has_slots<>,
                  public talk_base::MessageHandler,
                  public tamo::lockable,
                  public IIQFilter {
 public:
  enum eResponse {
    E_RESPONSE_UNAUTHORIZED = -2,
    E_RESPONSE_REFUSED = -1,
    E_RESPONSE_ACCEPT = 0,
    E_RESPONSE_AUTHORIZED = 1,
  };
  // Where answers go (stanza text); by default the client object's
  // SendMessage. Returns what that returns.
  using SendHook = std::function<int(const std::string&)>;

  explicit RemoteFtp(PeerWorkHub* hub);
  // For tests: the processor's hooks (code check, events) and the sender.
  RemoteFtp(PeerWorkHub* hub, RemoteFileRequestProcess::Hooks hooks,
            SendHook send);
  ~RemoteFtp();
  RemoteFtp(const RemoteFtp&) = delete;
  RemoteFtp& operator=(const RemoteFtp&) = delete;

  bool Filter(const buzz::XmlElement* stanza) override;
  void OnNewQuery(const std::string& id, const std::string& from,
                  const std::string& key);
  int OnReqeustResponse(const std::string& id, const std::string& to,
                        eResponse value);
  int ResponseRKIQ(const char* id, const char* to, const char* type,
                   const char* name, const char* ns,
                   const std::map<std::string, std::string>& attributes,
                   const std::map<std::string, std::string>& children);
  int OnIQResult(const std::string& id, const std::string& to,
                 const std::string& type, const std::string& data);

  // The peers answered "authorized" in this sign-in.
  AuthorizedJidGate& Gate() { return m_gate; }

  // The viewer half.
  struct PtrData : public talk_base::MessageData {
    explicit PtrData(void* ptr) : ptr(ptr) {}
    void* ptr;
  };
  void SetIqTaskManager(buzz::XmppIqTaskManager* manager) {
    m_lpIqTaskManager = manager;
  }
  // Records the calling thread (the login thread) as the deletion thread.
  void StartRemoteFtpMgr();
  // Opens a viewer session to number (a computer number, bare or full JID)
  // with the authorisation code; outcomes arrive as codes. -1 always.
  int NewFtpInstance(unsigned int task_id, const char* number,
                     const char* code);
  // Posts the deletion of the first session with task_id; 0 always.
  int DeleteFtpInstance(unsigned int task_id);
  // 0 when the session was listed and its deletion posted, else -1.
  int PostDeleteInstance(RemoteFtpInstance* instance);
  // Hands the operation to the first session with task_id: 0, or -1 when
  // there is none.
  int SessionPipeOperate(unsigned int task_id, const char* operation,
                         const char* param0, const char* param1);
  bool FindSessionIdByTaskId(unsigned int task_id, std::string& session_id);
  bool OnSessionState(cricket::Session* session, int state);
  bool OnSessionError(cricket::Session* session, int error);
  // Deletes every session now, those whose deletion is posted included.
  void ClearInstance();
  size_t InstanceCount() const { return m_instances.size(); }
  RemoteFtpInstance* FindInstance(unsigned int task_id);
  void OnMessage(talk_base::Message* msg) override;

  void OnFtpRequestAccept(RemoteFtpInstance* instance);
  void OnFtpRequestAuthorized(RemoteFtpInstance* instance);
  void OnFtpRequestUnauthorized(RemoteFtpInstance* instance);
  void OnFtpRequestTimeout(RemoteFtpInstance* instance);
  void OnFtpRequestRefused(RemoteFtpInstance* instance);
  void OnFtpRequestUnavailable(RemoteFtpInstance* instance);
  void OnFtpInnerReady(RemoteFtpInstance* instance);
  void OnFtpViewerEstabished(RemoteFtpInstance*) {}
  void OnFtpInstanceState(RemoteFtpInstance* instance, int state);
  void OnFtpInstanceDestroy(RemoteFtpInstance* instance);
  void OnFtpDataChannelEstabished(RemoteFtpInstance* instance);
  void OnFtpDataPortReady(RemoteFtpInstance* instance, int port);

 private:
  void Notify(unsigned int id, const std::string& peer, int event);
  // Reports code to the application for the instance (its peer text).
  void Report(RemoteFtpInstance* instance, int code, void* data);
  // The listed session on that tunnel session, under the lock.
  RemoteFtpInstance* FindBySession(cricket::Session* session);
  // Codes 0 and 101: the tunnel to the admitting peer.
  void OpenTunnel(RemoteFtpInstance* instance, int code);

  talk_base::Thread* m_lpDeleteThread = nullptr;  // not owned
  std::vector<RemoteFtpInstance*> m_instances;    // owned
  buzz::XmppIqTaskManager* m_lpIqTaskManager = nullptr;  // not owned

  PeerWorkHub* m_lpHub;  // not owned
  RemoteFileRequestProcess::Hooks m_hooks;
  SendHook m_send;
  RemoteFileRequestProcess m_processor;
  AuthorizedJidGate m_gate;
};
