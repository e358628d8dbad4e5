/*
 * RemoteControl runs the remote-control tasks of a sign-in. It keeps two lists. The first holds
 * the items: viewer or server side, over a Jingle tunnel or RKP2P. Each item is owned through an
 * ItemRecord together with the stream kept for it. The second holds the pending rk:p2p invitations
 * that Filter takes from incoming IQ stanzas, each given a new viewer task. Accepting or
 * terminating a task either answers a pending invitation with an IQ result or acts on the item
 * with that task. Session and tunnel endings are posted to the thread that listed the first item
 * and handled in OnMessage under m_mutex, which is also where items are deleted.
 */
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrol.h"

#include <json/value.h>

#include <algorithm>
#include <memory>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/json/json_reader.h"
#include "rkcore/src/rkcore/jni/json/json_writer.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/rkp2premotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/session.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/jid.h"

namespace {

// Filter claims only queries in this namespace whose type attribute is "remotecontrol", and
// MakeRequestAnswer writes the same pair into its answers.
const char kNsRkP2P[] = "rk:p2p";
const char kRemoteControlType[] = "remotecontrol";
const buzz::StaticQName kQnRkP2PQuery = {kNsRkP2P, "query"};
const buzz::StaticQName kQnType = {"", "type"};
const buzz::StaticQName kQnId = {"", "id"};
const buzz::StaticQName kQnTo = {"", "to"};
const buzz::StaticQName kQnFrom = {"", "from"};

// A member as text: strings as they are, booleans as "true"/"false"; absent
// members and values that are no text (numbers, arrays, objects) read as "".
std::string MemberText(const Json::Value& object, const char* name) {
  const Json::Value& v = object[name];
  if (v.isString())
    return v.asString();
  if (v.isBool())
    return v.asBool() ? "true" : "false";
  return std::string();
}

}  // namespace

// Registering with the global IQ filter is what makes Filter see incoming stanzas.
// m_ItemAllocThread stays null until the first item is listed, and until then every Post call here
// is skipped.
RemoteControl::RemoteControl(buzz::XmppClient* /*client*/,
                             ClientServices* services)
    : m_services(services), m_ItemAllocThread(nullptr) {
  g_rkIQFilter.RegisterFilter(this);
}

// Gives a new invitation its task number: from the services' generator when there are services,
// otherwise from the VNC client manager.
RemoteTaskId RemoteControl::NewViewerTask() {
  if (m_services != nullptr)
    return m_services->GenVNCTask();
  return g_vncClientManager.QueryVNCClient();
}

// The filter is unregistered first, so no invitation can arrive during teardown. Then the items
// are freed, and each pending invitation's viewer is deleted by its task.
RemoteControl::~RemoteControl() {
  g_rkIQFilter.UnregisterFilter(this);
  ClearRemoteControlItems();
  for (const _tagRemoteControlRequest& request : m_requests)
    DropRequestViewer(request);
  m_requests.clear();
}

// SignalDestroyed is disconnected before each item is freed. Otherwise the item's destructor would
// call OnRemoteControlItemDestroy, which takes m_mutex again while it is held here.
void RemoteControl::ClearRemoteControlItems() {
  tamo::autolock lock(&m_mutex);
  std::vector<ItemRecord> records;
  records.swap(m_items);
  for (ItemRecord& record : records) {
    RemoteControlItem* item = record.item.get();
    item->UninitRemoteControl();
    item->SignalState.disconnect(this);
    item->SignalDestroyed.disconnect(this);
    // The item is freed before its stream, so the stream is still alive while the item's
    // destructor runs.
    record.item.reset();
    record.stream.reset();
  }
}

// Only items that have both a stream and a session are terminated, with reason 0. Items still
// being set up are left alone.
void RemoteControl::TerminateRunningItems() {
  tamo::autolock lock(&m_mutex);
  for (ItemRecord& record : m_items) {
    RemoteControlItem* item = record.item.get();
    if (item->GetStream() != nullptr && item->GetSession() != nullptr)
      item->TerminateRemoteControl(0);
  }
}

void RemoteControl::OnSignInLost() {
  tamo::autolock lock(&m_mutex);
  for (ItemRecord& record : m_items)
    record.item->OnSignInLost();
}

// The first item fixes the thread that all posted messages go to. Every later item must be created
// on that same thread, which the ASSERT checks.
void RemoteControl::ListNewItem(RemoteControlItem* item) {
  if (m_ItemAllocThread == nullptr)
    m_ItemAllocThread = talk_base::Thread::Current();
  ASSERT(m_ItemAllocThread == talk_base::Thread::Current());
  item->SignalDestroyed.connect(this, &RemoteControl::OnRemoteControlItemDestroy);
  item->SignalState.connect(this,
                                  &RemoteControl::OnRemoteControlItemState);
}

// The item's signals are connected before InitRemoteControl, so any state it emits during init
// already reaches OnRemoteControlItemState. The record, and with it ownership, is added only after
// init.
RemoteControlItem* RemoteControl::InitNewRemoteControlItem(RemoteTaskId task,
                                                           const char* peer,
                                                           const char* code,
                                                           bool view_only,
                                                           bool use_rkp2p) {
  tamo::autolock lock(&m_mutex);
  RemoteControlItem* item =
      use_rkp2p ? new RKP2PRemoteControlItem(this, m_services)
                : new RemoteControlItem(this, m_services);
  ListNewItem(item);
  item->InitRemoteControl(task, peer, code, view_only);
  AddRecord(item);
  return item;
}

// The server-side counterpart: `invite` chooses the invitation form of the server init.
RemoteControlItem* RemoteControl::InitNewRemoteControlServerItem(
    RemoteTaskId task, const char* peer, const char* code, bool invite,
    bool use_rkp2p) {
  tamo::autolock lock(&m_mutex);
  RemoteControlItem* item =
      use_rkp2p ? new RKP2PRemoteControlItem(this, m_services)
                : new RemoteControlItem(this, m_services);
  ListNewItem(item);
  if (invite)
    item->InitInviteRemoteControlServer(task, peer, code);
  else
    item->InitRemoteControlServer(task, peer, code);
  AddRecord(item);
  return item;
}

// Uninitialises the item but leaves it listed and owned. It returns 0 whether or not the task
// exists.
int RemoteControl::UninitRemoteControlItem(RemoteTaskId task) {
  tamo::autolock lock(&m_mutex);
  RemoteControlItem* item = nullptr;
  if (FindRemoteControlItemByTaskID(task, &item))
    item->UninitRemoteControl();
  return 0;
}

size_t RemoteControl::CountSessionsOfPeer(const std::string& jid) {
  const buzz::Jid peer(jid);
  tamo::autolock lock(&m_mutex);
  size_t count = 0;
  for (const ItemRecord& record : m_items) {
    RemoteControlItem* item = record.item.get();
    count += item->GetSession() != nullptr &&
             peer.BareEquals(buzz::Jid(item->GetPeerUid()));
  }
  return count;
}

// When the item is unlisted, the taken record is empty and nothing happens. Otherwise the record's
// stream is freed when `record` goes out of scope.
void RemoteControl::OnRemoteControlItemDestroy(RemoteControlItem* item) {
  tamo::autolock lock(&m_mutex);
  ItemRecord record = TakeRecord(item);
  // The item is in its destructor already: only its stream goes here.
  (void)record.item.release();
}

// Takes ownership of the item. The record's stream stays empty until KeepStream fills it.
void RemoteControl::AddRecord(RemoteControlItem* item) {
  m_items.emplace_back();
  m_items.back().item.reset(item);
}

// Linear search that takes no lock of its own. It returns null for an item that is not listed.
RemoteControl::ItemRecord* RemoteControl::FindRecord(RemoteControlItem* item) {
  for (ItemRecord& record : m_items) {
    if (record.item.get() == item)
      return &record;
  }
  return nullptr;
}

// Moves the record out of the list and erases its slot. It returns an empty record when the item
// is not listed.
RemoteControl::ItemRecord RemoteControl::TakeRecord(RemoteControlItem* item) {
  ItemRecord taken;
  auto it = std::find_if(m_items.begin(), m_items.end(),
                         [item](const ItemRecord& record) {
                           return record.item.get() == item;
                         });
  if (it != m_items.end()) {
    taken = std::move(*it);
    m_items.erase(it);
  }
  return taken;
}

// `record` must not be null. A null stream, or the one already held, changes nothing. A different
// stream replaces the held one, which frees the previous stream.
void RemoteControl::KeepStream(ItemRecord* record,
                               talk_base::StreamInterface* stream) {
  if (stream != nullptr && record->stream.get() != stream)
    record->stream.reset(stream);
}

// Every caller shown calls this after releasing m_mutex, so the item's ProcessStream runs without
// the lock.
void RemoteControl::HandOverStream(RemoteControlItem* item,
                                   talk_base::StreamInterface* stream) {
  if (stream != nullptr)
    item->ProcessStream(stream);
}

// The caller holds m_mutex. SignalDestroyed is disconnected first so the item's destructor does
// not reenter OnRemoteControlItemDestroy and take the lock a second time.
void RemoteControl::DeleteItemLocked(RemoteControlItem* item) {
  item->UninitRemoteControl();
  item->SignalDestroyed.disconnect(this);
  // Every caller found the item listed.
  ItemRecord record = TakeRecord(item);
  record.item.reset();
  record.stream.reset();
}

// Returns the first item with the task and takes no lock. Passing a null `out` only tests whether
// the task exists.
bool RemoteControl::FindRemoteControlItemByTaskID(RemoteTaskId task,
                                                  RemoteControlItem** out) {
  for (ItemRecord& record : m_items) {
    RemoteControlItem* item = record.item.get();
    if (item->GetTaskID() == task) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

bool RemoteControl::FindRemoteControlItemBySession(cricket::Session* session,
                                                   RemoteControlItem** out) {
  for (ItemRecord& record : m_items) {
    RemoteControlItem* item = record.item.get();
    if (item->IsSession(session)) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

// Only RKP2P items are asked, and IsRKP2PRemoteItem is checked before each static_cast.
bool RemoteControl::FindRemoteControlItemByRKP2PSession(
    RKP2P::RKP2PSession* session, RemoteControlItem** out) {
  for (ItemRecord& record : m_items) {
    RemoteControlItem* item = record.item.get();
    if (item->IsRKP2PRemoteItem() &&
        static_cast<RKP2PRemoteControlItem*>(item)->IsRKP2PSession(session)) {
      if (out != nullptr)
        *out = item;
      return true;
    }
  }
  return false;
}

bool RemoteControl::IsMySession(cricket::Session* session) {
  return FindRemoteControlItemBySession(session, nullptr);
}

// Listed items are searched before pending invitations. An item without a session yet still
// returns true and leaves `sid` unchanged. For an invitation, `sid` is the one from its JSON body
// and is_rkp2p is false.
bool RemoteControl::FindSessionIdByTaskID(RemoteTaskId task, std::string& sid,
                                          bool& is_rkp2p) {
  tamo::autolock lock(&m_mutex);
  RemoteControlItem* item = nullptr;
  if (FindRemoteControlItemByTaskID(task, &item)) {
    is_rkp2p = item->IsRKP2PRemoteItem();
    if (is_rkp2p) {
      RKP2P::RKP2PSession* session =
          static_cast<RKP2PRemoteControlItem*>(item)->GetRKP2PSession();
      if (session != nullptr)
        sid = session->GetSID();
    } else if (item->GetSession() != nullptr) {
      sid = item->GetSession()->id();
    }
    return true;
  }
  int index = FindRequestByTask(task);
  if (index < 0)
    return false;
  is_rkp2p = false;
  sid = m_requests[index].sid;
  return true;
}

bool RemoteControl::FindSessionIdByTaskID(RemoteTaskId task, std::string& sid) {
  bool is_rkp2p = false;
  return FindSessionIdByTaskID(task, sid, is_rkp2p);
}

// Returns the index into m_requests, or -1 when no invitation has the task.
int RemoteControl::FindRequestByTask(RemoteTaskId task) const {
  for (size_t i = 0; i < m_requests.size(); ++i) {
    if (m_requests[i].task_id == task)
      return static_cast<int>(i);
  }
  return -1;
}

// A pending invitation is removed under the lock and answered outside it. Otherwise the task's
// item must have a session. Its tunnel is accepted under the label "s" for server items or "v" for
// viewers, and the stream is kept in the record and handed to the item. It returns -1 when there
// is no item, no client, no session, or the accept yields no stream.
int RemoteControl::AcceptRemoteControlItem(
    RemoteTaskId task, cricket::TunnelSessionClient* client) {
  _tagRemoteControlRequest accepted;
  RemoteControlItem* item = nullptr;
  talk_base::StreamInterface* stream = nullptr;
  {
    tamo::autolock lock(&m_mutex);
    int index = FindRequestByTask(task);
    if (index < 0) {
      if (!FindRemoteControlItemByTaskID(task, &item) || client == nullptr ||
          item->GetSession() == nullptr)
        return -1;
      SetTunnelNoDelay(client->FindTunnel(item->GetSession()));
      stream = client->AcceptTunnelEx(item->GetSession(),
                                      item->IsServer() ? "s" : "v");
      if (stream == nullptr)
        return -1;
      KeepStream(FindRecord(item), stream);
    } else {
      accepted = m_requests[index];
      m_requests.erase(m_requests.begin() + index);
    }
  }
  if (item != nullptr) {
    HandOverStream(item, stream);
    return 0;
  }
  // Outside the lock: the accept signal's slot creates an item, which takes
  // the same (non-recursive) lock.
  OnAcceptRequest(accepted);
  return 0;
}

// Does the accept later on the item thread, where OnMessage frees the message data. If no item was
// ever listed, nothing is posted, yet the call still returns 0.
int RemoteControl::PostAcceptRemoteControlItem(
    RemoteTaskId task, cricket::TunnelSessionClient* client) {
  if (m_ItemAllocThread != nullptr)
    m_ItemAllocThread->Post(this, MSG_RC_ACCEPT_ITEM,
                            new AcceptItemMsg(task, client));
  return 0;
}

// A pending invitation is removed, answered with the reason's text, and has its viewer deleted.
// Otherwise the task's item, if any, is terminated with `reason`. It always returns 0.
int RemoteControl::TerminateRemoteControlItem(RemoteTaskId task, int reason) {
  _tagRemoteControlRequest refused;
  {
    tamo::autolock lock(&m_mutex);
    int index = FindRequestByTask(task);
    if (index < 0) {
      RemoteControlItem* item = nullptr;
      if (FindRemoteControlItemByTaskID(task, &item))
        item->TerminateRemoteControl(reason);
      return 0;
    }
    refused = m_requests[index];
    m_requests.erase(m_requests.begin() + index);
  }
  OnTerminateRequest(refused, reason);
  DropRequestViewer(refused);
  return 0;
}

// Only Jingle items are accepted here; an RKP2P item gets -1. The session is set and the stream is
// kept before the stream is handed over outside the lock.
int RemoteControl::NewStreamAccept(RemoteTaskId task,
                                   talk_base::StreamInterface* stream,
                                   cricket::Session* session) {
  RemoteControlItem* item = nullptr;
  {
    tamo::autolock lock(&m_mutex);
    if (!FindRemoteControlItemByTaskID(task, &item) ||
        item->IsRKP2PRemoteItem())
      return -1;
    item->SetSession(session);
    KeepStream(FindRecord(item), stream);
  }
  HandOverStream(item, stream);
  return 0;
}

// The item need not be listed. The stream is kept only when a record exists, but it is handed over
// in every case.
int RemoteControl::NewStreamAccept(RemoteControlItem* item,
                                   talk_base::StreamInterface* stream,
                                   cricket::Session* session) {
  {
    tamo::autolock lock(&m_mutex);
    item->SetSession(session);
    if (ItemRecord* record = FindRecord(item))
      KeepStream(record, stream);
  }
  HandOverStream(item, stream);
  return 0;
}

// Works for either kind of item and leaves the session unchanged. The bool is ignored.
int RemoteControl::NewStreamAccept(RemoteTaskId task,
                                   talk_base::StreamInterface* stream, bool) {
  RemoteControlItem* item = nullptr;
  {
    tamo::autolock lock(&m_mutex);
    if (!FindRemoteControlItemByTaskID(task, &item))
      return -1;
    KeepStream(FindRecord(item), stream);
  }
  HandOverStream(item, stream);
  return 0;
}

int RemoteControl::OnRemoteControlItemReady(RemoteControlItem* item) {
  SignalRemoteControlItemReady(item->GetTaskID(), item);
  return 0;
}

// Takes no lock. It only raises the realloc signal for an RKP2P item and returns -1 for any other
// item or an unknown task.
int RemoteControl::SwitchRKP2P2Jingle(RemoteTaskId task) {
  RemoteControlItem* item = nullptr;
  if (!FindRemoteControlItemByTaskID(task, &item) || !item->IsRKP2PRemoteItem())
    return -1;
  SignalReallocRemoteControlItem(static_cast<RKP2PRemoteControlItem*>(item));
  return 0;
}

// The message carries the task id rather than the item, so OnMessage looks the item up again and
// does nothing if it has gone by then.
void RemoteControl::PostPeerTerminate(RemoteControlItem* item,
                                      const std::string& reason,
                                      const std::string& extend,
                                      int error_code, bool reject) {
  if (m_ItemAllocThread == nullptr)
    return;
  m_ItemAllocThread->Post(
      this, MSG_RC_PEER_TERMINATE,
      new PeerTerminateMessageData(item->GetTaskID(), reason, extend,
                                   error_code, reject));
}

// Unlike reject, terminate and error, the accept is handled at once rather than posted.
void RemoteControl::OnSessionAccept(cricket::Session* session) {
  RemoteControlItem* item = nullptr;
  if (FindRemoteControlItemBySession(session, &item))
    item->OnPeerAccept(session);
}

// Parameters arrive as (extend, reason) and are passed on as (reason, extend). `reject` is true,
// so the item sees a refusal.
void RemoteControl::OnSessionReject(cricket::Session* session,
                                    const std::string& extend,
                                    const std::string& reason,
                                    int error_code) {
  RemoteControlItem* item = nullptr;
  if (!FindRemoteControlItemBySession(session, &item)) {
    ASSERT(0);
    return;
  }
  PostPeerTerminate(item, reason, extend, error_code, true);
}

void RemoteControl::OnSessionTerminate(cricket::Session* session,
                                       const std::string& extend,
                                       const std::string& reason,
                                       int error_code) {
  RemoteControlItem* item = nullptr;
  if (!FindRemoteControlItemBySession(session, &item)) {
    ASSERT(0);
    return;
  }
  PostPeerTerminate(item, reason, extend, error_code, false);
}

// A session error reaches the item as a plain termination with error code -1.
void RemoteControl::OnSessionError(cricket::Session* session) {
  RemoteControlItem* item = nullptr;
  if (!FindRemoteControlItemBySession(session, &item)) {
    ASSERT(0);
    return;
  }
  PostPeerTerminate(item, "SessionError", "", -1, false);
}

// The item is told at once, and its deletion is posted 500 ms later. The terminate for a
// disconnect exception (error -2) is posted without delay, so it is handled before the delete.
// DeleteItemMsg carries both the pointer and the task for the check in OnMessage.
void RemoteControl::OnSessionDestroy(cricket::Session* session) {
  RemoteControlItem* item = nullptr;
  if (!FindRemoteControlItemBySession(session, &item))
    return;
  item->OnSessionDestroy(session);
  if (m_ItemAllocThread == nullptr)
    return;
  m_ItemAllocThread->PostDelayed(500, this, MSG_RC_DELETE_ITEM,
                                 new DeleteItemMsg(item, item->GetTaskID()));
  if (item->IsDisconnectException())
    PostPeerTerminate(item, "SessionError", "", -2, false);
}

// Turns an item state into the state of the viewer with the same task. For example, state 1
// becomes E_VNC_STATE_PORT_READY with the listen port as its parameter, while states 8 and 9 carry
// the item's last error. Unmapped states are ignored. When no viewer exists for the task, nothing
// happens, not even the switch below.
void RemoteControl::OnRemoteControlItemState(RemoteControlItem* item,
                                             int state) {
  int viewer_state = 0;
  int param = 0;
  switch (state) {
    case 1:
      viewer_state = JNI::E_VNC_STATE_PORT_READY;
      param = static_cast<int>(item->GetListenPort());
      break;
    case 3:
      viewer_state = JNI::E_VNC_STATE_CONNECTING;
      break;
    case 4:
      viewer_state = JNI::E_VNC_STATE_RKP2P_UP;
      break;
    case 8:
      viewer_state = JNI::E_VNC_STATE_REJECTED;
      param = item->GetLastError();
      break;
    case 9:
      viewer_state = JNI::E_VNC_STATE_TERMINATED;
      param = item->GetLastError();
      break;
    case 10:
      viewer_state = JNI::E_VNC_STATE_RKP2P_FAILED;
      break;
    default:
      return;
  }
  RemoteTaskId task = item->GetTaskID();
  {
    // The viewer is held only inside this block, so it is released before any message is posted.
    ScopedVNCClient viewer(&g_vncClientManager, task);
    if (viewer.get() == nullptr)
      return;
    viewer->OnVNCStateChange(viewer_state, task, param);
  }
  // A failed RKP2P connection falls back to a Jingle tunnel by way of a posted
  // MSG_RC_SWITCH_TO_TUNNEL.
  if (state == 10 && item->IsRKP2PRemoteItem() && m_ItemAllocThread != nullptr)
    m_ItemAllocThread->Post(this, MSG_RC_SWITCH_TO_TUNNEL,
                            new DeleteRCItemData(task));
}

// The accept carries the code in its 32-character form: a code of any other length is first passed
// through MD5_32. The stream is handed to the item while m_mutex is still held.
int RemoteControl::AcceptRKP2PRemoteControlItem(
    RemoteTaskId task, RKP2P::RKP2PSessionTunnel* tunnel) {
  tamo::autolock lock(&m_mutex);
  RemoteControlItem* item = nullptr;
  if (!FindRemoteControlItemByTaskID(task, &item) ||
      !item->IsRKP2PRemoteItem() || tunnel == nullptr)
    return -1;
  std::string code;
  if (m_services != nullptr)
    m_services->GetAuthCode(code);
  if (code.size() != 32)
    code = MD5_32(code);
  RKP2P::RKP2PStream* stream =
      tunnel->AcceptTunnel(RKP2P::GenAccept(kRemoteControlType, code));
  if (stream == nullptr)
    return -1;
  static_cast<RKP2PRemoteControlItem*>(item)->AcceptStream(stream);
  return 0;
}

// The peer has accepted. Its token is stored and the task's VNC event is raised before the
// tunnel's stream is taken and handed to the item.
void RemoteControl::OnRKP2PRemoteControlItemAccept(
    RKP2P::RKP2PSessionTunnel* tunnel, const std::string& token) {
  tamo::autolock lock(&m_mutex);
  RemoteControlItem* item = nullptr;
  if (tunnel == nullptr ||
      !FindRemoteControlItemByRKP2PSession(tunnel->GetSession(), &item))
    return;
  item->SetToken(token);
  g_vncClientManager.OnVNCEvent(item->GetTaskID(),
                                static_cast<JNI::eVNCCallbackEvent>(7), 0, 0,
                                0);
  RKP2P::RKP2PStream* stream = tunnel->OnTunnelAccept();
  if (stream != nullptr)
    static_cast<RKP2PRemoteControlItem*>(item)->AcceptStream(stream);
}

// The same as the accept above, but without a code or token, for an accept that this side makes
// itself.
void RemoteControl::OnRKP2PRemoteControlItemSelfAccept(
    RKP2P::RKP2PSessionTunnel* tunnel) {
  tamo::autolock lock(&m_mutex);
  RemoteControlItem* item = nullptr;
  if (tunnel == nullptr ||
      !FindRemoteControlItemByRKP2PSession(tunnel->GetSession(), &item))
    return;
  RKP2P::RKP2PStream* stream =
      tunnel->AcceptTunnel(RKP2P::GenAccept(kRemoteControlType));
  if (stream != nullptr)
    static_cast<RKP2PRemoteControlItem*>(item)->AcceptStream(stream);
}

// Posts message `id` for the tunnel's item. Nothing is posted when there is no tunnel, no item
// thread, or no matching RKP2P item.
void RemoteControl::PostRKP2PEnd(RKP2P::RKP2PSessionTunnel* tunnel, uint32 id,
                                 const std::string& reason) {
  tamo::autolock lock(&m_mutex);
  RemoteControlItem* item = nullptr;
  if (tunnel != nullptr && m_ItemAllocThread != nullptr &&
      FindRemoteControlItemByRKP2PSession(tunnel->GetSession(), &item) &&
      item != nullptr)
    m_ItemAllocThread->Post(
        this, id, new PeerTerminateMessageData(item->GetTaskID(), reason));
}

void RemoteControl::OnRKP2PRemoteControlItemTerminate(
    RKP2P::RKP2PSessionTunnel* tunnel, const std::string& reason) {
  PostRKP2PEnd(tunnel, MSG_RC_RKP2P_TERMINATE, reason);
}

void RemoteControl::OnRKP2PRemoteControlItemReject(
    RKP2P::RKP2PSessionTunnel* tunnel, const std::string& reason) {
  PostRKP2PEnd(tunnel, MSG_RC_RKP2P_REJECT, reason);
}

void RemoteControl::OnRKP2PRemoteControlItemSelfTerminate(
    RKP2P::RKP2PSessionTunnel* tunnel, const std::string& reason) {
  PostRKP2PEnd(tunnel, MSG_RC_RKP2P_SELF_TERMINATE, reason);
}

// Returning true claims the stanza, and every rk:p2p remote-control query is claimed, even a
// malformed or dropped one. False leaves the stanza to other filters.
bool RemoteControl::Filter(const buzz::XmlElement* stanza) {
  if (stanza == nullptr || stanza->Name() != buzz::QN_IQ)
    return false;
  const buzz::XmlElement* query = stanza->FirstNamed(kQnRkP2PQuery);
  if (query == nullptr || query->Attr(kQnType) != kRemoteControlType)
    return false;

  const std::string from = stanza->Attr(kQnFrom);
  const std::string id = stanza->Attr(kQnId);
  Json::Value body;
  RKJson::Reader reader;
  if (!reader.parse(query->BodyText(), body, false) || !body.isObject()) {
    LOG(LS_WARNING) << "rk:p2p query from " << from << " without a JSON object";
    return true;
  }
  _tagRemoteControlRequest request;
  request.id = id;
  request.from = from;
  request.type = MemberText(body, "type");
  request.token = MemberText(body, "token");
  request.act = MemberText(body, "act");
  request.sid = MemberText(body, "sid");

  // Invitations are capped both in total and per sender, and a dropped invitation gets no answer.
  // An accepted one gets a new viewer task, is queued, and is reported to the callback with code
  // 0.
  if (request.act == "invite") {
    size_t from_peer = std::count_if(
        m_requests.begin(), m_requests.end(),
        [&from](const _tagRemoteControlRequest& r) { return r.from == from; });
    if (m_requests.size() >= kMaxPendingRequests ||
        from_peer >= kMaxPendingRequestsPerPeer) {
      LOG(LS_WARNING) << "rk:p2p invitation from " << from
                      << " dropped: too many pending invitations";
      return true;
    }
    request.task_id = NewViewerTask();
    m_requests.push_back(request);
    if (g_lpFuncOnRequestCallback != nullptr)
      g_lpFuncOnRequestCallback(request.task_id, from.c_str(), 0, nullptr,
                                nullptr);
  } else if (request.act == "terminate" || request.act == "cancel") {
    // A withdrawal is reported to the callback with code 11, but only when a pending invitation
    // with a positive task was removed. Any other act is claimed silently.
    std::string reason = MemberText(body, "reason");
    int task = OnRequestCancel(request.sid, from, reason);
    if (task > 0 && g_lpFuncOnRequestCallback != nullptr)
      g_lpFuncOnRequestCallback(task, from.c_str(), 11, nullptr, nullptr);
  }
  return true;
}

// Matches the first invitation with this sid from this sender. The reason is not used. It returns
// the withdrawn task, or -1.
int RemoteControl::OnRequestCancel(const std::string& sid,
                                   const std::string& from,
                                   const std::string&) {
  for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
    // Only the inviter may withdraw its invitation.
    if (it->sid == sid && it->from == from) {
      _tagRemoteControlRequest withdrawn = *it;
      m_requests.erase(it);
      DropRequestViewer(withdrawn);
      return withdrawn.task_id;
    }
  }
  return -1;
}

// Task ids of 0 or below have no viewer to delete.
void RemoteControl::DropRequestViewer(const _tagRemoteControlRequest& request) {
  if (request.task_id > 0)
    g_vncClientManager.DeleteVNCClient(request.task_id);
}

// Reasons not listed here give an empty reason text in the answer.
std::string RemoteControl::RequestTerminateReason(int reason) {
  switch (reason) {
    case 1:
      return "viewerrefused";
    case 2:
      return "noanswer";
    case 3:
      return "ViewerFrameClosed";
    case 5:
      return "refuse";
    default:
      return std::string();
  }
}

// The caller owns the result: a result IQ to the inviter with the invitation's id. Its body has
// "act" set to "accept" or "terminate" (with "reason"), plus the invitation's sid. The writer's
// trailing newline is dropped from the body text.
buzz::XmlElement* RemoteControl::MakeRequestAnswer(
    const _tagRemoteControlRequest& request, const std::string* reason) {
  buzz::XmlElement* iq = new buzz::XmlElement(buzz::QN_IQ);
  iq->AddAttr(kQnId, request.id);
  iq->AddAttr(kQnTo, request.from);
  iq->AddAttr(kQnType, buzz::STR_RESULT);
  buzz::XmlElement* query = new buzz::XmlElement(kQnRkP2PQuery, true);
  query->AddAttr(kQnType, kRemoteControlType);
  Json::Value body(Json::objectValue);
  body["type"] = kRemoteControlType;
  body["act"] = reason == nullptr ? "accept" : "terminate";
  if (reason != nullptr)
    body["reason"] = *reason;
  body["sid"] = request.sid;
  std::string text = RKJson::FastWriter().write(body);
  if (!text.empty() && text.back() == '\n')
    text.pop_back();
  query->SetBodyText(text);
  iq->AddElement(query);
  return iq;
}

// The inviter is sent the accept answer before the signal runs, and the answer is freed here
// afterwards.
void RemoteControl::OnAcceptRequest(const _tagRemoteControlRequest& request) {
  std::unique_ptr<buzz::XmlElement> answer(MakeRequestAnswer(request, nullptr));
  if (m_services != nullptr)
    m_services->SendMessage(answer.get());
  SignalAcceptRemoteControlRequest(request);
}

void RemoteControl::OnTerminateRequest(const _tagRemoteControlRequest& request,
                                       int reason) {
  std::string text = RequestTerminateReason(reason);
  std::unique_ptr<buzz::XmlElement> answer(MakeRequestAnswer(request, &text));
  if (m_services != nullptr)
    m_services->SendMessage(answer.get());
}

// Option 0 starts recording to the path in `data` and returns StartRecord's result. Option 1 stops
// recording and returns 0. Option 2 sets alpha capture from *data == 1 but still returns -1, as
// does any other option. Options 0 and 1 need a viewer for the task.
int RemoteControl::RemoteControlItemOpt(RemoteTaskId task, int option,
                                        void* data, void*) {
  tamo::autolock lock(&m_mutex);
  if (option == 0 || option == 1) {
    ScopedVNCClient viewer(&g_vncClientManager, static_cast<int>(task));
    if (viewer.get() == nullptr)
      return -1;
    if (option == 1) {
      viewer->StopRecord();
      return 0;
    }
    return viewer->StartRecord(static_cast<const char*>(data));
  }
  if (option == 2 && data != nullptr) {
    RemoteControlItem* item = nullptr;
    if (FindRemoteControlItemByTaskID(static_cast<int>(task), &item))
      item->CaptureAlpha(*static_cast<int*>(data) == 1);
  }
  return -1;
}

// Taking pdata makes every message's data freed on return, whatever case it reaches.
void RemoteControl::OnMessage(talk_base::Message* msg) {
  std::unique_ptr<talk_base::MessageData> owned(msg->pdata);
  msg->pdata = nullptr;
  if (owned == nullptr)
    return;
  switch (msg->message_id) {
    // The delete is skipped when the pointer is no longer listed or its task has changed, so a
    // stale delayed delete does nothing.
    case MSG_RC_DELETE_ITEM: {
      DeleteItemMsg* d = static_cast<DeleteItemMsg*>(owned.get());
      tamo::autolock lock(&m_mutex);
      if (FindRecord(d->item) == nullptr || d->item->GetTaskID() != d->task_id)
        return;
      LOG(LS_VERBOSE) << "delete remote control item task id: " << d->task_id;
      DeleteItemLocked(d->item);
      return;
    }
    case MSG_RC_ACCEPT_ITEM: {
      // No lock here: AcceptRemoteControlItem takes m_mutex itself.
      AcceptItemMsg* d = static_cast<AcceptItemMsg*>(owned.get());
      AcceptRemoteControlItem(d->task_id, d->client);
      return;
    }
    case MSG_RC_PEER_TERMINATE: {
      PeerTerminateMessageData* d =
          static_cast<PeerTerminateMessageData*>(owned.get());
      tamo::autolock lock(&m_mutex);
      RemoteControlItem* item = nullptr;
      if (FindRemoteControlItemByTaskID(d->task_id, &item))
        item->OnPeerTerminate(nullptr, d->reason, d->extend,
                              d->error_code, d->rejected);
      return;
    }
    // Terminate and reject are first passed to the item, while a self-terminate is not. All three
    // then delete the item.
    case MSG_RC_RKP2P_TERMINATE:
    case MSG_RC_RKP2P_REJECT:
    case MSG_RC_RKP2P_SELF_TERMINATE: {
      PeerTerminateMessageData* d =
          static_cast<PeerTerminateMessageData*>(owned.get());
      tamo::autolock lock(&m_mutex);
      RemoteControlItem* item = nullptr;
      if (!FindRemoteControlItemByTaskID(d->task_id, &item) ||
          !item->IsRKP2PRemoteItem())
        return;
      RKP2PRemoteControlItem* rkp2p = static_cast<RKP2PRemoteControlItem*>(item);
      if (msg->message_id == MSG_RC_RKP2P_TERMINATE)
        rkp2p->OnPeerTerminate(d->reason);
      else if (msg->message_id == MSG_RC_RKP2P_REJECT)
        rkp2p->OnPeerReject(d->reason);
      if (msg->message_id == MSG_RC_RKP2P_TERMINATE)
        LOG(LS_VERBOSE) << "delete remote control item task id: "
                        << d->task_id;
      DeleteItemLocked(item);
      return;
    }
    case MSG_RC_SWITCH_TO_TUNNEL:
      SwitchRKP2P2Jingle(static_cast<DeleteRCItemData*>(owned.get())->task_id);
      return;
    default:
      return;
  }
}
