#include "rkcore/src/rkcore/jni/xmpphelp/xmpppump.h"

#include "talk/base/common.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/xmpp/xmppclient.h"

XmppPump::XmppPump(XmppPumpNotify* notify)
    : state_(buzz::XmppEngine::ENGINE_STATE_NONE),
      notify_(notify),
      client_started_(false),
      thread_(talk_base::Thread::Current()) {
  client_ = new buzz::XmppClient(this);
}

XmppPump::~XmppPump() {
  // The task runner owns the client only once it has started; a pump that
  // never signed in frees it here.
  if (!client_started_)
    delete client_;
}

bool XmppPump::OnPumpThread() const {
  return thread_ == talk_base::Thread::Current();
}

void XmppPump::DoLogin(const buzz::XmppClientSettings& settings,
                       buzz::AsyncSocket* socket, buzz::PreXmppAuth* auth) {
  ASSERT(OnPumpThread());
  OnStateChange(buzz::XmppEngine::ENGINE_STATE_START);
  if (AllChildrenDone())
    return;
  // The client's engine begins in the start state and signals only changes;
  // its listeners (the login client) learn of the start here.
  client_->SignalStateChange(buzz::XmppEngine::ENGINE_STATE_START);
  client_->SignalStateChange.connect(this, &XmppPump::OnStateChange);
  client_->Connect(settings, "", socket, auth);
  client_->Start();
  client_started_ = true;
}

void XmppPump::DoDisconnect() {
  ASSERT(OnPumpThread());
  if (!AllChildrenDone())
    client_->Disconnect();
  OnStateChange(buzz::XmppEngine::ENGINE_STATE_CLOSED);
}

int XmppPump::SendStanza(const buzz::XmlElement* stanza) {
  ASSERT(OnPumpThread());
  if (AllChildrenDone())
    return buzz::ENGINE_RESULT_BAD_STATE;
  return client_->SendStanza(stanza);
}

void XmppPump::OnStateChange(buzz::XmppEngine::State state) {
  if (state == state_)
    return;
  state_ = state;
  if (notify_ != nullptr)
    notify_->OnStateChange(state);
}

void XmppPump::WakeTasks() {
  ASSERT(OnPumpThread());
  talk_base::Thread::Current()->Post(this);
}

int64 XmppPump::CurrentTime() {
  return static_cast<int64>(static_cast<uint32>(talk_base::Time()));
}

void XmppPump::OnMessage(talk_base::Message*) {
  ASSERT(OnPumpThread());
  RunTasks();
}
