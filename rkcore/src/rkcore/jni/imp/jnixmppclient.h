#pragma once

// The one client object of the process (g_lpJNIXmppClient): keeps the account
// of the last sign-in, owns the login thread and, per sign-in, the pump and
// the login client. Every piece of signalling work runs on the login thread:
// callers store settings, wrap arguments in a payload record and post it;
// OnMessage runs the work there.
//
// Threads: the application calls Login, Logout, the settings and the work
// requests; the login thread runs every handler, the XMPP client and the
// state reports; other subsystems call SendMessage, GetAuthCode, GetMyJID,
// GetVNCSrvPort and GenVNCTask, a viewer thread DisconnectRemoteControl.
// The flags that cross threads are atomics; the login-thread pointer is
// guarded by a mutex so a post never races its replacement; the pump and the
// login client are touched on the login thread only. The login-thread-only
// entries (OnMessage and its handlers, the state and socket-close upcalls)
// check their thread with ASSERT: a call from another thread logs
// "ASSERT FAILED".

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/jnibaseclass.h"
#include "rkcore/src/rkcore/jni/xmpphelp/xmpppump.h"
#include "talk/base/messagehandler.h"
#include "talk/base/sigslot.h"
#include "talk/xmpp/xmppengine.h"

class LoginClient;
class TamoXmppPump;
namespace talk_base {
class MessageData;
class Thread;
}
namespace buzz {
class XmlElement;
}

class JNIXmppClient : public sigslot::has_slots<>,
                      public talk_base::MessageHandler,
                      public XmppPumpNotify,
                      public ClientServices,
                      public JNIBaseClass {
 public:
  JNIXmppClient();
  // Finishes a running sign-in on its own thread and stops that thread. On
  // the login thread itself the thread cannot stop itself: it and the
  // sign-in's objects are then left running, never freed under their feet.
  ~JNIXmppClient() override;

  void OnStateChange(buzz::XmppEngine::State state) override;
  void OnMessage(talk_base::Message* msg) override;

  // 0 sign-in started, 1 refused (connecting or signed in).
  int Login(const char* user, const char* domain, const char* resource,
            const char* password, const char* server, unsigned short port);
  // 0, or -1 without a login thread; waits at most about 2200 ms.
  int Logout();
  // Ends the current sign-in on its thread, then stops and deletes the
  // thread. Safe to call when nothing runs; does nothing on the login thread.
  void Shutdown();

  void SetAuthCode(const char* code);
  void GetAuthCode(std::string& out) override;
  void SetVNCSrvPort(int port) { m_nVNCSrvPort = port; }
  int GetVNCSrvPort() override { return m_nVNCSrvPort; }
  int GetMyJID(std::string& out);
  // The folder remote file-manager peers see as "/": root followed by "/".
  // Any thread, at any time: a request already under way keeps the root it
  // began with.
  void SetMachineRoot(const char* root);
  // Post the stanza (message 10): 0 posted, -1 (text) or 0 (element) without
  // a login thread. The element is copied; the caller keeps its own.
  int SendMessage(const char* xml) override;
  int SendMessage(buzz::XmlElement* stanza) override;
  int GenTaskID();
  int GenVNCTask() override;
  void SetLoginState(JNI::eXmppLoginState state);
  JNI::eXmppLoginState GetLoginState() const { return m_eLoginState; }
  int IsQuit() { return m_bRunning ? 0 : 1; }
  // Any thread: whether this sign-in's peer layer is up.
  bool IsP2PReady() const { return m_bP2PReady; }
  void SetSessionExtendConfig(unsigned int task, int option, int value);
  int Loop(const std::vector<unsigned int>& ids);
  void StaticLogOutputSubThread(const char*, ...) {}

  // Upcalls of the callback surface. Login thread only: the pump's login
  // client and the sign-in's socket call these three; the remote-control
  // items ask SignallingLagged there too.
  void OnXmppStateChange(buzz::XmppEngine::State state, int p0, int p1);
  void OnXmppSocketClose(int error);
  void OnXmppSocketBacklog();
  bool SignallingLagged(int within_ms) override;
  void XmppStateChange(buzz::XmppEngine::State state, int p0, int p1);
  void XmppStateChangeSubThread(buzz::XmppEngine::State state, int p0, int p1);
  void OnXmppMessageReceive(const char* xml);
  void XmppMessageReceiveSubThread(const char* xml);
  void OnXmppRequest(unsigned int id, const char* uid, int type, void* p0,
                     void* p1) override;
  void OnXmppRemoteFile(unsigned int id, const char* uid, int event,
                        const char* text0, const char* text1) override;
  void OnXmppFileTransferState(unsigned int id, int state);
  void OnXmppFileTransferProgress(unsigned int id, unsigned long rate,
                                  unsigned long transferred,
                                  unsigned long total);
  void OnXmppFileTransferStateSubThread(unsigned int id, int state);
  void OnXmppFileTransferProgressSubThread(unsigned int id, unsigned long rate,
                                           unsigned long transferred,
                                           unsigned long total);

  // Work requests: refused (0 for the remote-control requests, -1 for the
  // others) unless the stream is open.
  int SetFile(const char* jid, const char* local, const char* remote,
              unsigned long size);
  int GetFile(const char* jid, const char* local, const char* remote,
              unsigned long size);
  int QueryRemoteControl(const char* uid, const char* pwd, bool view_only,
                         int encoding, int quality, int mode);
  int QueryRemoteControl(const char* uid, const char* pwd, bool view_only,
                         int mode);
  int RequestRemoteControl(const char* uid, bool view_only, int encoding,
                           int quality, int mode);
  int InviteRemoteControl(const char* uid, bool view_only);
  int DisconnectRemoteControl(unsigned int id, bool async) override;
  int TerminateRemoteControl(unsigned int id, int reason);
  int AcceptRemoteControl(unsigned int id);
  int SendLocalFile(unsigned int id, const char* jid, const char* path);
  int ResponseFileReqeust(unsigned int id, int answer, const char* path);
  int TerminateFileTransfer(unsigned int id, int reason);
  int DownloadFile(unsigned int id, const char* jid, const char* local,
                   const char* remote);
  int UploadFile(unsigned int id, const char* jid, const char* local,
                 const char* remote);
  int InitRemoteFileManager(const char* uid, const char* pwd);
  int UninitRemoteFileManager(unsigned int id);
  int SessionPipeOperate(unsigned int id, const char* operation,
                         const char* param0, const char* param1);
  int InitStreamProxyClient(const char* uid, const char* key, const char* info);
  int UninitStreamProxyClient(unsigned int id);
  int RemoteControlOpt(unsigned int id, int option, void* data, void* buffer);
  int InitFileTransfer();
  int GetRemoteFile(const char*, const char*, const char*) { return 0; }
  int SetLocalFile(const char*, const char*, const char*) { return 0; }
  int QueryRemoteFile(const char*, const char*, const char*, const char*,
                      const char*) {
    return -1;
  }
  // The next trade id of the file-share browsing session of uid (its full
  // JID once the probe found it), or -1 without one. Login thread only.
  int GetFileManageTradeID(const char* uid);

  // Posts to the login thread; false (the record deleted) without one. The
  // messages no component posts are driven this way by test programs:
  // 51 (RemoteFtpData: uid, pwd), 52 (FileManagerData: peer, password,
  // command, parameter, extra) and 53 (RemoteFtpData: uid) for file-share
  // browsing; 150 and 151 (FileTransData: id, jid, local, remote, size) for
  // a receive through the pump's GetFile and a send through its SetFile.
  bool PostToLoginThread(uint32 id, talk_base::MessageData* data = nullptr);

 private:
  void OnLogin();
  void OnLoginComplete();
  void OnXmppClosed();
  void OnUnitP2PSession();
  void OnLogout();
  void OnTeardown();
  void HeartBeat();
  void DoSendMessage(buzz::XmlElement* stanza);
  void DoSendMessage(const char* text);
  void Dispatch(talk_base::Message* msg);

  bool HasLoginThread();
  bool IsOnLoginThread();

  std::string m_strUser;
  std::string m_strPassword;
  std::string m_strDomain;
  std::string m_strResource;
  std::string m_strServer;
  unsigned short m_nPort;
  int m_nTaskID;
  std::mutex m_threadLock;  // guards m_lpLoginThread
  // Replaced only by Login; lives on after the sign-in until then.
  std::unique_ptr<talk_base::Thread> m_lpLoginThread;
  // The thread Shutdown is stopping, until it has stopped: its last
  // messages still count as the login thread's. Not owned.
  talk_base::Thread* m_lpRetiringThread = nullptr;
  // Per sign-in, created and deleted on the login thread only (message 3, or
  // the teardown of Shutdown). Declared before the pump so the pump, whose
  // XMPP client the login client watches, goes first.
  std::unique_ptr<LoginClient> m_lpLoginClient;
  std::unique_ptr<TamoXmppPump> m_lpXmppPump;
  std::atomic<bool> m_bRunning;
  std::atomic<bool> m_bP2PReady;
  // Logout was called for this sign-in (cleared by Login): a login-complete
  // message still queued then builds no peer layer.
  std::atomic<bool> m_bLogoutAsked{false};
  // Message 12 has run since Logout posted it: what Logout waits for.
  std::atomic<bool> m_bUnitP2PDone{false};
  // True from the open stream until it closes; what the posting operations
  // test instead of reaching into the login client.
  std::atomic<bool> m_bLogined;
  std::atomic<JNI::eXmppLoginState> m_ePrevLoginState;
  std::atomic<JNI::eXmppLoginState> m_eLoginState;
  std::mutex m_dataLock;  // guards the two strings below
  std::string m_strAuthCode;
  std::string m_strMyJID;
  std::atomic<int> m_nVNCSrvPort;
  int m_nHeartBeatMs;
  // When this sign-in's socket last had more to read than a turn takes
  // (talk_base::Time()); login thread only.
  bool m_bSignallingBehind = false;
  uint32 m_nSignallingBehindTick = 0;
};

extern JNIXmppClient* g_lpJNIXmppClient;
