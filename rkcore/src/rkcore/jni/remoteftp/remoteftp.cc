/*
 * Implements the remote file manager registry. Filter receives each IQ through g_rkIQFilter. It
 * answers a "query" by checking the key with the hub's hook and entering the peer in m_gate, and
 * it hands request elements to m_processor, whose answer goes back through OnIQResult. The viewer
 * half creates RemoteFtpInstance objects, connects their signals to the OnFtp slots, and turns
 * each step into a numeric code reported through OnRemoteFileResponse. An instance leaves
 * m_instances under m_mutex before it is deleted; the deletion runs later as message 0 on the
 * deletion thread, or at once in ClearInstance.
 */
#include "rkcore/src/rkcore/jni/remoteftp/remoteftp.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/basesessionpipe.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/p2p/runpostednow.h"
#include "rkcore/src/rkcore/jni/remoteftp/remoteftpinstance.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "rkcore/src/rkcore/jni/src/rkiqresponse.h"
#include "rkcore/src/rkcore/jni/remoteftp/remoteftpnames.h"
#include "rkcore/src/rkcore/jni/src/filesharetask.h"
#include "rkcore/src/rkcore/jni/src/tamo_constants.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/jid.h"

namespace {

// The hub's code check, the client object's events and sender, reached
// through the hub when called (the hub's services are set before any
// stanza arrives).
ClientServices* ServicesOf(PeerWorkHub* hub) {
  return hub != nullptr ? hub->Services() : nullptr;
}

// Builds the hooks around the hub pointer captured by value. With a null hub, check_code refuses
// every code, so every query is answered unauthorized; notify drops events when the hub has no
// services.
RemoteFileRequestProcess::Hooks ClientHooks(PeerWorkHub* hub) {
  RemoteFileRequestProcess::Hooks hooks;
  hooks.check_code = [hub](const std::string& peer, const std::string& code) {
    return hub != nullptr && hub->CheckPeerCode(peer, code);
  };
  hooks.notify = [hub](unsigned int id, const std::string& peer, int event,
                       const std::string& t0, const std::string& t1) {
    ClientServices* services = ServicesOf(hub);
    if (services != nullptr)
      services->OnXmppRemoteFile(id, peer.c_str(), event, t0.c_str(),
                                 t1.c_str());
  };
  return hooks;
}

// Returns -1 without sending when no services are reachable, the same value ResponseRKIQ and
// OnIQResult return when they have no sender.
RemoteFtp::SendHook ClientSend(PeerWorkHub* hub) {
  return [hub](const std::string& text) {
    ClientServices* services = ServicesOf(hub);
    return services != nullptr ? services->SendMessage(text.c_str()) : -1;
  };
}

// The IQ's id as the task id: its leading decimal digits, 0 without any.
unsigned int TaskIdOf(const std::string& id) {
  // For id "12ab", atol stops at 'a' and gives 12; an id such as "ab" gives 0.
  return static_cast<unsigned int>(atol(id.c_str()));
}

// Maps the enum to the "ret" attribute; a value outside the four cases falls through to an empty
// string.
const char* ResponseText(RemoteFtp::eResponse value) {
  switch (value) {
    case RemoteFtp::E_RESPONSE_UNAUTHORIZED:
      return "unauthorized";
    case RemoteFtp::E_RESPONSE_REFUSED:
      return "refused";
    case RemoteFtp::E_RESPONSE_ACCEPT:
      return "accept";
    case RemoteFtp::E_RESPONSE_AUTHORIZED:
      return "authorized";
  }
  return "";
}

}  // namespace

RemoteFtp::RemoteFtp(PeerWorkHub* hub)
    : RemoteFtp(hub, ClientHooks(hub), ClientSend(hub)) {}

// m_hooks is declared before m_processor, so it copies hooks before the processor takes them by
// move; reversing that declaration order would leave m_hooks holding moved-from hooks.
RemoteFtp::RemoteFtp(PeerWorkHub* hub,
                     RemoteFileRequestProcess::Hooks hooks, SendHook send)
    : m_lpHub(hub),
      m_hooks(hooks),
      m_send(std::move(send)),
      m_processor(std::move(hooks)) {
  // Registration is the last step, so every member is built before g_rkIQFilter can offer a
  // stanza. The destructor unregisters before clearing sessions.
  g_rkIQFilter.RegisterFilter(this);
}

RemoteFtp::~RemoteFtp() {
  g_rkIQFilter.UnregisterFilter(this);
  // Sessions still open when the sign-in ends are closed with it: their
  // tunnels and listeners would otherwise outlive the hub they use.
  ClearInstance();
}

void RemoteFtp::StartRemoteFtpMgr() {
  // Must run on the login thread before any deletion is posted; until then, PostDeleteInstance
  // posts to whichever thread calls it.
  m_lpDeleteThread = talk_base::Thread::Current();
}

int RemoteFtp::NewFtpInstance(unsigned int task_id, const char* number,
                              const char* code) {
  // Without a tunnel client, no instance is created and no slot will ever report on this task id.
  if (m_lpHub == nullptr || m_lpHub->TunnelSessoinClient() == nullptr) {
    LOG(LS_ERROR) << "Session manager not ready";
    return -1;
  }
  // The instance is owned by m_instances once listed, and each signal is connected to a slot
  // below. sigslot drops those connections when either side is destroyed.
  RemoteFtpInstance* instance =
      new RemoteFtpInstance(task_id, m_lpIqTaskManager, m_lpHub);
  instance->SignalRequestAccept.connect(this, &RemoteFtp::OnFtpRequestAccept);
  instance->SignalRequestAuthorized.connect(this,
                                            &RemoteFtp::OnFtpRequestAuthorized);
  instance->SignalRequestUnauthorized.connect(
      this, &RemoteFtp::OnFtpRequestUnauthorized);
  instance->SignalRequestTimeout.connect(this, &RemoteFtp::OnFtpRequestTimeout);
  instance->SignalRequestRefused.connect(this, &RemoteFtp::OnFtpRequestRefused);
  instance->SignalUserUnavailable.connect(this,
                                          &RemoteFtp::OnFtpRequestUnavailable);
  instance->SignalInnerReady.connect(this, &RemoteFtp::OnFtpInnerReady);
  instance->SignalViewerEstablished.connect(this,
                                            &RemoteFtp::OnFtpViewerEstabished);
  instance->SignalInstanceState.connect(this, &RemoteFtp::OnFtpInstanceState);
  instance->SignalInstanceDestroy.connect(this,
                                          &RemoteFtp::OnFtpInstanceDestroy);
  instance->InitFtpInstance(number != nullptr ? number : "",
                            code != nullptr ? code : "");
  m_instances.push_back(instance);
  // Callers cannot tell success from the return value; they learn the outcome only from the codes
  // the slots report.
  return -1;
}

// Returns the first instance with that task id; later ones with the same id are never found here.
RemoteFtpInstance* RemoteFtp::FindInstance(unsigned int task_id) {
  for (RemoteFtpInstance* instance : m_instances) {
    if (instance->TaskID() == task_id)
      return instance;
  }
  return nullptr;
}

int RemoteFtp::DeleteFtpInstance(unsigned int task_id) {
  if (RemoteFtpInstance* instance = FindInstance(task_id))
    PostDeleteInstance(instance);
  return 0;
}

int RemoteFtp::PostDeleteInstance(RemoteFtpInstance* instance) {
  tamo::autolock lock(&m_mutex);
  // Erasing before posting makes deletion one-shot. If a terminate and another signal both call
  // this for one instance, the second call finds nothing and returns -1, so the instance is
  // deleted once.
  auto it = std::find(m_instances.begin(), m_instances.end(), instance);
  if (it == m_instances.end())
    return -1;
  m_instances.erase(it);
  talk_base::Thread* thread = m_lpDeleteThread != nullptr
                                  ? m_lpDeleteThread
                                  : talk_base::Thread::Current();
  // The PtrData is freed with the instance in OnMessage. Posting instead of deleting here lets the
  // instance finish the signal that led to this call.
  thread->Post(this, 0, new PtrData(instance));
  return 0;
}

int RemoteFtp::SessionPipeOperate(unsigned int task_id, const char* operation,
                                  const char* param0, const char* param1) {
  RemoteFtpInstance* instance = FindInstance(task_id);
  if (instance == nullptr)
    return -1;
  instance->SessionPipeOperate(task_id, operation, param0, param1);
  return 0;
}

bool RemoteFtp::FindSessionIdByTaskId(unsigned int task_id,
                                      std::string& session_id) {
  for (RemoteFtpInstance* instance : m_instances) {
    // Skips instances whose session OpenTunnel has not yet bound, and returns false when no match
    // has one.
    if (instance->TaskID() == task_id && instance->Session() != nullptr) {
      session_id = instance->Session()->id();
      return true;
    }
  }
  return false;
}

RemoteFtpInstance* RemoteFtp::FindBySession(cricket::Session* session) {
  tamo::autolock lock(&m_mutex);
  for (RemoteFtpInstance* instance : m_instances) {
    if (instance->Session() == session)
      return instance;
  }
  return nullptr;
}

// Both hand over after the lock is released: a terminate leads to
// PostDeleteInstance, which takes it.
bool RemoteFtp::OnSessionState(cricket::Session* session, int state) {
  RemoteFtpInstance* found = FindBySession(session);
  if (found == nullptr)
    return false;
  found->OnSessionState(session,
                        static_cast<cricket::BaseSession::State>(state));
  return true;
}

bool RemoteFtp::OnSessionError(cricket::Session* session, int error) {
  RemoteFtpInstance* found = FindBySession(session);
  if (found == nullptr)
    return false;
  found->OnSessionError(session,
                        static_cast<cricket::BaseSession::Error>(error));
  return true;
}

void RemoteFtp::ClearInstance() {
  std::vector<RemoteFtpInstance*> instances;
  {
    // The list is emptied under the lock and the instances are deleted outside it. Any
    // PostDeleteInstance or OnFtpInstanceDestroy reached during a deletion therefore finds an
    // empty list instead of a half-cleared one.
    tamo::autolock lock(&m_mutex);
    instances.swap(m_instances);
  }
  for (RemoteFtpInstance* instance : instances)
    delete instance;
  // Deletions already posted run now too: their sessions and streams are
  // about to go with the tunnel client.
  RunPostedNow(m_lpDeleteThread, this, 0);
}

void RemoteFtp::OnMessage(talk_base::Message* msg) {
  // Only message 0 carries an instance; any other id is ignored and its data left alone.
  if (msg->message_id != 0)
    return;
  PtrData* data = static_cast<PtrData*>(msg->pdata);
  if (data == nullptr)
    return;
  // Deletes the instance before its carrier; the void pointer is cast back to the type
  // PostDeleteInstance stored.
  delete static_cast<RemoteFtpInstance*>(data->ptr);
  delete data;
}

void RemoteFtp::Report(RemoteFtpInstance* instance, int code, void* data) {
  // The data pointer is passed through untouched. Callers pass the address of a local port or a
  // token, which is valid only during this call.
  OnRemoteFileResponse(instance->FullUID().c_str(), instance->TaskID(), code,
                       data);
}

void RemoteFtp::OpenTunnel(RemoteFtpInstance* instance, int code) {
  // The description first: a far side that answers with an empty token (as
  // this system's controlled side does) takes the key's digest as the
  // token, and the application sends that token as the "auth" of every
  // request; reported empty, its requests were all refused.
  std::string description = instance->GetSessionDescription();
  Report(instance, code, const_cast<char*>(instance->Token()));
  cricket::TunnelSessionClient* client =
      m_lpHub != nullptr ? m_lpHub->TunnelSessoinClient() : nullptr;
  cricket::TunnelSession* tunnel =
      client != nullptr
          ? client->CreateTunnelEx(buzz::Jid(instance->FullUID()), description)
          : nullptr;
  if (tunnel == nullptr) {
    // Nothing to wait for: the session ends (event 9, code 5).
    PostDeleteInstance(instance);
    return;
  }
  SetTunnelNoDelay(tunnel);
  instance->BindTunnel(tunnel->GetStream(), tunnel->GetSession());
  // Reached only after a tunnel exists, and client came from m_lpHub, so m_lpHub is non-null here.
  m_lpHub->NetworkManagerUpdating();
}

// Code 101 marks a request the peer accepted, and code 0 one already authorized by code. Both open
// the tunnel; only the reported code differs.
void RemoteFtp::OnFtpRequestAccept(RemoteFtpInstance* instance) {
  OpenTunnel(instance, 101);
}

void RemoteFtp::OnFtpRequestAuthorized(RemoteFtpInstance* instance) {
  OpenTunnel(instance, 0);
}

void RemoteFtp::OnFtpRequestUnauthorized(RemoteFtpInstance* instance) {
  Report(instance, -2, nullptr);
  PostDeleteInstance(instance);
}

// Timeout reports the inner port as code 102, then posts the deletion. Unauthorized (-2), refused
// (103) and unavailable (-1) below follow the same report-then-delete order.
void RemoteFtp::OnFtpRequestTimeout(RemoteFtpInstance* instance) {
  int port = static_cast<int>(instance->InnerPort());
  Report(instance, 102, &port);
  PostDeleteInstance(instance);
}

void RemoteFtp::OnFtpRequestRefused(RemoteFtpInstance* instance) {
  Report(instance, 103, nullptr);
  PostDeleteInstance(instance);
}

void RemoteFtp::OnFtpRequestUnavailable(RemoteFtpInstance* instance) {
  Report(instance, -1, nullptr);
  PostDeleteInstance(instance);
}

// Code 100 with the local port; the instance stays listed.
void RemoteFtp::OnFtpInnerReady(RemoteFtpInstance* instance) {
  int port = static_cast<int>(instance->InnerPort());
  Report(instance, 100, &port);
}

// Established reports 3 and disconnect reports 2 without ending the session. Only terminated
// reports 5 and posts the deletion; any other state reports nothing.
void RemoteFtp::OnFtpInstanceState(RemoteFtpInstance* instance, int state) {
  if (state == P2PSessionPipe::E_STATE_ESTABISHED) {
    Report(instance, 3, nullptr);
  } else if (state == P2PSessionPipe::E_STATE_DISCONNECT) {
    Report(instance, 2, nullptr);
  } else if (state == P2PSessionPipe::kStateTerminated) {
    Report(instance, 5, nullptr);
    PostDeleteInstance(instance);
  }
}

// Unlists without deleting, for an instance that is destroying itself; a later PostDeleteInstance
// for it then returns -1.
void RemoteFtp::OnFtpInstanceDestroy(RemoteFtpInstance* instance) {
  tamo::autolock lock(&m_mutex);
  auto it = std::find(m_instances.begin(), m_instances.end(), instance);
  if (it != m_instances.end())
    m_instances.erase(it);
}

// Code 4 for the data channel and code 10 with the data port; neither changes the list.
void RemoteFtp::OnFtpDataChannelEstabished(RemoteFtpInstance* instance) {
  Report(instance, 4, nullptr);
}

void RemoteFtp::OnFtpDataPortReady(RemoteFtpInstance* instance, int port) {
  Report(instance, 10, &port);
}

void RemoteFtp::Notify(unsigned int id, const std::string& peer, int event) {
  // Events carry empty texts; with no notify hook they are dropped.
  if (m_hooks.notify)
    m_hooks.notify(id, peer, event, "", "");
}

// Returns true to claim the stanza. Act "request" is claimed with no answer, and act "query" is
// always answered. A request element with data is claimed when the processor returns 0 (answered
// here) or 1. A missing query, request or data element, or any other result, leaves the stanza
// unclaimed.
bool RemoteFtp::Filter(const buzz::XmlElement* stanza) {
  if (stanza == nullptr)
    return false;
  const std::string& id = stanza->Attr(buzz::QN_ID);
  const std::string& from = stanza->Attr(buzz::QN_FROM);
  const buzz::XmlElement* query =
      stanza->FirstNamed(rks::QN_RKS_FILEMANAGER_QUERY);
  if (query == nullptr)
    return false;
  const std::string& act = query->Attr(tamo::QN_ACT);
  // The comparison is exact, so "QUERY" falls through to the request lookup and, lacking a request
  // element, is not claimed.
  if (act == "request")
    return true;
  if (act == "query") {
    const buzz::XmlElement* key = query->FirstNamed(rks::QN_RKS_FILEMANAGER_KEY);
    // A missing key element is passed as an empty key, which the code check then judges.
    OnNewQuery(id, from, key != nullptr ? key->BodyText() : std::string());
    return true;
  }
  const buzz::XmlElement* request =
      query->FirstNamed(rks::QN_RKS_FILEMANAGER_REQUEST);
  if (request == nullptr)
    return false;
  const buzz::XmlElement* data =
      request->FirstNamed(rks::QN_RKS_FILEMANAGER_DATA);
  if (data == nullptr)
    return false;
  const std::string& type = request->Attr(buzz::QN_TYPE);
  std::string answer;
  // The IQ id becomes the task id, so id "7" gives task 7; answer is used only when rc is 0.
  int rc = m_processor.OnWebSrvEvent(TaskIdOf(id), from, 0, type,
                                     data->BodyText(), answer);
  if (rc == 0) {
    OnIQResult(id, from, type, answer);
    return true;
  }
  return rc == 1;
}

void RemoteFtp::OnNewQuery(const std::string& id, const std::string& from,
                           const std::string& key) {
  // Event 1 marks the query, then 2 for a match or 3 for a refusal. For id "12ab" from v@d/rk_1, a
  // matching key yields events 1 and 2 on task 12 and a "ret" of "authorized".
  unsigned int task = TaskIdOf(id);
  Notify(task, from, 1);
  // Without an own code nobody is let in, an empty key included.
  if (m_hooks.check_code && m_hooks.check_code(from, key)) {
    // The gate is updated before the answer is sent, so the peer is already listed when it opens
    // its tunnel; the entry is the full JID the query came from.
    m_gate.Authorize(from);
    Notify(task, from, 2);
    OnReqeustResponse(id, from, E_RESPONSE_AUTHORIZED);
  } else {
    Notify(task, from, 3);
    OnReqeustResponse(id, from, E_RESPONSE_UNAUTHORIZED);
  }
}

int RemoteFtp::OnReqeustResponse(const std::string& id, const std::string& to,
                                 eResponse value) {
  std::map<std::string, std::string> attributes = {
      {"ret", ResponseText(value)}};
  std::map<std::string, std::string> children;
  // Only accept (0) and authorized (1) carry an empty token child; the two negative answers carry
  // none.
  if (value >= 0)
    children["token"] = "";
  return ResponseRKIQ(id.c_str(), to.c_str(), "result", "query",
                      rks::NS_RKS_FILEMANAGER, attributes, children);
}

int RemoteFtp::ResponseRKIQ(
    const char* id, const char* to, const char* type, const char* name,
    const char* ns, const std::map<std::string, std::string>& attributes,
    const std::map<std::string, std::string>& children) {
  // Composes the stanza only when a sender exists; otherwise returns -1.
  return m_send ? m_send(ComposeRKIQ(id, to, type, name, ns, attributes,
                                      children))
                : -1;
}

int RemoteFtp::OnIQResult(const std::string& id, const std::string& to,
                          const std::string& type, const std::string& data) {
  buzz::XmlElement iq(buzz::QN_IQ);
  iq.AddAttr(buzz::QN_ID, id);
  iq.AddAttr(buzz::QN_TO, to);
  iq.AddAttr(buzz::QN_TYPE, "result");
  // The query carries its namespace as a default xmlns. Each element built with new is added to
  // its parent, and iq owns the chain, so all are freed with iq.
  buzz::XmlElement* query =
      new buzz::XmlElement(rks::QN_RKS_FILEMANAGER_QUERY, true);
  buzz::XmlElement* response =
      new buzz::XmlElement(rks::QN_RKS_FILEMANAGER_RESPONSE);
  response->AddAttr(buzz::QN_TYPE, type);
  buzz::XmlElement* element =
      new buzz::XmlElement(rks::QN_RKS_FILEMANAGER_DATA);
  // An empty answer still yields an empty data element, so each answered request gets one response
  // element.
  if (!data.empty())
    element->SetBodyText(data);
  response->AddElement(element);
  query->AddElement(response);
  iq.AddElement(query);
  return m_send ? m_send(iq.Str()) : -1;
}
