/*
 * Keeps the session tunnels of one client by sid and routes incoming rks:p2p IQs to them. Filter
 * picks the action in the stanza. The OnSessionTunnel* methods then set the tunnel's state, with
 * received or sent depending on whether a stanza came with it, and raise the matching signal.
 * Reject, terminate and release then post the sid to the thread that built the manager. OnMessage
 * later deletes the tunnel there, so a tunnel is never deleted inside its own signal. Removal from
 * the map and the destructor take lock_.
 */
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"

#include <memory>

#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace RKP2P {

namespace {
const buzz::StaticQName QN_SESSION_ID = {"", "id"};
}  // namespace

// The reason sent when a request is refused without a tunnel.
const char RKP2PSessionManager::kRefusedReason[] = "refused";

// The constructing thread receives every destroy message, so it needs a message loop.
RKP2PSessionManager::RKP2PSessionManager(StanzaSender sender)
    : thread_(talk_base::Thread::Current()), sender_(sender) {
  ASSERT(thread_ != NULL);
}

RKP2PSessionManager::~RKP2PSessionManager() {
  // The map is swapped out under the lock, and the tunnels are deleted after it is released.
  // Disconnecting first keeps a dying tunnel's release signal from posting another destroy.
  std::map<std::string, RKP2PSessionTunnel*> doomed;
  {
    std::lock_guard<std::mutex> lock(lock_);
    doomed.swap(m_mapSessionTunnels);
  }
  for (auto& entry : doomed) {
    entry.second->SignalTunnelRelease.disconnect(this);
    delete entry.second;
  }
}

RKP2PSessionTunnel* RKP2PSessionManager::AddTunnel(const std::string& jid,
                                                   const std::string& sid,
                                                   const std::string& body) {
  // The tunnel takes the new session. An existing entry with the same sid would be overwritten,
  // which is why callers check first.
  RKP2PSessionTunnel* tunnel =
      new RKP2PSessionTunnel(new RKP2PSession(jid, sid, body, sender_));
  tunnel->SignalTunnelRelease.connect(
      this, &RKP2PSessionManager::OnSessionTunnelRelease);
  m_mapSessionTunnels[sid] = tunnel;
  return tunnel;
}

RKP2PSessionTunnel* RKP2PSessionManager::CreateSessionTunnel(
    const std::string& jid, const std::string& body) {
  // Draws again until the sid is not held, so AddTunnel never overwrites here.
  std::string sid = talk_base::CreateRandomString(16);
  while (m_mapSessionTunnels.count(sid) != 0)
    sid = talk_base::CreateRandomString(16);
  return AddTunnel(jid, sid, body);
}

RKP2PSessionTunnel* RKP2PSessionManager::FindSessionTunnel(
    const std::string& sid) {
  auto it = m_mapSessionTunnels.find(sid);
  return it == m_mapSessionTunnels.end() ? NULL : it->second;
}

// Counts requests from this JID that arrived and still have no stream. This is the per-peer limit
// Filter enforces.
size_t RKP2PSessionManager::PendingFrom(const std::string& jid) const {
  size_t pending = 0;
  for (const auto& entry : m_mapSessionTunnels) {
    RKP2PSessionTunnel* tunnel = entry.second;
    if (tunnel->GetSessionTunnelState() ==
            RKP2PSessionTunnel::E_ST_REQUEST_RECEIVED &&
        tunnel->GetStream() == NULL && tunnel->GetJID() == jid)
      ++pending;
  }
  return pending;
}

// Answers false only when the stanza is not an IQ with a query and session. Any rks:p2p session
// stanza answers true, even when it is ignored.
bool RKP2PSessionManager::Filter(const buzz::XmlElement* stanza) {
  if (stanza == NULL || stanza->Name() != buzz::QName(buzz::QN_IQ))
    return false;
  const buzz::XmlElement* query = stanza->FirstNamed(QN_RKSP2P_QUERY);
  if (query == NULL)
    return false;
  const std::string& from = stanza->Attr(buzz::QN_FROM);
  const buzz::XmlElement* session = query->FirstNamed(QN_RKSP2P_SESSION);
  if (session == NULL)
    return false;
  const std::string& sid = session->Attr(QN_SESSION_ID);
  const buzz::XmlElement* accept = session->FirstNamed(QN_RKSP2P_ACCEPT);
  const buzz::XmlElement* request = session->FirstNamed(QN_RKSP2P_REQUEST);
  const buzz::XmlElement* reject = session->FirstNamed(QN_RKSP2P_REJECT);
  const buzz::XmlElement* terminate = session->FirstNamed(QN_RKSP2P_TERMINATE);
  const buzz::XmlElement* info = session->FirstNamed(QN_RKSP2P_INFO);
  RKP2PSessionTunnel* tunnel = FindSessionTunnel(sid);
  // Only the session's own peer may move it.
  bool own = tunnel != NULL && tunnel->GetSession() != NULL &&
             tunnel->GetJID() == from;
  // Only the first action present is handled, in this order: accept, request, reject, terminate,
  // info.
  if (accept != NULL) {
    if (own)
      OnSessionTunnelAccept(tunnel, accept);
  } else if (request != NULL) {
    if (tunnel != NULL) {
      // A second request for a sid held: the first tunnel stays untouched.
      LOG(LS_WARNING) << "RKP2P: request for a sid already held ignored";
    } else if (SignalSessionTunnelRequest.is_empty() ||
               PendingFrom(from) >= kMaxPendingPerPeer || from.empty()) {
      // Nobody could answer it, or the peer already waits for answers.
      RKP2PSession refused(from, sid, "", sender_);
      if (!from.empty())
        refused.Reject(kRefusedReason);
    } else {
      // The new tunnel has an empty body and enters REQUEST_RECEIVED before the signal fires.
      OnSessionTunnelRequest(AddTunnel(from, sid, ""), request);
    }
  } else if (reject != NULL) {
    if (own)
      OnSessionTunnelReject(tunnel, reject);
  } else if (terminate != NULL) {
    if (own)
      OnSessionTunnelTerminate(tunnel, terminate);
  } else if (info != NULL) {
    if (own)
      tunnel->GetSession()->OnSessoinInfoMessage(info);
  }
  return true;
}

int RKP2PSessionManager::AcceptSession(const std::string& sid) {
  RKP2PSessionTunnel* tunnel = FindSessionTunnel(sid);
  if (tunnel == NULL)
    return -1;
  // A NULL element marks the accept as local (ACCEPT_SENT). This method sends no stanza itself.
  OnSessionTunnelAccept(tunnel, NULL);
  return 0;
}

int RKP2PSessionManager::TerminateSession(const std::string& sid,
                                          const std::string& reason) {
  RKP2PSessionTunnel* tunnel = FindSessionTunnel(sid);
  if (tunnel == NULL)
    return -1;
  if (RKP2PSession* session = tunnel->GetSession()) {
    // With a stream, or for a request we sent, the peer is told terminate. An incoming request not
    // yet answered is rejected instead.
    if (tunnel->GetStream() != NULL ||
        tunnel->GetSessionTunnelState() == RKP2PSessionTunnel::E_ST_REQUEST_SENT)
      session->Terminate(reason);
    else
      session->Reject(reason);
  }
  // The tunnel then becomes TERMINATE_SENT and its destroy is posted.
  OnSessionTunnelTerminate(tunnel, NULL);
  return 0;
}

// A sid that is no longer held returns at once. This absorbs repeated destroy posts for one
// tunnel.
void RKP2PSessionManager::DestroySessionTunnel(const std::string& sid) {
  RKP2PSessionTunnel* tunnel = NULL;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = m_mapSessionTunnels.find(sid);
    if (it == m_mapSessionTunnels.end())
      return;
    tunnel = it->second;
    m_mapSessionTunnels.erase(it);
  }
  // Deleted outside the lock: its destruction raises signals.
  tunnel->SignalTunnelRelease.disconnect(this);
  delete tunnel;
}

void RKP2PSessionManager::PostDestroy(RKP2PSessionTunnel* tunnel) {
  // The sid is posted, not the pointer. If reject and then release both post for one tunnel, the
  // second message finds no entry and does nothing.
  if (thread_ != NULL)
    thread_->Post(this, MSG_DESTROY_SESSION_TUNNEL,
                  new DeleteTSData(tunnel->GetSID()));
}

void RKP2PSessionManager::OnSessionTunnelRequest(
    RKP2PSessionTunnel* tunnel, const buzz::XmlElement* element) {
  tunnel->SetSessionTunnelState(element != NULL
                                    ? RKP2PSessionTunnel::E_ST_REQUEST_RECEIVED
                                    : RKP2PSessionTunnel::E_ST_REQUEST_SENT);
  SignalSessionTunnelRequest(tunnel, element);
}

void RKP2PSessionManager::OnSessionTunnelAccept(
    RKP2PSessionTunnel* tunnel, const buzz::XmlElement* element) {
  tunnel->SetSessionTunnelState(element != NULL
                                    ? RKP2PSessionTunnel::E_ST_ACCEPT_RECEIVED
                                    : RKP2PSessionTunnel::E_ST_ACCEPT_SENT);
  SignalSessionTunnelAccept(tunnel, element);
}

void RKP2PSessionManager::OnSessionTunnelReject(
    RKP2PSessionTunnel* tunnel, const buzz::XmlElement* element) {
  tunnel->SetSessionTunnelState(element != NULL
                                    ? RKP2PSessionTunnel::E_ST_REJECT_RECEIVED
                                    : RKP2PSessionTunnel::E_ST_REJECT_SENT);
  SignalSessionTunnelReject(tunnel, element);
  PostDestroy(tunnel);
}

void RKP2PSessionManager::OnSessionTunnelTerminate(
    RKP2PSessionTunnel* tunnel, const buzz::XmlElement* element) {
  tunnel->SetSessionTunnelState(
      element != NULL ? RKP2PSessionTunnel::E_ST_TERMINATE_RECEIVED
                      : RKP2PSessionTunnel::E_ST_TERMINATE_SENT);
  SignalSessionTunnelTerminate(tunnel, element);
  PostDestroy(tunnel);
}

void RKP2PSessionManager::OnSessionTunnelRelease(RKP2PSessionTunnel* tunnel) {
  SignalSessionTunnelRelease(tunnel);
  PostDestroy(tunnel);
}

void RKP2PSessionManager::OnMessage(talk_base::Message* msg) {
  if (msg->message_id != MSG_DESTROY_SESSION_TUNNEL)
    return;
  // Takes ownership of the payload and clears pdata so it is freed exactly once.
  std::unique_ptr<DeleteTSData> data(static_cast<DeleteTSData*>(msg->pdata));
  msg->pdata = NULL;
  if (data)
    DestroySessionTunnel(data->sid);
}

}  // namespace RKP2P
