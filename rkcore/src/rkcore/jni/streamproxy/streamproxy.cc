/*
 * Lets authorized peers open tunnels whose streams are piped to a local server address. A
 * stream-proxy query reaches Filter through the global IQ filter chain; the hub checks the peer's
 * code, and the peer is let through the gate and answered authorized, or answered unauthorized. A
 * later incoming tunnel with a valid description is accepted only from a peer in the gate, after
 * InitStreamProxy and within the total and per-peer limits. Each accepted stream becomes a
 * StreamProxyItem given the description's address; items leave the mutex-guarded list when
 * destroyed and are deleted through a posted message when their session ends.
 */
#include "rkcore/src/rkcore/jni/streamproxy/streamproxy.h"

#include <algorithm>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "rkcore/src/rkcore/jni/src/rkiqresponse.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxyformat.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxynames.h"
#include "talk/base/logging.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

// StreamProxyItem.

StreamProxyItem::StreamProxyItem(talk_base::Thread* thread,
                                 const std::string& jid, unsigned int task_id,
                                 cricket::Session* session,
                                 talk_base::StreamInterface* stream)
    : OwnedTunnelStream(stream),
      BaseSessionPipe(thread, jid, session, stream),
      m_strJid(jid),
      m_nTaskID(task_id),
      m_strExtendIp("127.0.0.1"),
      m_nExtendPort(0) {}

StreamProxyItem::~StreamProxyItem() {
  // A connection still held when the item goes is reset unless its far
  // end finished.
  DisconnectFromInnerSrv(true);
  // Signalled last so the stream proxy unlists the item; items deleted by ClearItems were
  // disconnected first and are not reported.
  SignalDestroy(this);
}

void StreamProxyItem::SetExtendSrv(const char* ip, int port) {
  // A null ip falls back to loopback; the port is kept as given, 0 until set.
  m_strExtendIp = ip != nullptr ? ip : "127.0.0.1";
  m_nExtendPort = port;
}

bool StreamProxyItem::ConnectToExtendSrv() {
  return BaseSessionPipe::ConnectToExtendSrv(m_strExtendIp, m_nExtendPort);
}

// StreamProxy.

StreamProxy::StreamProxy(PeerWorkHub* hub) : m_lpHub(hub), m_lpThread(nullptr) {
  // Registered for the object's whole life and unregistered in the destructor after the items are
  // gone.
  g_rkIQFilter.RegisterFilter(this);
}

StreamProxy::~StreamProxy() {
  ClearItems();
  g_rkIQFilter.UnregisterFilter(this);
}

int StreamProxy::InitStreamProxy() {
  // Session-end deletions are posted to this thread, and incoming tunnels are declined until it is
  // set.
  m_lpThread = talk_base::Thread::Current();
  return 0;
}

void StreamProxy::UninitStreamProxy() {
  ClearItems();
  // A new sign-in starts with nobody let in.
  m_gate.Clear();
}

// Claims every stanza that reads as a stream-proxy query, whatever its act, so the rest of the
// chain does not see it; only the query act gets an answer.
bool StreamProxy::Filter(const buzz::XmlElement* stanza) {
  StreamProxyQuery query;
  if (!ReadStreamProxyQuery(stanza, &query))
    return false;
  if (query.act == StreamProxyQuery::E_ACT_QUERY)
    OnNewQuery(query.id, query.from, query.key, query.ip, query.port);
  return true;
}

// The query's ip and port are not used; an accepted tunnel takes its address from its own
// description.
void StreamProxy::OnNewQuery(const std::string& id, const std::string& from,
                             const std::string& key, const std::string&,
                             int) {
  // Only this client's own code lets a peer in: never an empty one, and not
  // the fixed access key, which every copy of the program would share.
  if (m_lpHub != nullptr && m_lpHub->CheckPeerCode(from, key)) {
    m_gate.Authorize(from);
    OnReqeustResponse(id, from, E_RESPONSE_AUTHORIZED);
  } else {
    LOG(LS_INFO) << "stream proxy query from " << from << ": unauthorized";
    OnReqeustResponse(id, from, E_RESPONSE_UNAUTHORIZED);
  }
}

// The ret attribute carries the code as text, and a code of 0 or more also adds an empty token
// child. Returns -1 without a hub or services, otherwise what ResponseRKIQ returns.
int StreamProxy::OnReqeustResponse(const std::string& id,
                                   const std::string& from, eResponse code) {
  if (m_lpHub == nullptr || m_lpHub->Services() == nullptr)
    return -1;
  std::map<std::string, std::string> attributes = {
      {"ret", StreamProxyRetText(code)}};
  std::map<std::string, std::string> children;
  if (code >= 0)
    children["token"] = "";
  return ResponseRKIQ(id.c_str(), from.c_str(), "result", "query",
                      rks::NS_RKS_STREAMPROXY, attributes, children);
}

int StreamProxy::ResponseRKIQ(
    const char* id, const char* to, const char* type, const char* name,
    const char* ns, const std::map<std::string, std::string>& attributes,
    const std::map<std::string, std::string>& children) {
  ClientServices* services = m_lpHub != nullptr ? m_lpHub->Services() : nullptr;
  if (services == nullptr)
    return -1;
  return services->SendMessage(
      ComposeRKIQ(id, to, type, name, ns, attributes, children).c_str());
}

// Returns 0 only when the description is not a stream-proxy one; a declined, failed or accepted
// tunnel returns 1.
int StreamProxy::OnIncomingTunnel(cricket::TunnelSessionClient* client,
                                  buzz::Jid jid, std::string description,
                                  cricket::Session* session) {
  StreamProxyDescription d;
  StreamProxyDescriptionResult result =
      ParseStreamProxyDescription(description, &d);
  if (result == E_DESCRIPTION_NOT_OURS)
    return 0;
  const char* refusal = nullptr;
  if (result != E_DESCRIPTION_OK) {
    // Checks run in a fixed order (description, gate, started, room), and the first that fails
    // gives the reason that is logged.
    refusal = result == E_DESCRIPTION_NO_TOKEN     ? "no token"
              : result == E_DESCRIPTION_BAD_ID     ? "bad id"
              : result == E_DESCRIPTION_BAD_ADDRESS ? "bad address"
                                                    : "bad port";
  } else if (!m_gate.IsAuthorized(jid.Str())) {
    refusal = "peer not authorized";
  } else if (m_lpThread == nullptr) {
    refusal = "not started";
  } else {
    // Room is checked under the same mutex that guards every change to the item list.
    tamo::autolock lock(&m_mutex);
    if (!HasRoomLocked(jid.Str()))
      refusal = "too many tunnels";
  }
  if (refusal != nullptr) {
    LOG(LS_WARNING) << "stream proxy tunnel from " << jid.Str()
                    << " declined: " << refusal;
    if (client != nullptr && session != nullptr)
      client->DeclineTunnel(session);
    return 1;
  }
  if (client != nullptr)
    SetTunnelNoDelay(client->FindTunnel(session));
  talk_base::StreamInterface* stream =
      client != nullptr ? client->AcceptTunnel(session) : nullptr;
  if (stream == nullptr)
    return 1;
  OnNewStreamAccept(d.task_id, jid, stream, session, d.ip.c_str(), d.port);
  if (m_lpHub != nullptr)
    m_lpHub->NetworkManagerUpdating();
  return 1;
}

// The caller holds m_mutex. The list is full at kMaxItems items whoever asks; otherwise items
// whose JID string equals the peer's, resource included, are counted against kMaxItemsPerPeer.
bool StreamProxy::HasRoomLocked(const std::string& jid) const {
  if (m_items.size() >= kMaxItems)
    return false;
  size_t mine = 0;
  for (StreamProxyItem* item : m_items) {
    if (item->Jid() == jid)
      ++mine;
  }
  return mine < kMaxItemsPerPeer;
}

void StreamProxy::OnNewStreamAccept(unsigned int task_id,
                                    const buzz::Jid& initiator,
                                    talk_base::StreamInterface* stream,
                                    cricket::Session* session, const char* ip,
                                    int port) {
  StreamProxyItem* item;
  {
    tamo::autolock lock(&m_mutex);
    item = new StreamProxyItem(talk_base::Thread::Current(), initiator.Str(),
                               task_id, session, stream);
    // The three handlers are connected before the item is listed and before ProcessStream runs, so
    // no report is missed.
    item->SignalDestroy.connect(this, &StreamProxy::OnItemDestroy);
    item->SignalSessionTerminate.connect(this,
                                         &StreamProxy::OnItemSessionTerminate);
    item->SignalSessionEstablished.connect(this,
                                           &StreamProxy::OnItemSessionEstabish);
    item->SetExtendSrv(ip, port);
    m_items.push_back(item);
  }
  // Outside the lock: an open stream is handled at once, and a failing
  // connection reaches back into the list.
  item->ProcessStream();
}

// Deletion is posted to a later turn rather than done here, so the item is not deleted while it is
// still emitting the signal.
void StreamProxy::OnItemSessionTerminate(StreamProxyItem* item) {
  if (m_lpThread != nullptr)
    m_lpThread->Post(this, MSG_DELETE_PROXY_ITEM, new StreamProxyItemData(item));
}

// Called from the item's destructor; an item that is no longer listed is simply not found.
void StreamProxy::OnItemDestroy(StreamProxyItem* item) {
  tamo::autolock lock(&m_mutex);
  auto it = std::find(m_items.begin(), m_items.end(), item);
  if (it != m_items.end())
    m_items.erase(it);
}

// OnMessage relies on this: an item already deleted after its message was posted is no longer
// listed, so it is not deleted twice.
bool StreamProxy::ItemExists(StreamProxyItem* item) {
  tamo::autolock lock(&m_mutex);
  return std::find(m_items.begin(), m_items.end(), item) != m_items.end();
}

// Returns the first item with the task id, or null.
StreamProxyItem* StreamProxy::FindItemByTaskID(unsigned int task_id) {
  for (StreamProxyItem* item : m_items) {
    if (item->TaskID() == task_id)
      return item;
  }
  return nullptr;
}

size_t StreamProxy::ItemCount() {
  tamo::autolock lock(&m_mutex);
  return m_items.size();
}

// The list is swapped out under the lock and the items are deleted outside it; with their signals
// disconnected, their destructors do not reach back into the list.
void StreamProxy::ClearItems() {
  std::vector<StreamProxyItem*> items;
  {
    tamo::autolock lock(&m_mutex);
    items.swap(m_items);
  }
  // Cut off from the stream proxy first: a deleted item reports nothing.
  for (StreamProxyItem* item : items) {
    item->SignalDestroy.disconnect(this);
    item->SignalSessionTerminate.disconnect(this);
    item->SignalSessionEstablished.disconnect(this);
    delete item;
  }
}

// Frees the message data for this id; messages with any other id are left alone.
void StreamProxy::OnMessage(talk_base::Message* msg) {
  if (msg->message_id != MSG_DELETE_PROXY_ITEM)
    return;
  StreamProxyItemData* data = static_cast<StreamProxyItemData*>(msg->pdata);
  if (data == nullptr)
    return;
  if (ItemExists(data->item))
    delete data->item;
  delete data;
}
