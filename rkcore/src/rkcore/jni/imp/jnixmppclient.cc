/*
 * Drives one XMPP sign-in on a dedicated login thread and bridges it to the process's C callbacks.
 * Public calls from any thread copy their arguments into message payloads and post them; Dispatch,
 * on the login thread, hands the work to the pump and login client it owns, and drops it once they
 * are gone. Login starts a fresh thread after Shutdown has ended any earlier one; OnLogin builds
 * the pump, and the OPEN engine state queues peer setup and the heartbeat. Logout, OnLogout and
 * OnXmppClosed undo these steps in that order. m_threadLock guards the thread pointers, and
 * m_dataLock guards the JID and auth code, which other threads read.
 */
#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"

#include "rkcore/src/rkcore/jni/remotefile/remotefilemanager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/imp/loginclient.h"
#include "rkcore/src/rkcore/jni/imp/messagedata.h"
#include "rkcore/src/rkcore/jni/imp/tamoxmpppump.h"
#include "rkcore/src/rkcore/jni/remotefile/remotefilemanager.h"
#include "rkcore/src/rkcore/jni/src/debuglog.h"
#include "rkcore/src/rkcore/jni/src/proxyconfig.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"
#include "talk/base/common.h"
#include "talk/base/cryptstring.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/socketaddress.h"
#include "talk/base/ssladapter.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"

// This is the one client the process uses; ProcessFileTransClient reads it and does nothing while
// it is null.
JNIXmppClient* g_lpJNIXmppClient = nullptr;

namespace {

const int kHeartBeatMs = 120000;
// Logout waits at most this long for the peer layer, checking every kLogoutPollMs.
const unsigned int kLogoutWaitMs = 2000;
const unsigned long kLogoutPollMs = 200;

// The keep-alive interval; RKCORE_KEEPALIVE_MS shortens it for tests.
int HeartBeatInterval() {
  const char* text = getenv("RKCORE_KEEPALIVE_MS");
  if (text != nullptr) {
    // atoi gives 0 for non-numeric text, so "abc", "0" and "-5" all fall back to the two-minute
    // default.
    int ms = atoi(text);
    if (ms > 0)
      return ms;
  }
  return kHeartBeatMs;
}

// A null pointer becomes an empty string, so every copied argument is a valid std::string.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

// Task ids start at 10000, and GenTaskID increments before returning, so the first id is 10001.
JNIXmppClient::JNIXmppClient()
    : m_nPort(0),
      m_nTaskID(10000),
      m_bRunning(false),
      m_bP2PReady(false),
      m_bLogined(false),
      m_ePrevLoginState(JNI::E_LOGIN_NONE),
      m_eLoginState(JNI::E_LOGIN_NONE),
      m_nVNCSrvPort(1230),
      m_nHeartBeatMs(kHeartBeatMs) {}

JNIXmppClient::~JNIXmppClient() {
  // Shutdown returns at once when it is called on the login thread itself, so the case below is
  // the only one left with live objects.
  Shutdown();
  if (IsOnLoginThread()) {
    // Deleted from one of its own handlers: the thread cannot join itself,
    // and the pump may be on the stack below us. Leave all three running.
    (void)m_lpXmppPump.release();
    (void)m_lpLoginClient.release();
    (void)m_lpLoginThread.release();
  }
}

void JNIXmppClient::OnStateChange(buzz::XmppEngine::State) {}

// Ownership of data always passes here: it is freed at once when there is no thread, and otherwise
// freed by OnMessage after dispatch. The result is false only in the first case, which callers
// turn into -1.
bool JNIXmppClient::PostToLoginThread(uint32 id, talk_base::MessageData* data) {
  std::lock_guard<std::mutex> lock(m_threadLock);
  if (m_lpLoginThread == nullptr) {
    delete data;
    return false;
  }
  m_lpLoginThread->Post(this, id, data);
  return true;
}

bool JNIXmppClient::HasLoginThread() {
  std::lock_guard<std::mutex> lock(m_threadLock);
  return m_lpLoginThread != nullptr;
}

// This is also true for a thread that Shutdown has already detached but not yet stopped, so
// handlers still running on it pass the ASSERTs.
bool JNIXmppClient::IsOnLoginThread() {
  talk_base::Thread* current = talk_base::Thread::Current();
  std::lock_guard<std::mutex> lock(m_threadLock);
  return current != nullptr && (m_lpLoginThread.get() == current ||
                                m_lpRetiringThread == current);
}

void JNIXmppClient::Shutdown() {
  talk_base::Thread* thread;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    thread = m_lpLoginThread.get();
    // Without a thread there is nothing to do. On the thread itself it cannot wait for its own
    // teardown, so the destructor handles that case.
    if (thread == nullptr || thread == talk_base::Thread::Current())
      return;
  }
  // The sign-in's objects live on that thread: end them there while it is
  // still the login thread, then refuse further posts, drop whatever is
  // still queued for us and stop the thread.
  thread->Send(this, MSG_TEARDOWN);
  std::unique_ptr<talk_base::Thread> old;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    // Moving the thread out under the lock makes PostToLoginThread and HasLoginThread see no
    // thread from here on.
    old = std::move(m_lpLoginThread);
    // A message of the ending sign-in may still be running on it.
    m_lpRetiringThread = old.get();
  }
  if (old != nullptr) {  // null: another caller finished it meanwhile
    // Clear drops queued and delayed messages for this handler, including a pending heartbeat;
    // Stop then ends the thread.
    old->Clear(this);
    old->Stop();
  }
  std::lock_guard<std::mutex> lock(m_threadLock);
  // The detached thread object is destroyed when old leaves scope, after this lock has been
  // released.
  m_lpRetiringThread = nullptr;
}

int JNIXmppClient::Login(const char* user, const char* domain,
                         const char* resource, const char* password,
                         const char* server, unsigned short port) {
  JNI::eXmppLoginState state = m_eLoginState;
  // Only a fresh, signing-out or signed-out client may start; any other state, such as connecting
  // or signed in, returns 1.
  if (state != JNI::E_LOGIN_NONE && state != JNI::E_LOGIN_LOGGING_OUT &&
      state != JNI::E_LOGIN_LOGGED_OUT) {
    jniLogOutput("Already logined.");
    return 1;
  }
  if (IsOnLoginThread()) {
    // The thread cannot replace itself.
    LOG(LS_ERROR) << "JNIXmppClient::Login refused on the login thread";
    return 1;
  }
  jniLogOutput("JNIXmppClient::Login %s %s %s %s %s %d", user, domain,
               resource, password, server, port);
  // A previous sign-in may still be signing out: finish it on its own thread
  // before the thread goes, so nothing of it is left behind.
  Shutdown();
  // The flag is cleared before the new thread exists, so a stale sign-out request cannot cancel
  // this sign-in's peer setup.
  m_bLogoutAsked = false;

  m_strUser = Text(user);
  m_strPassword = Text(password);
  m_strDomain = Text(domain);
  m_strResource = Text(resource);
  m_strServer = Text(server);
  m_nPort = port;
  // The interval is read from the environment on every Login, so a changed RKCORE_KEEPALIVE_MS
  // takes effect at the next sign-in.
  m_nHeartBeatMs = HeartBeatInterval();

  // The members above are written before the thread starts, so OnLogin on that thread reads them
  // complete. The pointer is published under the lock before Start so that the post below finds
  // it.
  talk_base::Thread* thread = new talk_base::Thread();
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    m_lpLoginThread.reset(thread);
  }
  thread->Start();
  PostToLoginThread(MSG_LOGIN);
  jniLogOutput("m_lpLoginThread->Start");
  return 0;
}

void JNIXmppClient::OnLogin() {
  // This flag lets HeartBeat repost itself; OnXmppClosed clears it.
  m_bRunning = true;
  buzz::XmppClientSettings settings;
  settings.set_user(m_strUser);
  settings.set_host(m_strDomain);
  settings.set_resource(m_strResource);
  talk_base::InsecureCryptStringImpl pass;
  pass.password() = m_strPassword;
  settings.set_pass(talk_base::CryptString(pass));
  settings.set_use_tls(buzz::TLS_OPTION_WHEN_OFFERED);
  settings.set_allow_plain(true);
  settings.set_server(talk_base::SocketAddress(m_strServer, m_nPort));
  // The proxy is applied only when nEnable is exactly 1, and proxy authentication only when a
  // proxy user name is set.
  if (g_proxyCfg.nEnable == 1) {
    settings.set_proxy(static_cast<talk_base::ProxyType>(g_proxyCfg.nType));
    settings.set_proxy_host(g_proxyCfg.szHost);
    settings.set_proxy_port(g_proxyCfg.nPort);
    if (g_proxyCfg.szUser[0] != '\0') {
      settings.set_use_proxy_auth(true);
      settings.set_proxy_user(g_proxyCfg.szUser);
      talk_base::InsecureCryptStringImpl proxy_pass;
      proxy_pass.password() = g_proxyCfg.szPassword;
      settings.set_proxy_pass(talk_base::CryptString(proxy_pass));
    } else {
      settings.set_use_proxy_auth(false);
    }
  }

  talk_base::InitializeSSL(nullptr);
  m_lpXmppPump.reset(new TamoXmppPump(this, this));
  // LS_ERROR is the default; g_nXMPPLogLevel replaces it only when it is between 1 and 4.
  talk_base::LogMessage::LogToDebug(talk_base::LS_ERROR);
  if (g_nXMPPLogLevel >= 1 && g_nXMPPLogLevel <= 4)
    talk_base::LogMessage::LogToDebug(g_nXMPPLogLevel);
  ASSERT(IsOnLoginThread());
  // The login client wraps the pump's XmppClient, so it is built after the pump, and OnXmppClosed
  // resets it after the pump.
  m_lpLoginClient.reset(new LoginClient(m_lpXmppPump->client()));
  m_lpXmppPump->client()->SignalLogInput.connect(&debug_log_, &DebugLog::Input);
  m_lpXmppPump->client()->SignalLogOutput.connect(&debug_log_,
                                                  &DebugLog::Output);
  XmppSocket* socket = new XmppSocket(&settings, buzz::TLS_OPTION_WHEN_OFFERED);
  // The socket's close and backlog events reach this object and are handled on the login thread.
  socket->SignalCloseEvent.connect(this, &JNIXmppClient::OnXmppSocketClose);
  socket->SignalBacklog.connect(this, &JNIXmppClient::OnXmppSocketBacklog);
  // Backlog from an earlier sign-in must not count as lag for this one.
  m_bSignallingBehind = false;
  m_lpXmppPump->DoLogin(settings, socket, nullptr);
}

void JNIXmppClient::OnXmppStateChange(buzz::XmppEngine::State state, int p0,
                                      int p1) {
  // START and OPENING both map to CONNECTING. Other engine states change nothing here but are
  // still forwarded to the callback at the end.
  switch (state) {
    case buzz::XmppEngine::ENGINE_STATE_START:
      printf("connecting...\n");
      SetLoginState(JNI::E_LOGIN_CONNECTING);
      break;
    case buzz::XmppEngine::ENGINE_STATE_OPENING:
      printf("logging in...\n");
      SetLoginState(JNI::E_LOGIN_CONNECTING);
      break;
    case buzz::XmppEngine::ENGINE_STATE_OPEN: {
      ASSERT(IsOnLoginThread());
      std::string jid =
          m_lpXmppPump != nullptr ? m_lpXmppPump->client()->jid().Str() : "";
      printf("logged in...%s\n", jid.c_str());
      {
        // GetMyJID reads the JID from other threads.
        std::lock_guard<std::mutex> lock(m_dataLock);
        m_strMyJID = jid;
      }
      // GetMyJID answers only when both this flag and the state below say signed in.
      m_bLogined = true;
      SetLoginState(JNI::E_LOGIN_LOGGED_IN);
      // Peer setup runs as a later message on this thread, after this handler returns.
      // OnLoginComplete skips it if a sign-out was asked meanwhile.
      PostToLoginThread(MSG_LOGIN_COMPLETE);
      break;
    }
    case buzz::XmppEngine::ENGINE_STATE_CLOSED:
      ASSERT(IsOnLoginThread());
      printf("logged out...\n");
      // An asked sign-out has let go of the hub already.
      if (m_lpXmppPump != nullptr && m_eLoginState != JNI::E_LOGIN_LOGGING_OUT)
        m_lpXmppPump->SignInLost();
      m_bLogined = false;
      SetLoginState(JNI::E_LOGIN_LOGGED_OUT);
      // The pump and login client are destroyed by that later message, not inside this handler.
      PostToLoginThread(MSG_XMPP_CLOSED);
      break;
    default:
      break;
  }
  fflush(stdout);
  XmppStateChangeSubThread(state, p0, p1);
}

void JNIXmppClient::SetLoginState(JNI::eXmppLoginState state) {
  // exchange makes the swap atomic. The previous state changes only when the value really changes,
  // so START followed by OPENING (both CONNECTING) keeps the state from before connecting in
  // m_ePrevLoginState.
  JNI::eXmppLoginState old = m_eLoginState.exchange(state);
  if (old != state)
    m_ePrevLoginState = old;
}

void JNIXmppClient::OnLoginComplete() {
  // Either object may already have been reset by a close that ran before this message.
  if (m_lpXmppPump == nullptr || m_lpLoginClient == nullptr)
    return;
  // A sign-out asked while this message waited: peer work built now would
  // outlive the Logout that already returned (and, at quit, the process's
  // own globals).
  if (m_bLogoutAsked)
    return;
  m_lpXmppPump->InitP2P();
  m_bP2PReady = true;
  m_lpLoginClient->InitPresence();
  // This starts the heartbeat chain; each HeartBeat reposts the next one.
  HeartBeat();
}

void JNIXmppClient::HeartBeat() {
  if (!m_bRunning)
    return;
  // The ping goes out as its own queued message, separate from the delayed repost below.
  SendMessage("<ping/>");
  std::lock_guard<std::mutex> lock(m_threadLock);
  // Nothing is reposted once Shutdown has detached the thread, which ends the chain.
  if (m_lpLoginThread != nullptr)
    m_lpLoginThread->PostDelayed(m_nHeartBeatMs, this, MSG_HEART_BEAT);
}

int JNIXmppClient::SendMessage(const char* xml) {
  // Returns -1 for null xml or when no thread takes the post, and 0 once the message is queued.
  if (xml == nullptr)
    return -1;
  LOG(LS_VERBOSE) << "JNIXmppClient::SendMessage " << xml;
  return PostToLoginThread(MSG_SEND_MESSAGE, new SendMessageData(xml)) ? 0 : -1;
}

int JNIXmppClient::SendMessage(buzz::XmlElement* stanza) {
  LOG(LS_VERBOSE) << "JNIXmppClient::SendMessage ";
  // Always returns 0, whether or not the stanza was queued.
  if (stanza == nullptr || !HasLoginThread())
    return 0;
  PostToLoginThread(MSG_SEND_MESSAGE, new SendMessageData(stanza));
  return 0;
}

void JNIXmppClient::DoSendMessage(buzz::XmlElement* stanza) {
  LOG(LS_VERBOSE) << "JNIXmppClient::DoSendMessage " << stanza->Str();
  // Messages handled after OnXmppClosed has reset the login client are dropped.
  if (m_lpLoginClient != nullptr)
    m_lpLoginClient->SendMessage(stanza);
}

void JNIXmppClient::DoSendMessage(const char* text) {
  LOG(LS_VERBOSE) << "JNIXmppClient::DoSendMessage " << text;
  if (m_lpLoginClient != nullptr)
    m_lpLoginClient->SendMessage(text);
}

int JNIXmppClient::Logout() {
  // This is set first, from the caller's thread, so a MSG_LOGIN_COMPLETE still in the queue gives
  // up instead of building the peer layer.
  m_bLogoutAsked = true;
  // The LOGGING_OUT state tells the close handlers to skip SignInLost.
  SetLoginState(JNI::E_LOGIN_LOGGING_OUT);
  // Returns -1 when there is no thread; the flag and state set above stay as they are.
  if (!HasLoginThread())
    return -1;
  if (IsOnLoginThread()) {
    // Message 12 cannot run while this thread waits for it: tear the peer
    // layer down here, then disconnect in order.
    OnUnitP2PSession();
  } else {
    // Waiting only while the peer layer is up would return at once when the
    // sign-in has just opened and its peer layer is still being built (or
    // queued): wait for message 12 itself, which runs after both.
    m_bUnitP2PDone = false;
    PostToLoginThread(MSG_UNINIT_P2P);
    unsigned int t0 = XTickCount();
    // The tick difference is taken as unsigned, so if the counter wraps the elapsed time is still
    // right: t0 = 4294967000 and a later 200 give 496 ms. The loop gives up once more than 2000 ms
    // have passed, after about ten 200 ms sleeps.
    while (m_bP2PReady || !m_bUnitP2PDone) {
      msleep(kLogoutPollMs);
      if (static_cast<unsigned int>(XTickCount() - t0) > kLogoutWaitMs)
        break;
    }
    // Which way the wait ended: a sign-out that always ran into its cap
    // would look the same as a quick one to the caller.
    if (m_bP2PReady || !m_bUnitP2PDone)
      LOG(LS_WARNING) << "JNIXmppClient::Logout: the peer layer did not answer "
                      << "within " << kLogoutWaitMs << " ms";
    else
      LOG(LS_INFO) << "JNIXmppClient::Logout: the peer layer is down";
  }
  // The disconnect is queued after the peer teardown, and Logout does not wait for it; 0 means
  // only that it was posted.
  return PostToLoginThread(MSG_LOGOUT) ? 0 : -1;
}

void JNIXmppClient::OnUnitP2PSession() {
  if (m_lpXmppPump != nullptr)
    m_lpXmppPump->UninitP2P();
  m_bP2PReady = false;
  // The done flag is set last, so Logout's wait ends only after UninitP2P has returned.
  m_bUnitP2PDone = true;
}

void JNIXmppClient::OnLogout() {
  // The pump and login client survive this step; OnXmppClosed destroys them.
  if (m_lpXmppPump != nullptr) {
    m_lpXmppPump->UninitP2P();
    m_lpXmppPump->DoDisconnect();
  }
  m_bP2PReady = false;
}

void JNIXmppClient::OnXmppClosed() {
  // The pump first: its task runner ends the XMPP client that the login
  // client watches.
  m_lpXmppPump.reset();
  m_lpLoginClient.reset();
  m_bLogined = false;
  // This stops the heartbeat chain: a MSG_HEART_BEAT still queued now returns without sending.
  m_bRunning = false;
}

// Runs synchronously from Shutdown's Send, so sign-out and destruction both finish on the login
// thread before it is stopped.
void JNIXmppClient::OnTeardown() {
  OnLogout();
  OnXmppClosed();
}

void JNIXmppClient::OnXmppSocketClose(int error) {
  ASSERT(IsOnLoginThread());
  LOG(LS_INFO) << "JNIXmppClient::OnXmppSocketClose " << error;
  if (g_lpFuncOnXmppStateCallback != nullptr)
    g_lpFuncOnXmppStateCallback(100, error, 0);
  // The same rule as in the CLOSED state: SignInLost is skipped when the sign-out was asked.
  if (m_lpXmppPump != nullptr && m_eLoginState != JNI::E_LOGIN_LOGGING_OUT)
    m_lpXmppPump->SignInLost();
  // A client still signed in takes the full Logout path, which runs here on the login thread and
  // so tears the peer layer down inline; otherwise only the disconnect is queued.
  if (m_lpLoginClient != nullptr && m_lpLoginClient->IsLogined())
    Logout();
  else
    PostToLoginThread(MSG_LOGOUT);
}

void JNIXmppClient::OnXmppSocketBacklog() {
  ASSERT(IsOnLoginThread());
  // Nothing clears this flag during a sign-in; only OnLogin resets it, so SignallingLagged depends
  // on the time window alone.
  m_bSignallingBehind = true;
  m_nSignallingBehindTick = talk_base::Time();
}

bool JNIXmppClient::SignallingLagged(int within_ms) {
  ASSERT(IsOnLoginThread());
  // True only within within_ms of the last backlog. With a backlog at 1000 ms and within_ms of
  // 1000, a call at 1500 gives true and a call at 2500 gives false.
  return m_bSignallingBehind &&
         talk_base::TimeSince(m_nSignallingBehindTick) < within_ms;
}

int JNIXmppClient::GenTaskID() {
  // Ids run from 10001 to 32000 and then wrap: after 32000 the counter is over 31999, so it is
  // reset to 10000 and the next id is 10001.
  if (m_nTaskID > 31999)
    m_nTaskID = 10000;
  return ++m_nTaskID;
}

int JNIXmppClient::GenVNCTask() { return g_vncClientManager.QueryVNCClient(); }

void JNIXmppClient::SetAuthCode(const char* code) {
  std::string text = Text(code);
  // A code of exactly 32 characters is kept as it is; any other length, including empty, is passed
  // through MD5_32 first.
  std::string stored = text.size() == 32 ? text : MD5_32(text);
  std::lock_guard<std::mutex> lock(m_dataLock);
  m_strAuthCode = stored;
}

void JNIXmppClient::GetAuthCode(std::string& out) {
  std::lock_guard<std::mutex> lock(m_dataLock);
  out = m_strAuthCode;
}

void JNIXmppClient::SetMachineRoot(const char* root) {
  // A slash is always appended, so a null root gives "/".
  machine_root.Set(Text(root) + "/");
}

int JNIXmppClient::GetMyJID(std::string& out) {
  // Both the flag and the state must say signed in. The JID is read under m_dataLock because
  // OnXmppStateChange writes it on the login thread.
  if (!m_bLogined || m_eLoginState != JNI::E_LOGIN_LOGGED_IN)
    return -1;
  std::lock_guard<std::mutex> lock(m_dataLock);
  out = m_strMyJID;
  return 0;
}

void JNIXmppClient::SetSessionExtendConfig(unsigned int task, int option,
                                           int value) {
  // Runs on the caller's thread by design; only the login thread may touch
  // the pump, so hand it over there.
  PostToLoginThread(MSG_SESSION_EXTEND_CONFIG,
                    new FileTransMsg(task, option, value));
}

// Runs the current thread's queue until a message without a handler arrives whose id is in ids,
// and returns that id. Messages with a handler are dispatched inline; other handler-less ones are
// printed and dropped. Returns 0 once Get returns false.
int JNIXmppClient::Loop(const std::vector<unsigned int>& ids) {
  talk_base::Thread* current = talk_base::Thread::Current();
  talk_base::Message msg;
  while (current->Get(&msg)) {
    if (msg.phandler != nullptr) {
      msg.phandler->OnMessage(&msg);
      continue;
    }
    for (unsigned int id : ids) {
      if (id == msg.message_id)
        return static_cast<int>(id);
    }
    printf("orphaned message: %u\n", msg.message_id);
  }
  return 0;
}

void JNIXmppClient::XmppStateChange(buzz::XmppEngine::State state, int p0,
                                    int p1) {
  XmppStateChangeSubThread(state, p0, p1);
}

void JNIXmppClient::XmppStateChangeSubThread(buzz::XmppEngine::State state,
                                             int p0, int p1) {
  if (g_lpFuncOnXmppStateCallback != nullptr)
    g_lpFuncOnXmppStateCallback(state, p0, p1);
}

void JNIXmppClient::OnXmppMessageReceive(const char* xml) {
  XmppMessageReceiveSubThread(xml);
}

void JNIXmppClient::XmppMessageReceiveSubThread(const char* xml) {
  // The copy turns null into "" for the callback; the pointer passed to it is valid only during
  // the call.
  std::string copy = Text(xml);
  if (g_lpFuncOnXmppMsgReievedCallback != nullptr)
    g_lpFuncOnXmppMsgReievedCallback(copy.c_str());
}

void JNIXmppClient::OnXmppRequest(unsigned int id, const char* uid, int type,
                                  void* p0, void* p1) {
  if (g_lpFuncOnRequestCallback != nullptr)
    g_lpFuncOnRequestCallback(id, uid, type, p0, p1);
}

void JNIXmppClient::OnXmppRemoteFile(unsigned int id, const char* uid,
                                     int event, const char* text0,
                                     const char* text1) {
  // Texts are copied as in XmppMessageReceiveSubThread, while uid is passed on as given.
  std::string copy0 = Text(text0), copy1 = Text(text1);
  if (g_lpFuncOnXmppRemoteFileCallback != nullptr)
    g_lpFuncOnXmppRemoteFileCallback(id, uid, event, copy0.c_str(),
                                     copy1.c_str());
}

void JNIXmppClient::OnXmppFileTransferState(unsigned int id, int state) {
  // The state is queued so that the callback runs on the login thread. The SubThread variant below
  // calls the callback on whatever thread it is on, which is the path ProcessFileTransClient uses.
  PostToLoginThread(MSG_FILE_TRANS_STATE, new FileTransMsg(id, state, 0));
}

void JNIXmppClient::OnXmppFileTransferProgress(unsigned int id,
                                               unsigned long rate,
                                               unsigned long transferred,
                                               unsigned long total) {
  PostToLoginThread(MSG_FILE_TRANS_PROGRESS,
                    new FileTransProgressMsg(id, rate, transferred, total));
}

void JNIXmppClient::OnXmppFileTransferStateSubThread(unsigned int id,
                                                     int state) {
  if (g_lpFuncOnFileTransCallback != nullptr)
    g_lpFuncOnFileTransCallback(id, state, nullptr, nullptr);
}

void JNIXmppClient::OnXmppFileTransferProgressSubThread(
    unsigned int id, unsigned long rate, unsigned long transferred,
    unsigned long total) {
  if (g_lpFuncOnFileTransProgressCallback != nullptr)
    g_lpFuncOnFileTransProgressCallback(id, rate, transferred, total);
}

// Work requests. m_bLogined stands for "login client and pump exist and the
// stream is open": it is written on the login thread while they exist.

int JNIXmppClient::SetFile(const char* jid, const char* local,
                           const char* remote, unsigned long size) {
  // This id comes from CreateRandomNonZeroId, while GetFile uses GenTaskID's range. Each request
  // returns its id even if the post is refused.
  if (!m_bLogined)
    return -1;
  int id = static_cast<int>(talk_base::CreateRandomNonZeroId());
  PostToLoginThread(MSG_TRANS_FILE,
                    new FileTransData(id, Text(jid), Text(local),
                                      Text(remote), size, true, 0));
  return id;
}

int JNIXmppClient::GetFile(const char* jid, const char* local,
                           const char* remote, unsigned long size) {
  if (!m_bLogined)
    return -1;
  int id = GenTaskID();
  PostToLoginThread(MSG_TRANS_FILE,
                    new FileTransData(id, Text(jid), Text(local),
                                      Text(remote), size, false, 0));
  return id;
}

int JNIXmppClient::QueryRemoteControl(const char* uid, const char* pwd,
                                      bool view_only, int encoding,
                                      int quality, int mode) {
  // The VNC settings change before the sign-in check, so they apply even when this call returns 0.
  g_vncClientManager.SetVNCConfig(static_cast<JNI::eVNCEncoding>(encoding),
                                  static_cast<JNI::eVNCQuality>(quality));
  return QueryRemoteControl(uid, pwd, view_only, mode);
}

int JNIXmppClient::QueryRemoteControl(const char* uid, const char* pwd,
                                      bool view_only, int mode) {
  // Remote-control requests return 0, not -1, when not signed in or when uid is null.
  if (!m_bLogined || uid == nullptr)
    return 0;
  int id = GenVNCTask();
  PostToLoginThread(MSG_REMOTE_CONTROL,
                    new RemoteControlData(id, uid, Text(pwd), view_only, mode));
  return id;
}

// The two unnamed int arguments are ignored.
int JNIXmppClient::RequestRemoteControl(const char* uid, bool view_only, int,
                                        int, int mode) {
  if (!m_bLogined || uid == nullptr)
    return 0;
  int id = GenVNCTask();
  PostToLoginThread(MSG_REMOTE_CONTROL,
                    new RemoteControlData(id, uid, view_only, mode));
  return id;
}

int JNIXmppClient::InviteRemoteControl(const char* uid, bool view_only) {
  if (!m_bLogined || uid == nullptr)
    return 0;
  int id = GenVNCTask();
  PostToLoginThread(MSG_INVITE_REMOTE_CONTROL,
                    new InviteRemoteControlData(id, uid, view_only));
  return id;
}

int JNIXmppClient::DisconnectRemoteControl(unsigned int id, bool async) {
  if (!m_bLogined)
    return -1;
  // The async form queues the request and returns; the other form waits in Send until the login
  // thread has handled it.
  if (async) {
    PostToLoginThread(MSG_DISCONNECT_REMOTE_CONTROL,
                      new FreeRemoteControlData(id));
    return 0;
  }
  talk_base::Thread* thread;
  {
    std::lock_guard<std::mutex> lock(m_threadLock);
    // The pointer is read under the lock but used after it, so Send is never made while holding
    // m_threadLock.
    thread = m_lpLoginThread.get();
  }
  if (thread != nullptr)
    thread->Send(this, MSG_DISCONNECT_REMOTE_CONTROL,
                 new FreeRemoteControlData(id));
  return 0;
}

int JNIXmppClient::TerminateRemoteControl(unsigned int id, int reason) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_TERMINATE_REMOTE_CONTROL,
                    new FreeRemoteControlData(id, reason));
  return 0;
}

int JNIXmppClient::AcceptRemoteControl(unsigned int id) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_ACCEPT_REMOTE_CONTROL, new FreeRemoteControlData(id));
  return 0;
}

int JNIXmppClient::SendLocalFile(unsigned int id, const char* jid,
                                 const char* path) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_SEND_LOCAL_FILE,
                    new SendLocalFileData(id, Text(jid), Text(path)));
  return static_cast<int>(id);
}

int JNIXmppClient::ResponseFileReqeust(unsigned int id, int answer,
                                       const char* path) {
  if (!m_bLogined)
    return -1;
  SendLocalFileData* data = new SendLocalFileData(id, answer);
  // The path matters only for answer 0, which Dispatch treats as accept; 1 means refuse and 2
  // means cancel, and any other value is ignored.
  if (answer == 0)
    data->text2 = Text(path);
  PostToLoginThread(MSG_RESPONSE_FILE_REQUEST, data);
  return 0;
}

int JNIXmppClient::TerminateFileTransfer(unsigned int id, int reason) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_TERMINATE_FILE_TRANS,
                    new TerminateFileTransData(id, reason));
  return 0;
}

int JNIXmppClient::DownloadFile(unsigned int id, const char* jid,
                                const char* local, const char* remote) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_DOWNLOAD_FILE, new DownloadFileData(id, Text(jid),
                                                            Text(local),
                                                            Text(remote)));
  return static_cast<int>(id);
}

int JNIXmppClient::UploadFile(unsigned int id, const char* jid,
                              const char* local, const char* remote) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_UPLOAD_FILE, new UploadFileData(id, Text(jid),
                                                        Text(local),
                                                        Text(remote)));
  return static_cast<int>(id);
}

int JNIXmppClient::InitRemoteFileManager(const char* uid, const char* pwd) {
  if (!m_bLogined)
    return -1;
  int id = static_cast<int>(talk_base::CreateRandomNonZeroId());
  PostToLoginThread(MSG_QUERY_REMOTE_FTP,
                    new RemoteFtpData(id, Text(uid), Text(pwd)));
  return id;
}

int JNIXmppClient::UninitRemoteFileManager(unsigned int id) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_CLOSE_REMOTE_FTP, new RemoteFtpData(id));
  return 0;
}

int JNIXmppClient::SessionPipeOperate(unsigned int id, const char* operation,
                                      const char* param0, const char* param1) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_SESSION_PIPE_OPERATE,
                    new FileManagerData(id, "", "", Text(operation),
                                        Text(param0), Text(param1)));
  return 0;
}

int JNIXmppClient::InitStreamProxyClient(const char* uid, const char* key,
                                         const char* info) {
  if (!m_bLogined)
    return -1;
  int id = static_cast<int>(talk_base::CreateRandomNonZeroId());
  // The key travels in the pwd field and info in extra; Dispatch passes them to QueryStreamProxy
  // in that order.
  RemoteFtpData* data = new RemoteFtpData(id, Text(uid), Text(key));
  data->extra = Text(info);
  PostToLoginThread(MSG_QUERY_STREAM_PROXY, data);
  return id;
}

int JNIXmppClient::UninitStreamProxyClient(unsigned int id) {
  if (!m_bLogined)
    return -1;
  PostToLoginThread(MSG_CLOSE_STREAM_PROXY, new RemoteFtpData(id));
  return 0;
}

int JNIXmppClient::RemoteControlOpt(unsigned int, int, void*, void*) {
  // The pump lives on the login thread; the option call has no caller yet.
  return -1;
}

int JNIXmppClient::GetFileManageTradeID(const char* uid) {
  return g_remoteFileManager.GenFileManagerItemTradeID(uid);
}

int JNIXmppClient::InitFileTransfer() {
  // Only makes a random non-zero id; nothing is posted.
  return static_cast<int>(talk_base::CreateRandomNonZeroId());
}

void JNIXmppClient::OnMessage(talk_base::Message* msg) {
  ASSERT(IsOnLoginThread());
  Dispatch(msg);
  // Every payload belongs to its message and is freed here after Dispatch, whether it was posted
  // or sent. The field is then nulled so the message no longer points at it.
  delete msg->pdata;
  msg->pdata = nullptr;
}

// Works in three stages. First come lifecycle messages that need no payload, then messages that
// need a payload but not the pump, then pump work. A message missing its payload is logged and
// dropped.
void JNIXmppClient::Dispatch(talk_base::Message* msg) {
  TamoXmppPump* pump = m_lpXmppPump.get();
  talk_base::MessageData* pdata = msg->pdata;
  switch (msg->message_id) {
    case MSG_LOGIN:
      OnLogin();
      return;
    case MSG_LOGIN_COMPLETE:
      OnLoginComplete();
      return;
    case MSG_XMPP_CLOSED:
      OnXmppClosed();
      return;
    case MSG_UNINIT_P2P:
      OnUnitP2PSession();
      return;
    case MSG_HEART_BEAT:
      HeartBeat();
      return;
    case MSG_LOGOUT:
      OnLogout();
      return;
    case MSG_TEARDOWN:
      OnTeardown();
      return;
    default:
      break;
  }
  if (!VERIFY(msg->pdata != NULL)) {
    LOG(LS_ERROR) << "no payload for message " << msg->message_id;
    return;
  }
  switch (msg->message_id) {
    case MSG_SEND_MESSAGE: {
      SendMessageData* data = static_cast<SendMessageData*>(pdata);
      if (data->stanza != nullptr)
        DoSendMessage(data->stanza.get());
      else
        DoSendMessage(data->text.c_str());
      return;
    }
    case MSG_FILE_TRANS_STATE: {
      FileTransMsg* data = static_cast<FileTransMsg*>(pdata);
      OnXmppFileTransferStateSubThread(data->id, data->state);
      return;
    }
    case MSG_FILE_TRANS_PROGRESS: {
      FileTransProgressMsg* data = static_cast<FileTransProgressMsg*>(pdata);
      OnXmppFileTransferProgressSubThread(data->id, data->rate,
                                          data->transferred, data->total);
      return;
    }
    default:
      break;
  }
  // From here on, work arriving after OnXmppClosed is dropped silently, including the
  // g_remoteFileManager cases below that never touch the pump.
  if (pump == nullptr)
    return;
  switch (msg->message_id) {
    case MSG_TRANS_FILE: {
      FileTransData* d = static_cast<FileTransData*>(pdata);
      if (d->send)
        pump->SetFile(d->id, d->text1, d->text2, d->text3, d->size);
      else
        pump->GetFile(d->id, d->text1, d->text2, d->text3, d->size);
      break;
    }
    case MSG_SEND_LOCAL_FILE: {
      SendLocalFileData* d = static_cast<SendLocalFileData*>(pdata);
      pump->SendLocalFile(d->id, d->text1, d->text2);
      break;
    }
    case MSG_RESPONSE_FILE_REQUEST: {
      SendLocalFileData* d = static_cast<SendLocalFileData*>(pdata);
      if (d->answer == 0)
        pump->AcceptFileRequest(d->id, d->text2);
      else if (d->answer == 1)
        pump->RefuseFileRequest(d->id);
      else if (d->answer == 2)
        pump->CancelFileRequest(d->id);
      break;
    }
    case MSG_TERMINATE_FILE_TRANS: {
      TerminateFileTransData* d = static_cast<TerminateFileTransData*>(pdata);
      pump->TerminateFileTrans(d->id, d->reason);
      break;
    }
    case MSG_DOWNLOAD_FILE: {
      SendLocalFileData* d = static_cast<SendLocalFileData*>(pdata);
      pump->DownloadFile(d->id, d->text1, d->text2, d->text3);
      break;
    }
    case MSG_UPLOAD_FILE: {
      SendLocalFileData* d = static_cast<SendLocalFileData*>(pdata);
      pump->UploadFile(d->id, d->text1, d->text2, d->text3);
      break;
    }
    case MSG_REMOTE_CONTROL: {
      RemoteControlData* d = static_cast<RemoteControlData*>(pdata);
      if (d->isRequest)
        pump->RequestRemoteControl(d->id, d->uid, d->viewOnly, d->mode);
      else
        pump->QueryRemoteControl(d->id, d->uid, d->pwd, d->viewOnly, d->mode);
      break;
    }
    case MSG_DISCONNECT_REMOTE_CONTROL:
      pump->DisconnectRemoteControl(
          static_cast<FreeRemoteControlData*>(pdata)->id);
      break;
    case MSG_TERMINATE_REMOTE_CONTROL: {
      FreeRemoteControlData* d = static_cast<FreeRemoteControlData*>(pdata);
      pump->TermianteRemoteControl(d->id, d->reason);
      break;
    }
    case MSG_ACCEPT_REMOTE_CONTROL:
      pump->AcceptRemoteControl(static_cast<FreeRemoteControlData*>(pdata)->id);
      break;
    case MSG_INVITE_REMOTE_CONTROL: {
      RemoteControlData* d = static_cast<RemoteControlData*>(pdata);
      pump->InviteRemoteControl(d->id, d->uid, d->viewOnly);
      break;
    }
    case MSG_QUERY_REMOTE_FTP: {
      RemoteFtpData* d = static_cast<RemoteFtpData*>(pdata);
      pump->QueryRemoteFtp(d->id, d->uid, d->pwd);
      break;
    }
    case MSG_CLOSE_REMOTE_FTP:
      pump->CloseRemoteFtp(static_cast<RemoteFtpData*>(pdata)->id);
      break;
    case MSG_SESSION_PIPE_OPERATE: {
      FileManagerData* d = static_cast<FileManagerData*>(pdata);
      pump->SessionPipeOperate(d->id, d->text3, d->text4, d->text5);
      break;
    }
    case MSG_SESSION_EXTEND_CONFIG: {
      FileTransMsg* d = static_cast<FileTransMsg*>(pdata);
      // FileTransMsg carries the task, option and value in its id, state and extra fields.
      pump->SetSessionExtendConfig(d->id, d->state, d->extra);
      break;
    }
    case MSG_QUERY_STREAM_PROXY: {
      RemoteFtpData* d = static_cast<RemoteFtpData*>(pdata);
      pump->QueryStreamProxy(d->id, d->uid, d->pwd, d->extra);
      break;
    }
    case MSG_CLOSE_STREAM_PROXY:
      pump->CloseStreamProxy(static_cast<RemoteFtpData*>(pdata)->id);
      break;
    case MSG_INIT_REMOTE_FILE: {
      RemoteFtpData* d = static_cast<RemoteFtpData*>(pdata);
      g_remoteFileManager.InitRemoteFile(d->uid.c_str(), d->pwd.c_str());
      break;
    }
    case MSG_QUERY_REMOTE_FILE: {
      FileManagerData* d = static_cast<FileManagerData*>(pdata);
      g_remoteFileManager.QueryRemoteFile(d->text1.c_str(), d->text2.c_str(),
                                          d->text3.c_str(), d->text4.c_str(),
                                          d->text5.c_str());
      break;
    }
    case MSG_UNINIT_REMOTE_FILE:
      g_remoteFileManager.UninitRemoteFile(
          static_cast<RemoteFtpData*>(pdata)->uid.c_str());
      break;
    // These make the same calls as MSG_TRANS_FILE, but the message id fixes the direction instead
    // of the send flag.
    case MSG_TEST_GET_FILE: {
      FileTransData* d = static_cast<FileTransData*>(pdata);
      pump->GetFile(d->id, d->text1, d->text2, d->text3, d->size);
      break;
    }
    case MSG_TEST_SET_FILE: {
      FileTransData* d = static_cast<FileTransData*>(pdata);
      pump->SetFile(d->id, d->text1, d->text2, d->text3, d->size);
      break;
    }
    default:
      break;
  }
}
