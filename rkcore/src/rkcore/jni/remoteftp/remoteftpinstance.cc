/*
 * Runs one viewer session of the remote file manager: it keeps the peer and a digest key, sends a
 * presence probe for a bare JID to learn the full one, then sends the file-manager query and maps
 * the answer to one signal. An admitted session builds its tunnel description from the token,
 * takes ownership of the tunnel stream, and starts the local server once the pipe is established.
 * Teardown runs through Disconnect, which reports event 9 and terminates the pipe at most once.
 */
#include "rkcore/src/rkcore/jni/remoteftp/remoteftpinstance.h"

#include <string.h>

#include <memory>

#include "rkcore/src/rkcore/jni/remoteftp/remoteftpnames.h"
#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/probequerytask.h"
#include "rkcore/src/rkcore/jni/src/remoteftptask.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/base/logging.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/jid.h"

RemoteFtpInstance::RemoteFtpInstance(unsigned int task_id,
                                     buzz::XmppIqTaskManager* manager,
                                     PeerWorkHub* hub)
    : m_lpIqTaskManager(manager), m_lpHub(hub), m_nTaskId(task_id) {
  // The port reaches the far folder without the code: it is the
  // application's alone.
  AcceptOwnProcessOnly();
}

RemoteFtpInstance::~RemoteFtpInstance() {
  Disconnect();
  // Fires after Disconnect, so listeners see the instance only once it is already torn down.
  SignalInstanceDestroy(this);
}

int RemoteFtpInstance::InitFtpInstance(const char* number, const char* code) {
  if (number != nullptr && code != nullptr) {
    SetFullUID(number);
    // Any 32-character text counts as a digest and is kept as is, even if it is not hex. Example:
    // "secret" (6 characters) is replaced by its MD5_32 form.
    m_strKey = code;
    // The code itself never travels unless it already is a digest.
    if (!m_strKey.empty() && m_strKey.size() != 32)
      m_strKey = MD5_32(m_strKey);
    buzz::Jid jid(number);
    // A bare JID has no resource to address, so a probe finds one first; a full JID goes straight
    // to the query below.
    if (jid.IsValid() && jid.resource().empty()) {
      std::string target = m_lpHub != nullptr
                               ? m_lpHub->PeerJidForNumber(number)
                               : std::string(number);
      if (m_lpIqTaskManager == nullptr)
        return -1;
      buzz::ProbeQueryTask* probe =
          new buzz::ProbeQueryTask(m_lpIqTaskManager, target.c_str());
      probe->SetUserData(0, this);
      probe->SignalTimeout.connect(this,
                                   &RemoteFtpInstance::OnProbeQueryTimeout);
      probe->SignalComplete.connect(this,
                                    &RemoteFtpInstance::OnProbeQueryComplete);
      // Returns 1 when the probe went out and -1 otherwise; the query follows later, from
      // OnUserAvailable.
      return probe->SendStanza() == 0 ? 1 : -1;
    }
  }
  // Also reached with both arguments null after a successful probe, so FullUID is by then the JID
  // the probe found.
  if (m_lpIqTaskManager == nullptr)
    return 0;
  buzz::RemoteFtpTask* query =
      m_strKey.empty()
          ? new buzz::RemoteFtpTask(m_lpIqTaskManager, FullUID().c_str())
          : new buzz::RemoteFtpTask(m_lpIqTaskManager, FullUID().c_str(),
                                    m_strKey.c_str());
  query->SignalTimeout.connect(this, &RemoteFtpInstance::OnFtpRequestTimeout);
  query->SignalComplete.connect(this,
                                &RemoteFtpInstance::OnFtpRequestComplete);
  query->SendStanza();
  return 0;
}

std::string RemoteFtpInstance::GetSessionDescription() {
  // A token from the answer wins; the key is used only when no token came.
  if (m_strToken.empty() && !m_strKey.empty())
    m_strToken = m_strKey.size() == 32 ? m_strKey : MD5_32(m_strKey);
  // Built as a tree, so a token with markup in it stays text.
  buzz::XmlElement root(rks::QN_RKS_FILEMANAGER, true);
  root.AddAttr(buzz::QName("", "id"), std::to_string(m_nTaskId));
  buzz::XmlElement* token = new buzz::XmlElement(rks::QN_RKS_FILEMANAGER_TOKEN);
  token->SetBodyText(m_strToken);
  root.AddElement(token);
  return root.Str();
}

int RemoteFtpInstance::SessionPipeOperate(unsigned int, const char* operation,
                                          const char* param0,
                                          const char* param1) {
  if (operation != nullptr && param0 != nullptr && param1 != nullptr &&
      strcmp(operation, "terminate") == 0 && strcmp(param0, "0") == 0 &&
      strcmp(param1, "0") == 0)
    TerminateCurrentSocket();
  // Returns -1 even when the connection was ended.
  return -1;
}

int RemoteFtpInstance::BindTunnel(talk_base::StreamInterface* stream,
                                  cricket::Session* session) {
  // The pipe owns the stream before the tunnel is set up, so the stream is freed with the instance
  // whatever OnTunnelCreate returns.
  m_owned_stream.reset(stream);
  return OnTunnelCreate(stream, session);
}

int RemoteFtpInstance::Disconnect() {
  // Guards against a second event 9 when the destructor follows an explicit Disconnect.
  if (m_bDisconnected)
    return 0;
  m_bDisconnected = true;
  ClientServices* services = m_lpHub != nullptr ? m_lpHub->Services() : nullptr;
  if (services != nullptr)
    services->OnXmppRemoteFile(m_nTaskId, FullUID().c_str(), 9, "", "");
  Terminate();
  return 0;
}

void RemoteFtpInstance::OnProbeQueryTimeout(buzz::XmppIqTask*) {
  OnUserUnavailable();
}

void RemoteFtpInstance::OnProbeQueryComplete(buzz::XmppIqTask* task) {
  std::string jid = static_cast<buzz::ProbeQueryTask*>(task)->GetRKJID();
  // An empty JID means the probe found no reachable client.
  if (jid.empty()) {
    OnUserUnavailable();
    return;
  }
  SetFullUID(jid);
  // Sends the query to the JID just set.
  OnUserAvailable();
}

void RemoteFtpInstance::OnFtpRequestTimeout(buzz::XmppIqTask*) {
  SignalRequestTimeout(this);
}

void RemoteFtpInstance::OnFtpRequestComplete(buzz::XmppIqTask* task) {
  buzz::RemoteFtpTask* query = static_cast<buzz::RemoteFtpTask*>(task);
  // The answer is stored even when the token is refused, but the token is not.
  m_strAnswer = query->GetRet();
  if (query->GetToken().size() > kMaxTokenLength) {
    LOG(LS_WARNING) << "file manager answer with a token of "
                    << query->GetToken().size() << " characters refused";
    SignalRequestRefused(this);
    return;
  }
  m_strToken = query->GetToken();
  // Matching is case-sensitive: "Authorized" or a missing ret falls to the refusal.
  if (m_strAnswer == "accept")
    SignalRequestAccept(this);
  else if (m_strAnswer == "authorized")
    SignalRequestAuthorized(this);
  else if (m_strAnswer == "unauthorized")
    SignalRequestUnauthorized(this);
  else
    SignalRequestRefused(this);
}

void RemoteFtpInstance::OnUserAvailable() { InitFtpInstance(nullptr, nullptr); }

void RemoteFtpInstance::OnUserUnavailable() { SignalUserUnavailable(this); }

void RemoteFtpInstance::OnStateNotify(int state) {
  SignalInstanceState(this, state);
  // The state is reported first; the local server starts only once the tunnel is established.
  if (state == E_STATE_ESTABISHED)
    StartInnerServer();
}
