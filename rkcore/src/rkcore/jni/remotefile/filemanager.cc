/*
 * Turns accepted "filemanager" tunnels into FileManagerItem objects, each feeding its tunnel
 * stream to its own local file server, and keeps them in a list guarded by the manager's mutex.
 * OnIncomingTunnel checks the description, the gate and the caps; OnNewStreamAccept then builds
 * the item, wires its signals, lists it and starts its server. A session's terminate signal posts
 * message 0 to the thread that called InitFileManager, and OnMessage deletes the item there. The
 * item's destructor fires SignalDestroy, which unlists it and reports its end; ClearItems instead
 * empties the list first, disconnects the signals and reports each end itself.
 */
#include "rkcore/src/rkcore/jni/remotefile/filemanager.h"

#include <stdlib.h>

#include <algorithm>

#include "rkcore/src/rkcore/jni/filemgr/localfilesrv.h"
#include "rkcore/src/rkcore/jni/remoteftp/remoteftpnames.h"
#include "rkcore/src/rkcore/jni/src/authorizedjidgate.h"
#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"

// Set by the newest FileManager constructed; its destructor clears it only while it still points
// at that manager.
FileManager* g_lpFileManager = nullptr;

IRKFileMgr* GetRKFileMgr() { return g_lpFileManager; }

namespace {

// The client object's services of the hub, or null (a hub without a client
// object, as in tests, reports nothing).
ClientServices* ServicesOf(PeerWorkHub* hub) {
  return hub != nullptr ? hub->Services() : nullptr;
}

}  // namespace

FileManagerItem::FileManagerItem(talk_base::Thread* signalling_thread,
                                 const std::string& peer, unsigned int task_id,
                                 cricket::Session* session,
                                 talk_base::StreamInterface* stream,
                                 RemoteFileEventSink sink)
    : OwnedTunnelStream(stream),
      BaseSessionPipe(signalling_thread, peer, session, stream),
      m_strPeer(peer),
      m_nTaskId(task_id),
      m_sink(std::move(sink)) {}

// Members are still intact when SignalDestroy fires, so OnItemDestroy can read TaskID and Jid.
FileManagerItem::~FileManagerItem() {
  // A connection still held when the item goes is reset unless its far
  // end finished.
  DisconnectFromInnerSrv(true);
  UninitWebSrv();
  SignalDestroy(this);
}

bool FileManagerItem::InitWebSrv(const char* peer, const char*) {
  // A second call returns false and keeps the running server.
  if (m_lpLocalFileSrv != nullptr)
    return false;
  // Gives 30000 to 39999; an id of 123456 yields 3456 + 30000 = 33456.
  m_nWebSrvPort =
      static_cast<int>(talk_base::CreateRandomNonZeroId() % 10000) + 30000;
  m_lpLocalFileSrv.reset(new CLocalFileSrv(m_nTaskId, peer, nullptr, m_sink));
  if (m_lpLocalFileSrv->StartWebSrv(m_nWebSrvPort, m_nWebSrvPort) >= 0)
    return true;
  // Three taken ports would leave the session with a server that never
  // answers; any free port serves the pipe as well.
  int port = 0;
  // Port 0 asks for any free port, and the port reported back replaces m_nWebSrvPort so
  // ConnectToInnerWebSrv reaches it.
  if (m_lpLocalFileSrv->StartWebSrv(0, port) < 0)
    return false;
  m_nWebSrvPort = port;
  return true;
}

void FileManagerItem::UninitWebSrv() {
  if (m_lpLocalFileSrv != nullptr) {
    m_lpLocalFileSrv->StopWebSrv();
    m_lpLocalFileSrv.reset();
  }
}

bool FileManagerItem::WebSrvRunning() const {
  return m_lpLocalFileSrv != nullptr && m_lpLocalFileSrv->Running();
}

bool FileManagerItem::ConnectToInnerWebSrv() {
  // Uses whatever port InitWebSrv settled on, or 0 if it never ran.
  return ConnectToInnerSrv(m_nWebSrvPort);
}

FileManager::FileManager(PeerWorkHub* hub) : m_lpHub(hub) {
  g_lpFileManager = this;
}

FileManager::~FileManager() {
  ClearItems();
  if (g_lpFileManager == this)
    g_lpFileManager = nullptr;
}

int FileManager::InitFileManager(const std::string& jid) {
  m_ownJid = buzz::Jid(jid);
  // The calling thread receives the delete messages; until this is called, a terminated session
  // posts nothing and its item stays listed.
  m_lpDeleteThread = talk_base::Thread::Current();
  return 0;
}

void FileManager::UninitFileManager() { ClearItems(); }

void FileManager::SetFileMgrCallback(IRKFileMgrCallback* callback) {
  m_lpCallback = callback;
}

int FileManager::OnIncomingTunnel(cricket::TunnelSessionClient* client,
                                  buzz::Jid jid, std::string description,
                                  cricket::Session* session) {
  std::unique_ptr<buzz::XmlElement> root(buzz::XmlElement::ForStr(description));
  // A description that fails to parse yields null, so the tunnel is left to other components.
  if (root == nullptr || root->Name() != buzz::QName(rks::QN_RKS_FILEMANAGER))
    return 0;
  const std::string& id = root->Attr(buzz::QName("", "id"));
  const buzz::XmlElement* token =
      root->FirstNamed(rks::QN_RKS_FILEMANAGER_TOKEN);
  bool admitted = m_lpGate != nullptr && m_lpGate->IsAuthorized(jid.Str());
  // RoomFor, and its lock, is only reached for an admitted peer.
  bool room = admitted && RoomFor(jid.Str());
  // Only the session form is served, and only for an authorised peer; any
  // other tunnel is declined rather than left pending for ever.
  if (token == nullptr || !room || client == nullptr || session == nullptr) {
    LOG(LS_WARNING) << "file manager tunnel from " << jid.Str() << " declined"
                    << (!admitted ? ": not authorized"
                                  : !room ? ": too many sessions" : "");
    if (client != nullptr && session != nullptr)
      client->DeclineTunnel(session);
    // Returns 1 even when declining, since the tunnel was this component's.
    return 1;
  }
  SetTunnelNoDelay(client->FindTunnel(session));
  talk_base::StreamInterface* stream = client->AcceptTunnel(session);
  // If accepting yields no stream, nothing is listed.
  if (stream == nullptr)
    return 1;
  OnNewStreamAccept(id.c_str(), jid, token->BodyText().c_str(), stream,
                    session);
  if (m_lpHub != nullptr)
    m_lpHub->NetworkManagerUpdating();
  return 1;
}

void FileManager::OnNewStreamAccept(const char* id,
                                    const buzz::Jid& initiator,
                                    const char* token,
                                    talk_base::StreamInterface* stream,
                                    cricket::Session* session) {
  ClientServices* services = ServicesOf(m_lpHub);
  RemoteFileEventSink sink;
  if (services != nullptr) {
    // Without services the item gets an empty sink.
    sink = [services](unsigned int task, const std::string& peer, int event,
                      const std::string& t0, const std::string& t1) {
      services->OnXmppRemoteFile(task, peer.c_str(), event, t0.c_str(),
                                 t1.c_str());
    };
  }
  // A missing or non-numeric id attribute gives task id 0; duplicate ids are not checked.
  FileManagerItem* item = new FileManagerItem(
      talk_base::Thread::Current(), initiator.Str(),
      static_cast<unsigned int>(atol(id)), session, stream, sink);
  item->SignalDestroy.connect(this, &FileManager::OnItemDestroy);
  item->SignalSessionTerminate.connect(this,
                                       &FileManager::OnItemSessionTerminate);
  item->SignalSessionEstablished.connect(this,
                                         &FileManager::OnItemSessionEstabish);
  {
    tamo::autolock lock(&m_mutex);
    // Listed before the server starts, so an item whose server failed is still listed and its
    // stream still processed.
    m_items.push_back(item);
  }
  if (!item->InitWebSrv(initiator.Str().c_str(), token))
    LOG(LS_ERROR) << "file manager: no web server for " << initiator.Str();
  item->ProcessStream();
}

bool FileManager::RoomFor(const std::string& peer) {
  tamo::autolock lock(&m_mutex);
  // The total cap is checked first. Peers are compared by full JID text, so each resource of an
  // account has its own share of four.
  if (m_items.size() >= kMaxItems)
    return false;
  size_t held = static_cast<size_t>(
      std::count_if(m_items.begin(), m_items.end(),
                    [&peer](FileManagerItem* i) { return i->Jid() == peer; }));
  return held < kMaxItemsPerPeer;
}

FileManagerItem* FileManager::FindManagerItemByTaskID(unsigned int task_id) {
  // Walks the list without taking the mutex and returns the first item with that id.
  for (FileManagerItem* item : m_items) {
    if (item->TaskID() == task_id)
      return item;
  }
  return nullptr;
}

bool FileManager::ItemExists(FileManagerItem* item) {
  tamo::autolock lock(&m_mutex);
  return std::find(m_items.begin(), m_items.end(), item) != m_items.end();
}

size_t FileManager::ItemCount() {
  tamo::autolock lock(&m_mutex);
  return m_items.size();
}

void FileManager::ClearItems() {
  std::vector<FileManagerItem*> items;
  {
    tamo::autolock lock(&m_mutex);
    // Swapping under the lock and deleting outside it lets destructors run without the mutex held.
    items.swap(m_items);
  }
  for (FileManagerItem* item : items) {
    // Disconnected first, so the destructor's SignalDestroy never reaches OnItemDestroy and each
    // end is reported once, below.
    item->SignalDestroy.disconnect(this);
    item->SignalSessionTerminate.disconnect(this);
    item->SignalSessionEstablished.disconnect(this);
    // Copied before delete, since the item is gone afterwards.
    const unsigned int task = item->TaskID();
    const std::string peer = item->Jid();
    delete item;
    // A session that ends with the sign-in (stream drop, sign-out) has ended
    // as much as one its viewer closed: the application hears of it alike.
    ReportItemEnded(task, peer);
  }
}

void FileManager::ReportItemEnded(unsigned int task_id,
                                  const std::string& peer) {
  if (m_lpCallback != nullptr)
    m_lpCallback->OnFileMgrEvent(1, peer.c_str(), nullptr);
  if (ClientServices* services = ServicesOf(m_lpHub))
    services->OnXmppRemoteFile(task_id, peer.c_str(), 9, "", "");
}

void FileManager::OnMessage(talk_base::Message* msg) {
  if (msg->message_id != 0)
    return;
  FileMgrItemData* data = static_cast<FileMgrItemData*>(msg->pdata);
  if (data == nullptr)
    return;
  // The pointer is only compared: ClearItems may have deleted this item after the post. The lock
  // is released before delete, so the destructor's OnItemDestroy can take it.
  if (ItemExists(data->item))
    delete data->item;
  delete data;
}

void FileManager::OnItemDestroy(FileManagerItem* item) {
  bool listed = false;
  {
    tamo::autolock lock(&m_mutex);
    auto it = std::find(m_items.begin(), m_items.end(), item);
    if (it != m_items.end()) {
      // Unlisting here keeps a later delete message for the same item from acting on it.
      m_items.erase(it);
      listed = true;
    }
  }
  // Items ClearItems already took off the list report nothing here.
  if (!listed)
    return;
  ReportItemEnded(item->TaskID(), item->Jid());
}

void FileManager::OnItemSessionTerminate(FileManagerItem* item) {
  // Deletion is posted rather than done here, because this runs inside the item's own
  // notification.
  if (m_lpDeleteThread != nullptr)
    m_lpDeleteThread->Post(this, 0, new FileMgrItemData(item));
}

void FileManager::OnItemSessionEstabish(FileManagerItem* item) {
  // Event 0 marks an established session.
  if (m_lpCallback != nullptr)
    m_lpCallback->OnFileMgrEvent(0, item->Jid().c_str(), nullptr);
}
