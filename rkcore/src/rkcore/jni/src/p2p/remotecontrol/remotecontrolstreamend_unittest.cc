// ctest-labels: remote
// A remote-control session whose tunnel stream ends under it, both sides in
// this process: a viewer-side and a controlled-side item, each in a registry
// that hears of its sessions as the hub tells it, joined by a real tunnel
// (pseudo-TCP over a linked channel) on the test clock. However the stream
// ends on one side (its pseudo-TCP gives up on a path that carries nothing
// any more, or the far end resets it), both sessions end within seconds and
// both sides say so as the application sees it: the viewer item's state 9
// with an error code (which the registry relays to the viewer), the
// controlled side's event 56.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrol.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "talk/base/socketserver.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/pseudotcp.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/stanzabus_testutil.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/jid.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/ownnetwork.h"

namespace {

const char kViewerJid[] = "viewer@x.test/rk_v";
const char kServerJid[] = "server@x.test/rk_s";
const RemoteTaskId kViewerTask = 91001;
const RemoteTaskId kServerTask = 91002;
// What a session may take to end once its stream has, on the test clock.
const int32 kEndMs = 10000;

// The controlled side's application events: (code, text).
std::vector<std::pair<int, std::string>>* g_server_events = nullptr;
void RecordEvent(int id, int event, int code, void*, void* p1) {
  if (g_server_events != nullptr && event == 0 &&
      id == static_cast<int>(kServerTask))
    g_server_events->emplace_back(code,
                                  p1 ? static_cast<const char*>(p1) : "");
}

// One signed-in side: its session manager and tunnel client on the bus, and
// a registry told of its sessions' states and ends as the hub tells it.
class Side : public sigslot::has_slots<> {
 public:
  Side(talk_base::TaskParent* pump, buzz::testing::StanzaBus* bus,
       const char* jid, ClientServices* services)
      : tunnel(pump, bus, jid), registry(nullptr, services) {
    tunnel.manager->SignalSessionCreate.connect(this, &Side::OnSessionCreate);
    tunnel.manager->SignalSessionDestroy.connect(this,
                                                 &Side::OnSessionDestroy);
  }
  // The sessions go while the registry still hears of them.
  ~Side() override { tunnel.Shutdown(); }

  bool Destroyed(const std::string& sid) const {
    const std::vector<std::string>& d = tunnel.destroyed_sids;
    return std::find(d.begin(), d.end(), sid) != d.end();
  }

  cricket::testing::TunnelSide tunnel;
  RemoteControl registry;

 private:
  void OnSessionCreate(cricket::Session* session, bool) {
    session->SignalState.connect(this, &Side::OnSessionState);
  }
  void OnSessionDestroy(cricket::Session* session) {
    session->SignalState.disconnect(this);
    registry.OnSessionDestroy(session);
  }
  // The far side's reject or terminate with the attributes of its first
  // element (its name when it has no reason), as the hub reads them.
  void OnSessionState(cricket::BaseSession* base,
                      cricket::BaseSession::State state) {
    cricket::Session* session = static_cast<cricket::Session*>(base);
    bool reject = state == cricket::BaseSession::STATE_RECEIVEDREJECT;
    if (!reject && state != cricket::BaseSession::STATE_RECEIVEDTERMINATE)
      return;
    if (!registry.IsMySession(session)) return;
    std::vector<buzz::XmlElement*> info =
        reject ? session->GetRejectInfo() : session->GetTerminateInfo();
    std::string extend, reason;
    int code = 0;
    if (!info.empty() && info[0] != nullptr) {
      const buzz::QName reason_name("", "reason");
      extend = info[0]->Attr(buzz::QName("", "extend"));
      code = atoi(info[0]->Attr(buzz::QName("", "errorcode")).c_str());
      reason = info[0]->HasAttr(reason_name) ? info[0]->Attr(reason_name)
                                             : info[0]->Name().LocalPart();
    }
    if (reject)
      registry.OnSessionReject(session, extend, reason, code);
    else
      registry.OnSessionTerminate(session, extend, reason, code);
  }
};

// Every state an item reports, with the error code it carries then.
struct StateLog : public sigslot::has_slots<> {
  struct Entry {
    RemoteTaskId task;
    int state;
    int error;
  };
  void On(RemoteControlItem* item, int state) {
    entries.push_back({item->GetTaskID(), state, item->GetLastError()});
  }
  // The error code of the task's first report of `state`; 1 when none came.
  int Error(RemoteTaskId task, int state) const {
    for (const Entry& e : entries)
      if (e.task == task && e.state == state) return e.error;
    return 1;
  }
  std::vector<Entry> entries;
};

struct Case {
  const char* what;
  bool viewer_loses;  // whose stream ends: the viewer's side or the other
  bool reset;         // the far end resets it; else its path goes silent
  // What each side then reports: the viewer item's error code with state
  // 9, and the text of the controlled side's event 56.
  int viewer_error;
  const char* server_text;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class RemoteControlStreamEnd : public testing::TestWithParam<Case> {};

// The stream of one side ends (the other side's stays open and hears
// nothing on the path); within 10 s both sessions are gone, the viewer item
// reported state 9 with the code the viewer shows, and the controlled side
// its event 56 with the reason.
TEST_P(RemoteControlStreamEnd, BothSidesEndWithTheirReasons) {
  const Case& c = GetParam();
  // The viewer item's listener takes a random port, and the controlled
  // item connects to a local "VNC server": a network of its own keeps other
  // programs' ports out of the way.
  rktest::EnterOwnNetwork();
  ASSERT_FALSE(HasFailure());
  talk_base::ScopedFakeClock clock;
  cricket::testing::ScopedLinkedChannelFactory factory;
  buzz::testing::StanzaBus bus;
  talk_base::TestTaskPump pump;
  rktest::LoopbackListener vnc;
  ASSERT_TRUE(vnc.ok());
  vnctest::FakeClientServices services;
  services.SetVNCSrvPort(vnc.port());
  std::vector<std::pair<int, std::string>> events;
  // Installed for this test alone, on every way out of it.
  struct Recording {
    explicit Recording(std::vector<std::pair<int, std::string>>* events)
        : prev(g_lpFuncOnVNCEventCallback) {
      g_server_events = events;
      g_lpFuncOnVNCEventCallback = &RecordEvent;
    }
    ~Recording() {
      g_lpFuncOnVNCEventCallback = prev;
      g_server_events = nullptr;
    }
    LPFuncOnVNCEventCallback prev;
  } recording(&events);
  talk_base::Thread* thread = talk_base::Thread::Current();
  StateLog log;
  RemoteControlItem* items[2] = {nullptr, nullptr};  // viewer, controlled
  {
    Side viewer(&pump, &bus, kViewerJid, &services);
    Side server(&pump, &bus, kServerJid, &services);
    auto round = [&] {
      thread->socketserver()->Wait(10, true);
      cricket::testing::AdvanceAndRun(thread, &clock, 10);
    };

    // The road of a query with its code, without the probe: the viewer's
    // tunnel, the controlled side's item accepting it.
    items[0] = viewer.registry.InitNewRemoteControlItem(
        kViewerTask, kServerJid, "code", false, false);
    items[0]->SignalState.connect(&log, &StateLog::On);
    server.tunnel.answer = [&](cricket::Session* session, const std::string&) {
      items[1] = server.registry.InitNewRemoteControlServerItem(
          kServerTask, kViewerJid, "code", false, false);
      items[1]->SignalState.connect(&log, &StateLog::On);
      items[1]->OnSessionIncomming(session);
      server.registry.AcceptRemoteControlItem(kServerTask,
                                              server.tunnel.tunnels.get());
    };
    cricket::TunnelSession* tunnel = viewer.tunnel.tunnels->CreateTunnelEx(
        buzz::Jid(kServerJid), "v");
    ASSERT_NE(nullptr, tunnel);
    ASSERT_EQ(0, viewer.registry.NewStreamAccept(
                     kViewerTask, tunnel->GetStream(), tunnel->GetSession()));
    cricket::testing::RunDue(thread);
    ASSERT_EQ(1u, server.tunnel.incoming.size());
    const std::string sid = server.tunnel.incoming[0].sid;
    cricket::Session* sessions[2] = {viewer.tunnel.manager->GetSession(sid),
                                     server.tunnel.manager->GetSession(sid)};
    ASSERT_TRUE(sessions[0] && sessions[1] && items[1]);
    for (int i = 0;
         i < 500 && !cricket::testing::JoinTunnel(sessions[0], sessions[1]);
         ++i)
      round();
    // Open on both sides: the viewer item listens for its viewer, the
    // controlled one has reached the VNC server.
    auto open = [&] {
      return items[0]->GetState() == RemoteControlItem::E_STATE_INIT &&
             !events.empty() &&
             events.back().first == RemoteControlItem::kEventServerConnecting;
    };
    for (int i = 0; i < 1000 && !open(); ++i) round();
    ASSERT_TRUE(open());
    events.clear();
    log.entries.clear();

    const int loser = c.viewer_loses ? 0 : 1;
    cricket::testing::LinkedChannel* channel =
        cricket::testing::TunnelChannelOf(sessions[loser]);
    ASSERT_NE(nullptr, channel);
    if (c.reset) {
      std::string rst(cricket::PseudoTcp::HEADER_SIZE, '\0');
      rst[13] = static_cast<char>(cricket::PseudoTcp::FLAG_RESET);
      channel->link()->Inject(channel, rst);
    } else {
      // Bytes from the local side that the far side never acknowledges.
      channel->link()->set_drop_rate(1.0);
      items[loser]->OnClientBufferReceive("\x05\x00\x00\x10\x00\x10", 6);
    }
    // Until its stream closed: the pseudo-TCP backs off for minutes first.
    auto closed = [&] {
      for (const StateLog::Entry& e : log.entries)
        if (e.task == (loser == 0 ? kViewerTask : kServerTask)) return true;
      return false;
    };
    for (int i = 0; i < 1500 && !closed(); ++i)
      cricket::testing::AdvanceAndRun(thread, &clock, 1000);
    ASSERT_TRUE(closed()) << "the stream never ended";
    const uint32 closed_at = talk_base::Time();

    auto ended = [&] {
      return viewer.Destroyed(sid) && server.Destroyed(sid) &&
             log.Error(kViewerTask, RemoteControlItem::kStatePeerGone) != 1 &&
             !events.empty();
    };
    while (!ended() && talk_base::TimeSince(closed_at) < kEndMs)
      cricket::testing::AdvanceAndRun(thread, &clock, 100);
    EXPECT_TRUE(viewer.Destroyed(sid)) << "the viewer side's session stays";
    EXPECT_TRUE(server.Destroyed(sid))
        << "the controlled side's session stays";
    EXPECT_EQ(c.viewer_error,
              log.Error(kViewerTask, RemoteControlItem::kStatePeerGone));
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(RemoteControlItem::kEventPeerTerminated, events[0].first);
    EXPECT_EQ(c.server_text, events[0].second);
    // Both items go with their sessions.
    cricket::testing::AdvanceAndRun(thread, &clock, 1000);
    EXPECT_FALSE(
        viewer.registry.FindRemoteControlItemByTaskID(kViewerTask, nullptr));
    EXPECT_FALSE(
        server.registry.FindRemoteControlItemByTaskID(kServerTask, nullptr));
  }
}

// The side whose stream broke reports the tunnel's error ("SessionError",
// -25 for a viewer); the far side hears a plain end of the session (a
// viewer shows -20, the far side gone).
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteControlStreamEnd,
    testing::Values(
        Case{"viewer side gives up", true, false, -25, "success"},
        Case{"controlled side gives up", false, false, -20, "SessionError"},
        Case{"viewer side reset", true, true, -25, "success"},
        Case{"controlled side reset", false, true, -20, "SessionError"}),
    [](const testing::TestParamInfo<Case>& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace
