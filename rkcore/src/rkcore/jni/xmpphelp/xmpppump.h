#pragma once

// The task runner of one sign-in: owns the XMPP client and its whole task
// tree, steps the tasks on the login thread, drives the connection and reports
// each change of the engine state once. Login thread only, the thread that
// made the pump: WakeTasks posts to the calling thread's queue. The entries
// check it with ASSERT.

#include "talk/base/messagehandler.h"
#include "talk/base/taskrunner.h"
#include "talk/xmpp/xmppengine.h"

namespace talk_base {
class Thread;
}
namespace buzz {
class AsyncSocket;
class PreXmppAuth;
class XmlElement;
class XmppClient;
class XmppClientSettings;
}  // namespace buzz

class XmppPumpNotify {
 public:
  XmppPumpNotify() {}
  virtual ~XmppPumpNotify() {}
  virtual void OnStateChange(buzz::XmppEngine::State state) = 0;
};

class XmppPump : public talk_base::MessageHandler, public talk_base::TaskRunner {
 public:
  // notify: not owned, may be null.
  explicit XmppPump(XmppPumpNotify* notify);
  ~XmppPump() override;

  buzz::XmppClient* client() { return client_; }
  // True on the thread that made the pump.
  bool OnPumpThread() const;

  // Starts the connection; the XMPP client takes the socket.
  void DoLogin(const buzz::XmppClientSettings& settings,
               buzz::AsyncSocket* socket, buzz::PreXmppAuth* auth);
  void DoDisconnect();
  // 2 once the XMPP client has ended, else its SendStanza result.
  int SendStanza(const buzz::XmlElement* stanza);

  void OnStateChange(buzz::XmppEngine::State state);
  void WakeTasks() override;
  int64 CurrentTime() override;
  void OnMessage(talk_base::Message* msg) override;

 private:
  buzz::XmppClient* client_;  // owned by the task runner once started
  buzz::XmppEngine::State state_;
  XmppPumpNotify* notify_;
  bool client_started_;
  talk_base::Thread* const thread_;  // the login thread; not owned
};
