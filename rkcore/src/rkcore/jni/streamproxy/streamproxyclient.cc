/*
 * Runs stream-proxy requests from the asking side. StreamProxyClient makes one
 * StreamProxyClientItem for each NewProxyItem call and lists it, and the item sends its query
 * through the IQ task manager. The item turns the answer into one of five signals. The manager
 * reports each signal as an event code through OnStreamProxyClientEvent, then either opens a
 * tunnel whose description carries the item's token and endpoint, or posts the item's deletion.
 * Outside ClearInstance, items are removed by PostDeleteProxyItem, which unlists the item and
 * posts MSG_DELETE_CLIENT_ITEM to the thread recorded by StartProxyClient, where OnMessage deletes
 * it.
 */
#include "rkcore/src/rkcore/jni/streamproxy/streamproxyclient.h"

#include <string.h>

#include <algorithm>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/p2p/basesessionpipe.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/p2p/runpostednow.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "rkcore/src/rkcore/jni/src/streamproxytask.h"
#include "rkcore/src/rkcore/jni/streamproxy/streamproxyformat.h"
#include "talk/base/logging.h"
#include "talk/session/tunnel/tunnelsessionclient.h"

void OnStreamProxyClientEvent(const char* jid, unsigned int task_id, int code,
                              void* data) {
  // When no callback is set, the event is dropped without notice.
  if (g_lpFuncOnStreamProxyCallback != nullptr)
    g_lpFuncOnStreamProxyCallback(jid, task_id, code, data);
}

// StreamProxyClientItem.

StreamProxyClientItem::StreamProxyClientItem(unsigned int task_id,
                                             buzz::XmppIqTaskManager* manager)
    : OwnedTunnelStream(nullptr),
      m_lpIqTaskManager(manager),
      m_nTaskID(task_id) {}

StreamProxyClientItem::~StreamProxyClientItem() {
  // Disconnect runs before the destroy signal, so any state reported while terminating still
  // reaches a connected manager; the manager's destroy slot then unlists the item if it is still
  // listed.
  Disconnect();
  SignalClientItemDestroy(this);
}

int StreamProxyClientItem::InitProxyClientItem(const char* jid,
                                               const char* key,
                                               const char* info) {
  SetFullUID(jid != nullptr ? jid : "");
  // A 32-character key is kept as it is; any other non-empty key is replaced by its MD5_32, and an
  // empty key makes the task below use its key-less constructor.
  m_strKey = NormalizeStreamProxyKey(key != nullptr ? key : "");
  m_strExtendInfo = info != nullptr ? info : "";
  std::string ip;
  if (!GetIP(ip))
    ip = "127.0.0.1";
  buzz::StreamProxyClientTask* task =
      m_strKey.empty()
          ? new buzz::StreamProxyClientTask(m_lpIqTaskManager,
                                            FullUID().c_str())
          : new buzz::StreamProxyClientTask(m_lpIqTaskManager,
                                            FullUID().c_str(), m_strKey.c_str());
  task->SetExtendInfo(ip.c_str(), Port());
  task->SignalTimeout.connect(this, &StreamProxyClientItem::OnRequestTimeout);
  task->SignalComplete.connect(this, &StreamProxyClientItem::OnRequestComplete);
  // On success the task is left to its manager; this item only keeps its signal connections to it.
  if (task->SendStanza() != 0)
    delete task;  // without a manager nobody else would
  return 0;
}

bool StreamProxyClientItem::GetIP(std::string& ip) {
  std::string address;
  int port;
  // ReadStreamProxyExtendInfo fills port even when it fails; GetIP only keeps the address when an
  // "ip" string was present.
  if (!ReadStreamProxyExtendInfo(m_strExtendInfo, &address, &port))
    return false;
  ip = address;
  return true;
}

int StreamProxyClientItem::Port() {
  std::string address;
  int port;
  // The result is ignored: port is -1 unless the info holds an integer "port", whether or not it
  // also holds an ip.
  ReadStreamProxyExtendInfo(m_strExtendInfo, &address, &port);
  return port;
}

std::string StreamProxyClientItem::GetSessionDescription() {
  // Before an answer has supplied a token, the normalized key stands in, so the serving side still
  // receives the credential the query carried.
  if (m_strToken.empty() && !m_strKey.empty())
    m_strToken = m_strKey;
  std::string ip;
  if (!GetIP(ip))
    ip = "127.0.0.1";
  return WriteStreamProxyDescription(m_nTaskID, m_strToken, ip, Port());
}

int StreamProxyClientItem::BindTunnel(talk_base::StreamInterface* stream,
                                      cricket::Session* session) {
  // The item now owns the tunnel stream; OnTunnelCreate then attaches the pipe to it and its
  // session.
  m_owned_stream.reset(stream);
  return OnTunnelCreate(stream, session);
}

int StreamProxyClientItem::Disconnect() { return Terminate(); }

int StreamProxyClientItem::SessionPipeOperate(unsigned int, const char* operation,
                                              const char* param0,
                                              const char* param1) {
  // Only the exact triple ("terminate", "0", "0") acts, and it ends just the current local
  // connection, not the tunnel; null arguments are ignored.
  if (operation != nullptr && strcmp(operation, "terminate") == 0 &&
      param0 != nullptr && strcmp(param0, "0") == 0 && param1 != nullptr &&
      strcmp(param1, "0") == 0)
    TerminateCurrentSocket();
  // Returns -1 in every case, whether or not it acted.
  return -1;
}

void StreamProxyClientItem::OnRequestComplete(buzz::XmppIqTask* task) {
  buzz::StreamProxyClientTask* query =
      static_cast<buzz::StreamProxyClientTask*>(task);
  m_strToken = query->GetToken();
  m_strRet = query->GetRet();
  // The task's own signals are cut first so that a late timeout or a second completion from the
  // same task cannot reach this item again.
  task->SignalTimeout.disconnect(this);
  task->SignalComplete.disconnect(this);
  // Any other ret text, including "refused" or an empty one, is reported as a refusal.
  if (m_strRet == "accept")
    SignalRequestAccept(this);
  else if (m_strRet == "authorized")
    SignalRequestAuthorized(this);
  else if (m_strRet == "unauthorized")
    SignalRequestUnauthorized(this);
  else
    SignalRequestRefused(this);
}

void StreamProxyClientItem::OnRequestTimeout(buzz::XmppIqTask* task) {
  task->SignalTimeout.disconnect(this);
  task->SignalComplete.disconnect(this);
  SignalRequestTimeout(this);
}

void StreamProxyClientItem::OnStateNotify(int state) {
  SignalClientItemState(this, state);
  // The state is reported first, then the local listener is started, so the manager sees the
  // established state before anything the listener reports.
  if (state == E_STATE_ESTABISHED)
    StartInnerServer();
}

// StreamProxyClient.

StreamProxyClient::StreamProxyClient(PeerWorkHub* hub)
    : m_lpThread(nullptr), m_lpHub(hub), m_lpIqTaskManager(nullptr) {
  // The filter is registered for the whole lifetime and removed in the destructor only after every
  // item is gone.
  g_rkIQFilter.RegisterFilter(this);
}

StreamProxyClient::~StreamProxyClient() {
  // Items still listed, and those whose deletion is posted, go with the
  // manager.
  ClearInstance();
  g_rkIQFilter.UnregisterFilter(this);
}

void StreamProxyClient::StartProxyClient() {
  // Must run on the login thread before NewProxyItem; every posted deletion targets this thread.
  m_lpThread = talk_base::Thread::Current();
}

void StreamProxyClient::Event(StreamProxyClientItem* item, int code,
                              void* data) {
  OnStreamProxyClientEvent(item->FullUID().c_str(), item->TaskID(), code, data);
}

int StreamProxyClient::NewProxyItem(unsigned int task_id, const char* jid,
                                    const char* key, const char* info) {
  // Until StartProxyClient has run and the hub has a tunnel session client, no item is made and
  // nothing is reported to the application.
  if (m_lpHub == nullptr || m_lpHub->TunnelSessoinClient() == nullptr ||
      m_lpThread == nullptr) {
    LOG(LS_ERROR) << "Session manager not ready";
    return -1;
  }
  StreamProxyClientItem* item =
      new StreamProxyClientItem(task_id, m_lpIqTaskManager);
  item->SignalRequestAccept.connect(this, &StreamProxyClient::OnRequestAccept);
  item->SignalRequestAuthorized.connect(this,
                                        &StreamProxyClient::OnRequestAuthorized);
  item->SignalRequestUnauthorized.connect(
      this, &StreamProxyClient::OnRequestUnauthorized);
  item->SignalRequestTimeout.connect(this, &StreamProxyClient::OnRequestTimeout);
  item->SignalRequestRefused.connect(this, &StreamProxyClient::OnRequestRefused);
  item->SignalInnerReady.connect(this, &StreamProxyClient::OnInnerReady);
  item->SignalViewerEstablished.connect(this,
                                        &StreamProxyClient::OnViewerEstabished);
  item->SignalViewerDisconnected.connect(
      this, &StreamProxyClient::OnViewerDisconnected);
  item->SignalClientItemState.connect(this,
                                      &StreamProxyClient::OnProxyClientItemState);
  item->SignalClientItemDestroy.connect(
      this, &StreamProxyClient::OnProxyClientItemDestroy);
  {
    // The item is listed before its query goes out, so an answer or failure that arrives at once
    // finds it listed and PostDeleteProxyItem can remove it.
    tamo::autolock lock(&m_mutex);
    m_items.push_back(item);
  }
  item->InitProxyClientItem(jid, key, info);
  // The outcome reaches the application only through events, so the return value carries nothing.
  return -1;
}

StreamProxyClientItem* StreamProxyClient::FindItem(unsigned int task_id) {
  // Several items may share a task id; only the first listed is returned.
  tamo::autolock lock(&m_mutex);
  for (StreamProxyClientItem* item : m_items) {
    if (item->TaskID() == task_id)
      return item;
  }
  return nullptr;
}

int StreamProxyClient::DeleteProxyItem(unsigned int task_id) {
  StreamProxyClientItem* item = FindItem(task_id);
  // FindItem drops the lock before this call; PostDeleteProxyItem checks again under the lock that
  // the item is still listed.
  if (item != nullptr)
    PostDeleteProxyItem(item);
  return 0;
}

int StreamProxyClient::PostDeleteProxyItem(StreamProxyClientItem* item) {
  tamo::autolock lock(&m_mutex);
  auto it = std::find(m_items.begin(), m_items.end(), item);
  // An item already unlisted, whether posted or destroyed, gives -1, so a second trigger (for
  // example a timeout followed by a terminated state) posts no second deletion.
  if (it == m_items.end() || m_lpThread == nullptr)
    return -1;
  // Unlisting happens before the post, so FindItem and ItemCount stop seeing the item while its
  // deletion is pending.
  m_items.erase(it);
  m_lpThread->Post(this, MSG_DELETE_CLIENT_ITEM, new PtrData(item));
  return 0;
}

bool StreamProxyClient::FindSessionIdByTaskId(unsigned int task_id,
                                              std::string& sid) {
  tamo::autolock lock(&m_mutex);
  for (StreamProxyClientItem* item : m_items) {
    // Items without a session yet are skipped, so a later item of the same task can answer instead
    // of the first.
    if (item->TaskID() == task_id && item->Session() != nullptr) {
      sid = item->Session()->id();
      return true;
    }
  }
  return false;
}

void StreamProxyClient::ClearInstance() {
  std::vector<StreamProxyClientItem*> items;
  {
    tamo::autolock lock(&m_mutex);
    // The list is emptied before any item is deleted, so a terminated state reported during an
    // item's teardown finds it unlisted and no deletion is posted for it.
    items.swap(m_items);
  }
  for (StreamProxyClientItem* item : items)
    delete item;
  // Items already unlisted for a posted deletion hold their tunnel stream
  // and listener until it runs: it runs now, before the sessions go.
  RunPostedNow(m_lpThread, this, MSG_DELETE_CLIENT_ITEM);
}

size_t StreamProxyClient::ItemCount() {
  tamo::autolock lock(&m_mutex);
  // Items whose deletion is posted but has not run are no longer counted.
  return m_items.size();
}

void StreamProxyClient::OpenTunnel(StreamProxyClientItem* item) {
  cricket::TunnelSessionClient* tunnels =
      m_lpHub != nullptr ? m_lpHub->TunnelSessoinClient() : nullptr;
  cricket::TunnelSession* tunnel =
      tunnels != nullptr
          ? tunnels->CreateTunnelEx(buzz::Jid(item->FullUID()),
                                    item->GetSessionDescription())
          : nullptr;
  // With no tunnel client or a failed CreateTunnelEx the item is removed without any event of its
  // own; the application has only the accept or authorized event sent just before.
  if (tunnel == nullptr) {
    PostDeleteProxyItem(item);
    return;
  }
  SetTunnelNoDelay(tunnel);
  // BindTunnel takes ownership of the tunnel's stream for the item.
  item->BindTunnel(tunnel->GetStream(), tunnel->GetSession());
  m_lpHub->NetworkManagerUpdating();
}

void StreamProxyClient::OnRequestAccept(StreamProxyClientItem* item) {
  // The token pointer is valid only while the item lives, so the callback must copy it during the
  // call.
  Event(item, 101, const_cast<char*>(item->Token()));
  OpenTunnel(item);
}

void StreamProxyClient::OnRequestAuthorized(StreamProxyClientItem* item) {
  Event(item, 0, const_cast<char*>(item->Token()));
  OpenTunnel(item);
}

void StreamProxyClient::OnRequestUnauthorized(StreamProxyClientItem* item) {
  Event(item, -2, nullptr);
  PostDeleteProxyItem(item);
}

void StreamProxyClient::OnRequestRefused(StreamProxyClientItem* item) {
  Event(item, 103, nullptr);
  PostDeleteProxyItem(item);
}

void StreamProxyClient::OnRequestTimeout(StreamProxyClientItem* item) {
  int port = static_cast<int>(item->InnerPort());
  // The data points to a local int, readable only during the callback.
  Event(item, 102, &port);
  PostDeleteProxyItem(item);
}

void StreamProxyClient::OnInnerReady(StreamProxyClientItem* item) {
  int port = static_cast<int>(item->InnerPort());
  Event(item, 100, &port);
}

void StreamProxyClient::OnViewerEstabished(StreamProxyClientItem* item) {
  Event(item, 104, nullptr);
}

void StreamProxyClient::OnViewerDisconnected(StreamProxyClientItem* item) {
  Event(item, 105, nullptr);
}

void StreamProxyClient::OnDataPortReady(StreamProxyClientItem* item, int port) {
  Event(item, 10, &port);
}

void StreamProxyClient::OnDataChannelEstabished(StreamProxyClientItem* item) {
  Event(item, 4, nullptr);
}

void StreamProxyClient::OnProxyClientItemState(StreamProxyClientItem* item,
                                               int state) {
  // States other than these three produce no event.
  if (state == P2PSessionPipe::E_STATE_ESTABISHED) {
    Event(item, 3, nullptr);
  } else if (state == P2PSessionPipe::E_STATE_DISCONNECT) {
    Event(item, 2, nullptr);
  } else if (state == P2PSessionPipe::kStateTerminated) {
    Event(item, 5, nullptr);
    // A terminated pipe reports event 5 and is then removed; an already unlisted item is left
    // untouched.
    PostDeleteProxyItem(item);
  }
}

void StreamProxyClient::OnProxyClientItemDestroy(StreamProxyClientItem* item) {
  tamo::autolock lock(&m_mutex);
  auto it = std::find(m_items.begin(), m_items.end(), item);
  if (it != m_items.end())
    m_items.erase(it);
}

void StreamProxyClient::OnMessage(talk_base::Message* msg) {
  // Other message ids and messages without data are ignored.
  if (msg->message_id != MSG_DELETE_CLIENT_ITEM || msg->pdata == nullptr)
    return;
  PtrData* data = static_cast<PtrData*>(msg->pdata);
  // Deleting the item runs its destructor, whose destroy signal finds it already unlisted.
  delete data->item;
  delete data;
}
