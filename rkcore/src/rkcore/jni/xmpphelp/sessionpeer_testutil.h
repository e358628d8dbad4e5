#pragma once
// One signed-in client of the local service (scripts/local-service.sh) with a
// session manager and its task, for the tests that run session signalling
// through the real XMPP server between two processes: it accepts every offer
// and records how its sessions end. Runs on the test thread (or a forked
// child's), which it drives while it waits.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/rununtil_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessiontest_testutil.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "testsupport/localservice.h"

namespace cricket {

class SessionManagerTask;

// Waits on the service catch a hung run only: a sanitizer build on a loaded
// machine signs in slowly (15 s was not enough beside other builds).
const int kPeerWaitMs = 120000;
using talk_base::RunUntil;

// A tunnel offer holding one text.
SessionDescription* TunnelOffer(const std::string& text);

class SessionPeer : public sigslot::has_slots<> {
 public:
  // Starts signing in as `user` (password "<user>-pass") with `resource`.
  SessionPeer(const rktest::LocalService& service, const std::string& user,
              const std::string& resource);
  ~SessionPeer() override;

  // Waits for the stream to open, then starts the session manager task;
  // false when the sign-in failed or took too long.
  bool SignIn();
  // Waits for the stream to open, then claims every stanza and answers
  // none: a peer that stays online and never replies.
  bool SignInSilent();

  std::string jid() const;
  SessionManager* manager() { return manager_.get(); }
  bool ReceivedTerminate() const;

  void OnClientState(buzz::XmppEngine::State state);
  void OnCreate(Session* session, bool received_initiate);
  void OnDestroy(Session* session);
  void OnState(BaseSession* base, BaseSession::State state);
  void OnError(BaseSession* base, BaseSession::Error error);

  int live = 0;
  bool open = false;
  bool closed = false;
  std::vector<BaseSession::State> states;
  std::vector<BaseSession::Error> errors;
  std::string terminate_element;

 private:
  bool WaitForOpen();

  buzz::XmppClientSettings settings_;
  talk_base::TestTaskPump pump_;  // owns the client once started
  buzz::XmppClient* client_;
  TestClient tunnel_;
  std::unique_ptr<SessionManager> manager_;
  SessionManagerTask* task_ = nullptr;
};

}  // namespace cricket
