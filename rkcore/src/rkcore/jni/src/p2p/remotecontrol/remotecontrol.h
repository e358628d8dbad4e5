#pragma once

// The registry of every remote-control task of one sign-in (held by the hub):
// creates, finds and deletes the remote-control items (one per task id),
// turns the session events the hub receives into posted messages to the
// right item, relays item states to the viewer with the task's id, and is the
// IQ handler of "rk:p2p": it records the invitations other clients send,
// reports them through the request callback and writes the "accept" and
// "terminate" answers.
//
// Threads: everything runs on the login thread (the thread of the first item,
// m_ItemAllocThread, to which every registry message goes), except the state
// relay, which an RKP2P item may raise on its stream's worker thread. The
// registry lock (non-recursive) guards the item list; it is never held while
// the accept signal runs or a tunnel stream is handed to an item (the item's
// states then reach the viewer and the application's callback, which may
// call back into the library), and item deletions disconnect the item's
// destroyed signal first so the slot does not take the lock again.
//
// Ownership: one record per task owns its item (deleted by the clear, by the
// deferred deletion or by the RKP2P messages) and the tunnel stream handed to
// it: an item uses and closes its stream but never deletes it, so the record
// deletes it right after the item. An item that deletes itself (its own
// deferred deletion) announces it, and its record goes without deleting it
// again. Pending requests are values.

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/autolock.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotetaskid.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/sigslot.h"

class ClientServices;
class RemoteControlItem;
class RKP2PRemoteControlItem;
namespace buzz {
class XmlElement;
class XmppClient;
}  // namespace buzz
namespace cricket {
class Session;
class TunnelSession;
class TunnelSessionClient;
}  // namespace cricket
namespace talk_base {
class StreamInterface;
class Thread;
}  // namespace talk_base
namespace RKP2P {
class RKP2PSession;
class RKP2PSessionTunnel;
}  // namespace RKP2P

// One pending "rk:p2p" invitation.
struct _tagRemoteControlRequest {
  std::string id;    // the invitation IQ's id; the answer carries it back
  RemoteTaskId task_id = 0;  // the idle viewer registered for it
  std::string from;  // the inviter's full JID; answers go there
  std::string act;
  std::string token;  // the code of the item made when it is accepted
  std::string type;
  std::string sid;  // the key a withdrawal names it by
};

// Payloads of the registry's messages.
struct DeleteItemMsg : public talk_base::MessageData {
  // The task id travels with the pointer: a later item at the same address
  // (the old one deleted by a clear) must not be taken for the scheduled one.
  DeleteItemMsg(RemoteControlItem* item, RemoteTaskId task_id)
      : item(item), task_id(task_id) {}
  RemoteControlItem* item;
  RemoteTaskId task_id;
};

struct AcceptItemMsg : public talk_base::MessageData {
  AcceptItemMsg(RemoteTaskId task_id, cricket::TunnelSessionClient* client)
      : task_id(task_id), client(client) {}
  RemoteTaskId task_id;
  cricket::TunnelSessionClient* client;
};

struct DeleteRCItemData : public talk_base::MessageData {
  explicit DeleteRCItemData(RemoteTaskId task_id) : task_id(task_id) {}
  RemoteTaskId task_id;
};

class RemoteControl : public tamo::lockable,
                      public sigslot::has_slots<>,
                      public talk_base::MessageHandler,
                      public IIQFilter {
 public:
  enum {
    MSG_RC_DELETE_ITEM = 0,
    MSG_RC_ACCEPT_ITEM = 1,
    MSG_RC_PEER_TERMINATE = 2,
    MSG_RC_RKP2P_TERMINATE = 3,
    MSG_RC_RKP2P_REJECT = 4,
    MSG_RC_RKP2P_SELF_TERMINATE = 5,
    MSG_RC_SWITCH_TO_TUNNEL = 6,
  };

  // Bounds on what other clients can make this side hold: every invitation
  // keeps a request and an idle viewer until it is answered or withdrawn.
  static constexpr size_t kMaxPendingRequests = 64;
  static constexpr size_t kMaxPendingRequestsPerPeer = 4;

  // Registers the "rk:p2p" handler in g_rkIQFilter. services: not owned,
  // the client object's, may be null; the XMPP client is not kept.
  explicit RemoteControl(buzz::XmppClient* client,
                         ClientServices* services = nullptr);
  // Unregisters the handler, clears the items; pending requests are dropped
  // unanswered (their idle viewers with them).
  ~RemoteControl() override;

  // Uninitialises and deletes every item at once; pending requests stay.
  void ClearRemoteControlItems();
  // Terminates the session of every item whose tunnel is running, so that
  // the far side hears of the end before the sessions go without a word.
  void TerminateRunningItems();
  // The sign-in went away without this side's sign-out: every task still
  // running hears why it ends (RemoteControlItem::OnSignInLost) before the
  // items are cleared.
  void OnSignInLost();

  // Viewer side: an RKP2P item when use_rkp2p is set, else a tunnel item; a
  // null code makes a request without code. Never null.
  RemoteControlItem* InitNewRemoteControlItem(RemoteTaskId task,
                                              const char* peer,
                                              const char* code, bool view_only,
                                              bool use_rkp2p);
  // Controlled side; invite selects the inviting initialiser.
  RemoteControlItem* InitNewRemoteControlServerItem(RemoteTaskId task,
                                                    const char* peer,
                                                    const char* code,
                                                    bool invite,
                                                    bool use_rkp2p);
  // Stops the task's item (it stays listed); 0 always.
  int UninitRemoteControlItem(RemoteTaskId task);
  void OnRemoteControlItemDestroy(RemoteControlItem* item);

  // Lookups: the first matching item; out may be null.
  bool FindRemoteControlItemByTaskID(RemoteTaskId task,
                                     RemoteControlItem** out);
  bool FindRemoteControlItemBySession(cricket::Session* session,
                                      RemoteControlItem** out);
  bool FindRemoteControlItemByRKP2PSession(RKP2P::RKP2PSession* session,
                                           RemoteControlItem** out);
  bool IsMySession(cricket::Session* session);
  // Items first, then pending requests (whose sid it reports).
  bool FindSessionIdByTaskID(RemoteTaskId task, std::string& sid,
                             bool& is_rkp2p);
  bool FindSessionIdByTaskID(RemoteTaskId task, std::string& sid);

  // Answers a pending request with accept (the accept signal runs after the
  // lock is released), or accepts the item's tunnel ("s" or "v") and hands
  // the stream to it. 0, or -1 (nothing to accept, or no stream).
  int AcceptRemoteControlItem(RemoteTaskId task,
                              cricket::TunnelSessionClient* client);
  int PostAcceptRemoteControlItem(RemoteTaskId task,
                                  cricket::TunnelSessionClient* client);
  // Answers a pending request with terminate, or ends the item's session with
  // the reason; 0 always.
  int TerminateRemoteControlItem(RemoteTaskId task, int reason);
  // SetSession and ProcessStream on the task's tunnel item: 0, or -1.
  int NewStreamAccept(RemoteTaskId task, talk_base::StreamInterface* stream,
                      cricket::Session* session);
  int NewStreamAccept(RemoteControlItem* item,
                      talk_base::StreamInterface* stream,
                      cricket::Session* session);
  int NewStreamAccept(RemoteTaskId task, talk_base::StreamInterface* stream,
                      bool);
  int OnRemoteControlItemReady(RemoteControlItem* item);
  int SwitchRKP2P2Jingle(RemoteTaskId task);

  // Session events from the hub.
  void OnSessionAccept(cricket::Session* session);
  void OnSessionReject(cricket::Session* session, const std::string& extend,
                       const std::string& reason, int error_code);
  void OnSessionTerminate(cricket::Session* session, const std::string& extend,
                          const std::string& reason, int error_code);
  void OnSessionError(cricket::Session* session);
  void OnSessionDestroy(cricket::Session* session);

  // Item state to viewer state; takes no registry lock.
  void OnRemoteControlItemState(RemoteControlItem* item, int state);

  // RKP2P tunnel events (the hub's slots for them are connected to nothing).
  int AcceptRKP2PRemoteControlItem(RemoteTaskId task,
                                   RKP2P::RKP2PSessionTunnel* tunnel);
  void OnRKP2PRemoteControlItemAccept(RKP2P::RKP2PSessionTunnel* tunnel,
                                      const std::string& token);
  void OnRKP2PRemoteControlItemSelfAccept(RKP2P::RKP2PSessionTunnel* tunnel);
  void OnRKP2PRemoteControlItemTerminate(RKP2P::RKP2PSessionTunnel* tunnel,
                                         const std::string& reason);
  void OnRKP2PRemoteControlItemReject(RKP2P::RKP2PSessionTunnel* tunnel,
                                      const std::string& reason);
  void OnRKP2PRemoteControlItemSelfTerminate(RKP2P::RKP2PSessionTunnel* tunnel,
                                             const std::string& reason);

  // "rk:p2p" handler: true when the stanza is consumed.
  bool Filter(const buzz::XmlElement* stanza) override;
  // Removes the first pending request with that sid sent by from: its task
  // id, or -1.
  int OnRequestCancel(const std::string& sid, const std::string& from,
                      const std::string& reason);
  // Queues the answer; the accept form then raises the accept signal.
  void OnAcceptRequest(const _tagRemoteControlRequest& request);
  void OnTerminateRequest(const _tagRemoteControlRequest& request, int reason);

  int RemoteControlItemOpt(RemoteTaskId task, int option, void* data,
                           void* buffer);

  void OnMessage(talk_base::Message* msg) override;

  // The text a terminate answer carries for an application reason number.
  static std::string RequestTerminateReason(int reason);
  // The answer IQ to a request; the caller owns it. reason: null for accept.
  static buzz::XmlElement* MakeRequestAnswer(
      const _tagRemoteControlRequest& request, const std::string* reason);

  size_t PendingRequestCount() const { return m_requests.size(); }
  // The tunnel items with a session still there (not an item waiting for
  // its deferred deletion) whose peer is the account of `jid`, any resource.
  size_t CountSessionsOfPeer(const std::string& jid);
  size_t ItemCount() const { return m_items.size(); }

  sigslot::signal2<RemoteTaskId, RemoteControlItem*>
      SignalRemoteControlItemReady;
  sigslot::signal1<RKP2PRemoteControlItem*> SignalReallocRemoteControlItem;
  sigslot::signal1<const _tagRemoteControlRequest&>
      SignalAcceptRemoteControlRequest;

 private:
  // The common part of both creations, under the lock.
  void ListNewItem(RemoteControlItem* item);
  // Uninitialise, disconnect the destroyed signal, remove and delete; lock
  // held.
  void DeleteItemLocked(RemoteControlItem* item);
  int FindRequestByTask(RemoteTaskId task) const;
  void PostPeerTerminate(RemoteControlItem* item, const std::string& reason,
                         const std::string& extend, int error_code,
                         bool reject);
  // The three ends an RKP2P tunnel reports (terminate, reject,
  // self-terminate): posts message `id` with the reason to the item's thread
  // when the tunnel's session belongs to an item. Takes the lock.
  void PostRKP2PEnd(RKP2P::RKP2PSessionTunnel* tunnel, uint32 id,
                    const std::string& reason);
  struct ItemRecord {
    // Declared first so that it is destroyed after the item, which closes
    // it; deleting it releases the tunnel. Null until one is handed over.
    std::unique_ptr<talk_base::StreamInterface> stream;
    std::unique_ptr<RemoteControlItem> item;
  };
  // Lists a new item in a record of its own; lock held.
  void AddRecord(RemoteControlItem* item);
  // The item's record, or null; lock held.
  ItemRecord* FindRecord(RemoteControlItem* item);
  // Removes the item's record from the list and hands it over (empty when
  // the item is not listed); lock held.
  ItemRecord TakeRecord(RemoteControlItem* item);
  // The record keeps the stream until the item goes (a different earlier
  // one is deleted); lock held. The caller then hands it to the item with
  // HandOverStream, after unlocking.
  static void KeepStream(ItemRecord* record, talk_base::StreamInterface* stream);
  // The item processes the stream; lock not held (login thread, where items
  // are deleted, so the item outlives the call).
  static void HandOverStream(RemoteControlItem* item,
                             talk_base::StreamInterface* stream);
  // A task id for an invitation's idle viewer: the client object's, or the
  // viewer manager's without one.
  RemoteTaskId NewViewerTask();
  // Frees the idle viewer an invitation registered.
  static void DropRequestViewer(const _tagRemoteControlRequest& request);

  std::vector<ItemRecord> m_items;  // creation order
  std::vector<_tagRemoteControlRequest> m_requests;  // arrival order
  ClientServices* m_services;  // not owned; may be null
  talk_base::Thread* m_ItemAllocThread;
};
