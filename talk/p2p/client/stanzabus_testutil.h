#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {
namespace testing {

class StanzaBus;

// A signed-in XMPP client stand-in on a stanza bus: tasks register with it
// at their handler levels and send through it; stanzas from the bus are
// offered to the handlers as the engine does (by level, in registration
// order, the first that claims one stops the walk). Runs on the test
// thread under the given task runner, which owns it once started.
class BusClient : public XmppTaskParentInterface, public XmppClientInterface {
 public:
  BusClient(talk_base::TaskParent* runner, StanzaBus* bus, const std::string& jid);
  ~BusClient() override;

  // XmppClientInterface
  XmppEngine::State GetState() const override { return XmppEngine::ENGINE_STATE_OPEN; }
  const Jid& jid() const override { return jid_; }
  std::string NextId() override;
  int SendStanza(const XmlElement* stanza) override;
  int SendStanzaError(const XmlElement* original, XmppStanzaError code,
                      const std::string& message) override;
  void AddXmppTask(XmppTask* task, XmppEngine::HandlerLevel level) override;
  void RemoveXmppTask(XmppTask* task) override;
  XmppClientInterface* GetClient() override { return this; }

  // A stanza that arrived from the bus; true when a handler claimed it.
  bool Deliver(const XmlElement* stanza);
  // Stanzas no handler claimed, in arrival order.
  std::vector<std::unique_ptr<XmlElement> > unclaimed;

 protected:
  int ProcessStart() override { return STATE_BLOCKED; }

 private:
  StanzaBus* bus_;
  Jid jid_;
  int next_id_;
  std::vector<std::pair<XmppTask*, XmppEngine::HandlerLevel> > handlers_;
};

// The server between the clients: reads every stanza back from its text,
// stamps `from` with the sender's full JID
// (the sender's own value is replaced, as a server does), delivers by the
// full JID in `to` through the thread's queue, and answers an IQ request to
// a JID with no client with a "service-unavailable" error. A client may be
// made silent (it receives nothing). Test thread only.
class StanzaBus : public talk_base::MessageHandler {
 public:
  StanzaBus() {}
  ~StanzaBus() override;

  void Attach(BusClient* client);
  void Detach(BusClient* client);
  void Send(BusClient* from, const XmlElement* stanza);
  void set_silent(const std::string& jid, bool silent) { silent_[jid] = silent; }

  // Every stanza the bus carried, after stamping, in order.
  std::vector<std::unique_ptr<XmlElement> > log;

 protected:
  void OnMessage(talk_base::Message* msg) override;

 private:
  std::map<std::string, BusClient*> clients_;
  std::map<std::string, bool> silent_;
};

}  // namespace testing
}  // namespace buzz
