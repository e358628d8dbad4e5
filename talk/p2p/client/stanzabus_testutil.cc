/*
 * Connects test clients through an in-memory server on the current thread. BusClient::SendStanza
 * hands a stanza to StanzaBus::Send, which rebuilds it from text, stamps `from`, logs it and posts
 * it to the thread's queue. Later OnMessage finds the addressee by full JID and calls
 * BusClient::Deliver, which offers the stanza to the registered tasks level by level. Clients
 * attach in their constructor and detach in their destructor, so the bus must outlive them.
 */
#include "talk/p2p/client/stanzabus_testutil.h"

#include <algorithm>

#include "talk/base/messagequeue.h"
#include "talk/base/thread.h"
#include "talk/xmpp/constants.h"

namespace buzz {
namespace testing {

namespace {
// Carries the addressee and owns the rebuilt stanza from Send until OnMessage frees it.
class StanzaData : public talk_base::MessageData {
 public:
  StanzaData(const std::string& to, XmlElement* stanza) : to(to), stanza(stanza) {}
  std::string to;
  std::unique_ptr<XmlElement> stanza;
};
}  // namespace

BusClient::BusClient(talk_base::TaskParent* runner, StanzaBus* bus, const std::string& jid)
    : XmppTaskParentInterface(runner), bus_(bus), jid_(jid), next_id_(0) {
  bus_->Attach(this);
}

BusClient::~BusClient() {
  bus_->Detach(this);
}

std::string BusClient::NextId() {
  // Pre-increment, so the first id is "1"; ids are unique per client, not across the bus.
  return std::to_string(++next_id_);
}

int BusClient::SendStanza(const XmlElement* stanza) {
  bus_->Send(this, stanza);
  return ENGINE_RESULT_OK;
}

// Sends nothing and reports success, so an error reply from a task never reaches the bus or its
// log.
int BusClient::SendStanzaError(const XmlElement*, XmppStanzaError, const std::string&) {
  return ENGINE_RESULT_OK;
}

void BusClient::AddXmppTask(XmppTask* task, XmppEngine::HandlerLevel level) {
  handlers_.push_back(std::make_pair(task, level));
}

void BusClient::RemoveXmppTask(XmppTask* task) {
  handlers_.erase(std::remove_if(handlers_.begin(), handlers_.end(),
                                 [task](const std::pair<XmppTask*, XmppEngine::HandlerLevel>& h) {
                                   return h.first == task;
                                 }),
                  handlers_.end());
}

bool BusClient::Deliver(const XmlElement* stanza) {
  // Visits every level value from HANDLER_REPLY to HANDLER_FALLBACK in enum order, so a reply
  // handler is offered a stanza before a fallback one.
  for (int level = XmppEngine::HANDLER_REPLY; level <= XmppEngine::HANDLER_FALLBACK; ++level) {
    // Iterates over a copy because a handler may add or remove tasks while it handles the stanza,
    // which would invalidate iterators into handlers_.
    std::vector<std::pair<XmppTask*, XmppEngine::HandlerLevel> > handlers = handlers_;
    for (const auto& handler : handlers) {
      if (handler.second == level &&
          static_cast<XmppStanzaHandler*>(handler.first)->HandleStanza(stanza))
        return true;
    }
  }
  // Copied because the stanza belongs to the caller, which frees it after delivery.
  unclaimed.emplace_back(new XmlElement(*stanza));
  return false;
}

StanzaBus::~StanzaBus() {}

void StanzaBus::Attach(BusClient* client) {
  clients_[client->jid().Str()] = client;
}

void StanzaBus::Detach(BusClient* client) {
  clients_.erase(client->jid().Str());
}

void StanzaBus::Send(BusClient* from, const XmlElement* stanza) {
  // Through text, as a server reads and writes every stanza again.
  XmlElement* copy = XmlElement::ForStr(stanza->Str());
  // A stanza whose text does not parse back is dropped without a log entry or a reply.
  if (!copy)
    return;
  copy->SetAttr(QN_FROM, from->jid().Str());
  log.emplace_back(new XmlElement(*copy));
  // Passed through Jid so the key has the same form as the keys written by Attach from
  // jid().Str().
  const std::string to = Jid(copy->Attr(QN_TO)).Str();
  // Posting instead of delivering inline keeps a send made inside a handler from re-entering
  // Deliver; nothing arrives until the test thread processes messages. StanzaData takes ownership
  // of copy.
  talk_base::Thread::Current()->Post(this, 0, new StanzaData(to, copy));
}

void StanzaBus::OnMessage(talk_base::Message* msg) {
  // Frees the message data and its stanza on every return path below.
  std::unique_ptr<StanzaData> data(static_cast<StanzaData*>(msg->pdata));
  // operator[] inserts false for an unseen JID; a silent addressee drops the stanza without an
  // error reply.
  if (silent_[data->to])
    return;
  std::map<std::string, BusClient*>::iterator target = clients_.find(data->to);
  if (target != clients_.end()) {
    target->second->Deliver(data->stanza.get());
    return;
  }
  // The server answers a request for an absent addressee.
  const std::string& type = data->stanza->Attr(QN_TYPE);
  const std::string sender = data->stanza->Attr(QN_FROM);
  // Only IQ get and set requests are answered; messages, results and errors to an absent addressee
  // are dropped, so error replies cannot bounce back and forth.
  if (data->stanza->Name() != QN_IQ || (type != STR_SET && type != "get"))
    return;
  std::map<std::string, BusClient*>::iterator source = clients_.find(sender);
  // A sender that detached in the meantime has nobody to receive the error.
  if (source == clients_.end())
    return;
  XmlElement reply(QN_IQ);
  reply.SetAttr(QN_FROM, data->to);
  reply.SetAttr(QN_TO, sender);
  reply.SetAttr(QN_ID, data->stanza->Attr(QN_ID));
  reply.SetAttr(QN_TYPE, STR_ERROR);
  XmlElement* error = new XmlElement(QN_ERROR);
  error->SetAttr(QN_TYPE, "cancel");
  error->AddElement(new XmlElement(QN_STANZA_SERVICE_UNAVAILABLE));
  reply.AddElement(error);
  // The error is logged, then delivered at once rather than through the queue.
  log.emplace_back(new XmlElement(reply));
  source->second->Deliver(&reply);
}

}  // namespace testing
}  // namespace buzz
