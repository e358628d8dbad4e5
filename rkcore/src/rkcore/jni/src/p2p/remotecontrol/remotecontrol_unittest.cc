// ctest-labels: remote
// The remote-control registry: the "rk:p2p" invitations and their answers,
// the bounds on what peers can make it hold, the accept signal outside the
// lock, look-ups, the relay of item states to viewers and the deferred
// deletion.

#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrol.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/rkp2premotecontrolitem.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"

namespace {

struct Request {
  unsigned int id;
  std::string uid;
  int type;
};
std::vector<Request> g_requests;

void RecordRequest(unsigned int id, const char* uid, int type, void*, void*) {
  g_requests.push_back({id, uid != nullptr ? uid : "", type});
}

// Installs the request callback for a test and removes what the test left.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_requests.clear();
    g_lpFuncOnRequestCallback = &RecordRequest;
  }
  void TearDown() override {
    g_lpFuncOnRequestCallback = nullptr;
    g_vncClientManager.ClearClients();
  }

  // An "rk:p2p" query iq from `from` with the given body.
  static std::unique_ptr<buzz::XmlElement> Query(const std::string& from,
                                                 const std::string& body,
                                                 const char* type =
                                                     "remotecontrol") {
    std::string text = "<iq xmlns=\"jabber:client\" type=\"set\" id=\"q1\" from=\"" +
                       from + "\"><query xmlns=\"rk:p2p\" type=\"" + type +
                       "\">" + body + "</query></iq>";
    std::unique_ptr<buzz::XmlElement> iq(buzz::XmlElement::ForStr(text));
    EXPECT_NE(nullptr, iq);
    return iq;
  }
  static std::string Invite(const std::string& sid) {
    return "{\"act\":\"invite\",\"sid\":\"" + sid +
           "\",\"token\":\"tok\",\"type\":\"remotecontrol\"}";
  }
  static std::string Cancel(const char* act, const std::string& sid) {
    return std::string("{\"act\":\"") + act + "\",\"sid\":\"" + sid +
           "\",\"reason\":\"x\"}";
  }

  RemoteControl registry_{nullptr};
};

const char kPeer[] = "20001@rokva.test/rk_a";
const char kOther[] = "20002@rokva.test/rk_b";

// An invitation keeps a request and an idle viewer and tells the
// application (code 0); only the inviter withdraws it (code 11, the viewer
// goes); a second withdrawal finds nothing. Nothing is ever answered.
TEST_F(RegistryTest, InvitationsAndWithdrawals) {
  size_t viewers = g_vncClientManager.ClientCount();
  ASSERT_TRUE(registry_.Filter(Query(kPeer, Invite("s1")).get()));
  ASSERT_EQ(1u, g_requests.size());
  EXPECT_EQ(0, g_requests[0].type);
  EXPECT_EQ(kPeer, g_requests[0].uid);
  unsigned int task = g_requests[0].id;
  EXPECT_GT(task, 0u);
  EXPECT_EQ(1u, registry_.PendingRequestCount());
  EXPECT_EQ(viewers + 1, g_vncClientManager.ClientCount());
  std::string sid;
  EXPECT_TRUE(registry_.FindSessionIdByTaskID(task, sid));
  EXPECT_EQ("s1", sid);

  // Another client cannot withdraw it.
  EXPECT_TRUE(registry_.Filter(Query(kOther, Cancel("cancel", "s1")).get()));
  EXPECT_EQ(1u, g_requests.size());
  EXPECT_EQ(1u, registry_.PendingRequestCount());

  EXPECT_TRUE(registry_.Filter(Query(kPeer, Cancel("terminate", "s1")).get()));
  ASSERT_EQ(2u, g_requests.size());
  EXPECT_EQ(11, g_requests[1].type);
  EXPECT_EQ(task, g_requests[1].id);
  EXPECT_EQ(0u, registry_.PendingRequestCount());
  EXPECT_EQ(viewers, g_vncClientManager.ClientCount());

  EXPECT_TRUE(registry_.Filter(Query(kPeer, Cancel("cancel", "s1")).get()));
  EXPECT_EQ(2u, g_requests.size());
}

// What the handler consumes and what it leaves to the next handler.
TEST_F(RegistryTest, WhatTheHandlerTakes) {
  struct {
    const char* what;
    std::string text;
    bool consumed;
  } cases[] = {
      {"other query type", "<iq xmlns='jabber:client' from='a@b/c'><query "
                           "xmlns='rk:p2p' type='file'>{}</query></iq>",
       false},
      {"other namespace", "<iq xmlns='jabber:client' from='a@b/c'><query "
                          "xmlns='rk:p2x' type='remotecontrol'/></iq>",
       false},
      {"not an iq", "<message xmlns='jabber:client' from='a@b/c'><query "
                    "xmlns='rk:p2p' type='remotecontrol'/></message>",
       false},
      {"not JSON", "<iq xmlns='jabber:client' from='a@b/c'><query "
                   "xmlns='rk:p2p' type='remotecontrol'>{act:</query></iq>",
       true},
      {"JSON array", "<iq xmlns='jabber:client' from='a@b/c'><query "
                     "xmlns='rk:p2p' type='remotecontrol'>[1,2]</query></iq>",
       true},
      {"act a number", "<iq xmlns='jabber:client' from='a@b/c'><query "
                       "xmlns='rk:p2p' type='remotecontrol'>{\"act\":7,"
                       "\"sid\":[1]}</query></iq>",
       true},
      {"unknown act", "<iq xmlns='jabber:client' from='a@b/c'><query "
                      "xmlns='rk:p2p' type='remotecontrol'>{\"act\":"
                      "\"accept\"}</query></iq>",
       true},
  };
  for (const auto& c : cases) {
    std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(c.text));
    ASSERT_NE(nullptr, stanza) << c.what;
    EXPECT_EQ(c.consumed, registry_.Filter(stanza.get())) << c.what;
  }
  EXPECT_TRUE(g_requests.empty());
  EXPECT_EQ(0u, registry_.PendingRequestCount());
}

// A peer cannot make this side hold more than a few invitations of its own,
// nor all peers together more than the total bound; extra ones are consumed
// without a request, a viewer or a callback.
TEST_F(RegistryTest, PendingInvitationsAreBounded) {
  const size_t per_peer = RemoteControl::kMaxPendingRequestsPerPeer;
  for (size_t i = 0; i < per_peer + 3; ++i)
    EXPECT_TRUE(registry_.Filter(
        Query(kPeer, Invite("p" + std::to_string(i))).get()));
  EXPECT_EQ(per_peer, registry_.PendingRequestCount());
  EXPECT_EQ(per_peer, g_requests.size());

  for (size_t i = 0; registry_.PendingRequestCount() <
                     RemoteControl::kMaxPendingRequests && i < 1000;
       ++i) {
    std::string from = std::to_string(30000 + i) + "@rokva.test/rk_x";
    registry_.Filter(Query(from, Invite("q")).get());
  }
  ASSERT_EQ(RemoteControl::kMaxPendingRequests,
            registry_.PendingRequestCount());
  size_t callbacks = g_requests.size();
  EXPECT_TRUE(registry_.Filter(Query("39999@rokva.test/rk_y", Invite("z")).get()));
  EXPECT_EQ(RemoteControl::kMaxPendingRequests,
            registry_.PendingRequestCount());
  EXPECT_EQ(callbacks, g_requests.size());
}

// The answers on the wire, byte for byte, and the reason table.
TEST_F(RegistryTest, AnswersByteForByte) {
  _tagRemoteControlRequest request;
  request.id = "inv7";
  request.from = kPeer;
  request.sid = "s\"1";
  std::unique_ptr<buzz::XmlElement> accept(
      RemoteControl::MakeRequestAnswer(request, nullptr));
  EXPECT_EQ(
      "<cli:iq id=\"inv7\" to=\"20001@rokva.test/rk_a\" type=\"result\" "
      "xmlns:cli=\"jabber:client\"><query xmlns=\"rk:p2p\" "
      "type=\"remotecontrol\">{\"act\":\"accept\",\"sid\":\"s\\\"1\","
      "\"type\":\"remotecontrol\"}</query></cli:iq>",
      accept->Str());
  EXPECT_EQ("{\"act\":\"accept\",\"sid\":\"s\\\"1\",\"type\":\"remotecontrol\"}",
            accept->FirstElement()->BodyText());

  struct {
    int reason;
    const char* text;
  } reasons[] = {{1, "viewerrefused"}, {2, "noanswer"},
                 {3, "ViewerFrameClosed"}, {5, "refuse"},
                 {0, ""}, {4, ""}, {6, ""}, {-1, ""}};
  request.sid = "s1";
  for (const auto& r : reasons) {
    std::string text = RemoteControl::RequestTerminateReason(r.reason);
    EXPECT_EQ(r.text, text) << r.reason;
    std::unique_ptr<buzz::XmlElement> answer(
        RemoteControl::MakeRequestAnswer(request, &text));
    EXPECT_EQ(std::string("{\"act\":\"terminate\",\"reason\":\"") + r.text +
                  "\",\"sid\":\"s1\",\"type\":\"remotecontrol\"}",
              answer->FirstElement()->BodyText())
        << r.reason;
  }
}

// Accepting a pending invitation raises the accept signal after the lock is
// released: its slot creates an item through the same registry.
class AcceptSlot : public sigslot::has_slots<> {
 public:
  explicit AcceptSlot(RemoteControl* registry) : registry_(registry) {}
  void OnAccept(const _tagRemoteControlRequest& request) {
    item = registry_->InitNewRemoteControlItem(
        request.task_id, request.from.c_str(), request.token.c_str(), false,
        true);
    seen = request;
  }
  RemoteControl* registry_;
  RemoteControlItem* item = nullptr;
  _tagRemoteControlRequest seen;
};

TEST_F(RegistryTest, AcceptedInvitationMakesItsItemOutsideTheLock) {
  ASSERT_TRUE(registry_.Filter(Query(kPeer, Invite("s9")).get()));
  ASSERT_EQ(1u, g_requests.size());
  int task = static_cast<int>(g_requests[0].id);
  AcceptSlot slot(&registry_);
  registry_.SignalAcceptRemoteControlRequest.connect(&slot,
                                                     &AcceptSlot::OnAccept);
  EXPECT_EQ(0, registry_.AcceptRemoteControlItem(task, nullptr));
  ASSERT_NE(nullptr, slot.item);
  EXPECT_EQ(task, slot.seen.task_id);
  EXPECT_EQ(kPeer, slot.seen.from);
  EXPECT_TRUE(slot.item->IsRKP2PRemoteItem());
  EXPECT_STREQ("tok", slot.item->GetAuthCode());
  EXPECT_EQ(0u, registry_.PendingRequestCount());
  // The task is now the item's; accepting again has no request to answer
  // and no tunnel to accept.
  EXPECT_EQ(-1, registry_.AcceptRemoteControlItem(task, nullptr));
  EXPECT_EQ(-1, registry_.AcceptRemoteControlItem(task + 1, nullptr));
  EXPECT_EQ(0, registry_.TerminateRemoteControlItem(task + 1, 1));
}

// Terminating a pending invitation answers it and frees its viewer.
TEST_F(RegistryTest, TerminatedInvitationFreesItsViewer) {
  size_t viewers = g_vncClientManager.ClientCount();
  ASSERT_TRUE(registry_.Filter(Query(kPeer, Invite("s2")).get()));
  int task = static_cast<int>(g_requests[0].id);
  EXPECT_EQ(viewers + 1, g_vncClientManager.ClientCount());
  EXPECT_EQ(0, registry_.TerminateRemoteControlItem(task, 3));
  EXPECT_EQ(0u, registry_.PendingRequestCount());
  EXPECT_EQ(viewers, g_vncClientManager.ClientCount());
}

// Items are found by task id before requests; a negated task id hides an
// RKP2P item; uninitialising leaves an item listed.
TEST_F(RegistryTest, LookUps) {
  ASSERT_TRUE(registry_.Filter(Query(kPeer, Invite("s3")).get()));
  int task = static_cast<int>(g_requests[0].id);
  RemoteControlItem* item =
      registry_.InitNewRemoteControlItem(task, kPeer, "code", false, true);
  std::string sid = "unchanged";
  bool is_rkp2p = false;
  EXPECT_TRUE(registry_.FindSessionIdByTaskID(task, sid, is_rkp2p));
  EXPECT_TRUE(is_rkp2p);
  EXPECT_EQ("unchanged", sid);  // no RKP2P session bound

  RemoteControlItem* found = nullptr;
  EXPECT_TRUE(registry_.FindRemoteControlItemByTaskID(task, &found));
  EXPECT_EQ(item, found);
  static_cast<RKP2PRemoteControlItem*>(item)->SetTaskUnvalid();
  EXPECT_FALSE(static_cast<RKP2PRemoteControlItem*>(item)->IsTaskValid());
  EXPECT_FALSE(registry_.FindRemoteControlItemByTaskID(task, nullptr));
  EXPECT_TRUE(registry_.FindSessionIdByTaskID(task, sid, is_rkp2p));
  EXPECT_FALSE(is_rkp2p);
  EXPECT_EQ("s3", sid);
  EXPECT_EQ(-1, registry_.NewStreamAccept(task, nullptr, nullptr));

  RemoteControlItem* viewer =
      registry_.InitNewRemoteControlItem(77, kPeer, nullptr, true, false);
  EXPECT_TRUE(viewer->IsReqeust());
  EXPECT_FALSE(viewer->IsRKP2PRemoteItem());
  RemoteControlItem* server =
      registry_.InitNewRemoteControlServerItem(78, kPeer, nullptr, true, false);
  EXPECT_TRUE(server->IsServer());
  EXPECT_TRUE(server->IsInvite());
  EXPECT_EQ(0, registry_.UninitRemoteControlItem(78));
  EXPECT_EQ(0, registry_.UninitRemoteControlItem(12345));
  EXPECT_EQ(3u, registry_.ItemCount());
  registry_.ClearRemoteControlItems();
  EXPECT_EQ(0u, registry_.ItemCount());
  EXPECT_EQ(1u, registry_.PendingRequestCount());
}

// Item states reach the viewer with the task's id as viewer states, with
// the last error where one belongs; the others reach nobody.
TEST_F(RegistryTest, ItemStatesReachTheViewer) {
  vnctest::ViewerRecorder recorder;
  using Item = RemoteControlItem;
  const int kNotRelayed = 0;
  struct {
    int item_state;
    int viewer_state;
    int second;
  } cases[] = {
      {Item::E_STATE_CONNECTING, JNI::E_VNC_STATE_CONNECTING, 0},
      {Item::kStatePeerUp, JNI::E_VNC_STATE_RKP2P_UP, 0},
      {Item::E_STATE_REJECT, JNI::E_VNC_STATE_REJECTED, -17},
      {Item::kStatePeerGone, JNI::E_VNC_STATE_TERMINATED, -17},
      {Item::kStateNoChannel, JNI::E_VNC_STATE_RKP2P_FAILED, 0},
      {Item::E_STATE_NONE, kNotRelayed, 0},
      {Item::E_STATE_ESTABISHED, kNotRelayed, 0},
      {Item::E_STATE_DISCONNECT, kNotRelayed, 0},
      {Item::kStateIncoming, kNotRelayed, 0},
  };
  for (const auto& c : cases) {
    int task = g_vncClientManager.QueryVNCClient();
    RemoteControlItem* item =
        registry_.InitNewRemoteControlItem(task, kPeer, "x", false, false);
    item->SetLastError(-17);
    registry_.OnRemoteControlItemState(item, c.item_state);
    std::vector<int> states = recorder.states(task);
    if (c.viewer_state == kNotRelayed) {
      EXPECT_TRUE(states.empty()) << c.item_state;
      continue;
    }
    ASSERT_EQ(1u, states.size()) << c.item_state;
    EXPECT_EQ(c.viewer_state, states[0]);
    for (const vnctest::Event& e : recorder.events()) {
      if (e.id == task) {
        EXPECT_EQ(task, e.first) << c.item_state;
        EXPECT_EQ(c.second, e.second) << c.item_state;
      }
    }
  }
  // Without a viewer nothing is reported.
  RemoteControlItem* lone =
      registry_.InitNewRemoteControlItem(424242, kPeer, "x", false, false);
  registry_.OnRemoteControlItemState(lone, RemoteControlItem::kStatePeerGone);
  EXPECT_TRUE(recorder.states(424242).empty());
}

// The application's callback, which the item's first state reaches when it
// gets its stream, may call back into the registry: the stream is handed
// over after the lock is released (a look-up taking the lock here would
// otherwise wait for ever on this thread).
RemoteControl* g_reentered = nullptr;
int g_reentries = 0;
void LookUpOnState(int id, int event, int, void*, void*) {
  std::string sid;
  if (g_reentered != nullptr && event == JNI::E_VNC_EVENT_STATE &&
      g_reentered->FindSessionIdByTaskID(id, sid))
    ++g_reentries;
}

TEST_F(RegistryTest, StreamIsHandedOverOutsideTheLock) {
  int task = g_vncClientManager.QueryVNCClient();
  registry_.InitNewRemoteControlItem(task, kPeer, "x", false, false);
  LPFuncOnVNCEventCallback before = g_lpFuncOnVNCEventCallback;
  g_reentered = &registry_;
  g_reentries = 0;
  g_lpFuncOnVNCEventCallback = &LookUpOnState;
  // The registry owns the stream from here.
  auto* stream = new sessionpipe::testing::TestTunnelStream();
  EXPECT_EQ(0, registry_.NewStreamAccept(task, stream, nullptr));
  g_lpFuncOnVNCEventCallback = before;
  g_reentered = nullptr;
  EXPECT_EQ(1, g_reentries);
  EXPECT_EQ(1u, registry_.ItemCount());
  registry_.ClearRemoteControlItems();
}

// An RKP2P item whose stream found no channel is handed back to the hub to
// go through a tunnel (message 6, on the item's thread).
class ReallocSlot : public sigslot::has_slots<> {
 public:
  void On(RKP2PRemoteControlItem* item) { items.push_back(item); }
  std::vector<RKP2PRemoteControlItem*> items;
};

TEST_F(RegistryTest, NoChannelSendsTheTaskBackToTheHub) {
  vnctest::ViewerRecorder recorder;
  ReallocSlot slot;
  registry_.SignalReallocRemoteControlItem.connect(&slot, &ReallocSlot::On);
  int task = g_vncClientManager.QueryVNCClient();
  RemoteControlItem* item =
      registry_.InitNewRemoteControlItem(task, kPeer, "x", false, true);
  registry_.OnRemoteControlItemState(item, RemoteControlItem::kStateNoChannel);
  EXPECT_TRUE(slot.items.empty());
  talk_base::RunPending();
  ASSERT_EQ(1u, slot.items.size());
  EXPECT_EQ(item, slot.items[0]);
  EXPECT_EQ(-1, registry_.SwitchRKP2P2Jingle(task + 1));
}

// The deferred deletion deletes only the item it was scheduled for: the
// pointer and the task id must both still match.
TEST_F(RegistryTest, DeferredDeletionChecksPointerAndTask) {
  talk_base::Thread* thread = talk_base::Thread::Current();
  RemoteControlItem* item =
      registry_.InitNewRemoteControlItem(501, kPeer, "x", false, false);
  thread->Post(&registry_, RemoteControl::MSG_RC_DELETE_ITEM,
               new DeleteItemMsg(item, 502));
  talk_base::RunPending();
  EXPECT_TRUE(registry_.FindRemoteControlItemByTaskID(501, nullptr));
  thread->Post(&registry_, RemoteControl::MSG_RC_DELETE_ITEM,
               new DeleteItemMsg(item, 501));
  talk_base::RunPending();
  EXPECT_FALSE(registry_.FindRemoteControlItemByTaskID(501, nullptr));
  EXPECT_EQ(0u, registry_.ItemCount());

  // Cleared before the deletion ran: the message finds nothing.
  item = registry_.InitNewRemoteControlItem(503, kPeer, "x", false, false);
  thread->Post(&registry_, RemoteControl::MSG_RC_DELETE_ITEM,
               new DeleteItemMsg(item, 503));
  registry_.ClearRemoteControlItems();
  talk_base::RunPending();
  EXPECT_EQ(0u, registry_.ItemCount());
}

// A lost sign-in tells each running task why it ends (a viewer: state 9
// with -18); a task that ended already hears nothing more.
TEST_F(RegistryTest, SignInLostEndsRunningTasksWithTheReason) {
  RemoteControlItem* viewer =
      registry_.InitNewRemoteControlItem(611, kPeer, "x", false, false);
  RemoteControlItem* ended =
      registry_.InitNewRemoteControlItem(612, kPeer, "x", false, false);
  ended->OnPeerTerminate(nullptr, "maxconnect", "", 0, true);
  registry_.OnSignInLost();
  EXPECT_EQ(RemoteControlItem::kStatePeerGone, viewer->GetState());
  EXPECT_EQ(-18, viewer->GetLastError());
  EXPECT_EQ(RemoteControlItem::E_STATE_REJECT, ended->GetState());
  EXPECT_EQ(-17, ended->GetLastError());
}

// A peer's reject or terminate reaches the item through message 2; without
// an item the message does nothing.
TEST_F(RegistryTest, PeerEndReachesTheItem) {
  talk_base::Thread* thread = talk_base::Thread::Current();
  RemoteControlItem* item =
      registry_.InitNewRemoteControlItem(601, kPeer, "x", false, false);
  struct {
    const char* reason;
    bool reject;
    int state;
    int last_error;
  } cases[] = {{"maxconnect", true, 8, -17},
               {"noanswer", false, 9, -100},
               {"", false, 9, -20},  // a plain terminate: the far side's end
               {"unauthorized", true, 8, -2}};
  for (const auto& c : cases) {
    thread->Post(&registry_, RemoteControl::MSG_RC_PEER_TERMINATE,
                 new PeerTerminateMessageData(601, c.reason, "", 0, c.reject));
    talk_base::RunPending();
    EXPECT_EQ(c.state, item->GetState()) << c.reason;
    EXPECT_EQ(c.last_error, item->GetLastError()) << c.reason;
  }
  thread->Post(&registry_, RemoteControl::MSG_RC_PEER_TERMINATE,
               new PeerTerminateMessageData(999, "x", "", 0, true));
  thread->Post(&registry_, RemoteControl::MSG_RC_PEER_TERMINATE);
  talk_base::RunPending();
}

}  // namespace
