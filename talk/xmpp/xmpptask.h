#pragma once

#include <deque>
#include <memory>
#include <string>

#include "talk/base/sigslot.h"
#include "talk/base/task.h"
#include "talk/xmllite/qname.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/xmppengine.h"

namespace buzz {

class XmlElement;
class XmppClientInterface;
class XmppTask;

// A task that can parent XMPP tasks and hands out their client.
class XmppTaskParentInterface : public talk_base::Task {
 public:
  explicit XmppTaskParentInterface(talk_base::TaskParent* parent)
      : Task(parent) {}
  ~XmppTaskParentInterface() override {}

  virtual XmppClientInterface* GetClient() = 0;
};

// Every task of a tree reaches the same client through its parent.
class XmppTaskBase : public XmppTaskParentInterface {
 public:
  explicit XmppTaskBase(XmppTaskParentInterface* parent)
      : XmppTaskParentInterface(parent), parent_(parent) {}
  ~XmppTaskBase() override {}

  XmppClientInterface* GetClient() override { return parent_->GetClient(); }

 protected:
  XmppTaskParentInterface* parent_;  // not owned
};

// What a task may ask of its client. Implemented by XmppClient.
class XmppClientInterface {
 public:
  XmppClientInterface() {}
  virtual ~XmppClientInterface() {}

  virtual XmppEngine::State GetState() const = 0;
  virtual const Jid& jid() const = 0;
  virtual std::string NextId() = 0;
  // The element is not taken over.
  virtual int SendStanza(const XmlElement* stanza) = 0;
  virtual int SendStanzaError(const XmlElement* original_stanza,
                              XmppStanzaError error_code,
                              const std::string& message) = 0;
  virtual void AddXmppTask(XmppTask* task, XmppEngine::HandlerLevel level) = 0;
  virtual void RemoveXmppTask(XmppTask* task) = 0;

  sigslot::signal0<> SignalDisconnected;
};

// Base of every XMPP task. Registered with the engine at its handler level
// from construction until it stops (or is destroyed), whether started or
// not; so create tasks only while the client has an engine. Login thread
// only.
class XmppTask : public XmppTaskBase,
                 public XmppStanzaHandler,
                 public sigslot::has_slots<> {
 public:
  XmppTask(XmppTaskParentInterface* parent,
           XmppEngine::HandlerLevel level = XmppEngine::HANDLER_NONE);
  ~XmppTask() override;

  std::string task_id() const { return id_; }
  void set_task_id(std::string id) { id_ = id; }

  // Returns a new iq element that the caller owns.
  static XmlElement* MakeIq(const std::string& type, const Jid& to,
                            const std::string& id);
  static XmlElement* MakeIqResult(const XmlElement* query);
  static bool MatchRequestIq(const XmlElement* stanza, const std::string& type,
                             const QName& name);

 protected:
  friend class XmppClient;

  void Stop() override;
  bool HandleStanza(const XmlElement*) override { return false; }
  virtual void OnDisconnect();
  virtual void QueueStanza(const XmlElement* stanza);

  // The oldest queued stanza, or null. It stays owned by the task and valid
  // until the next call, Stop, or destruction.
  const XmlElement* NextStanza();

  int SendStanza(const XmlElement* stanza);
  int SendStanzaError(const XmlElement* element_original,
                      XmppStanzaError code, const std::string& text);

  bool MatchResponseIq(const XmlElement* stanza, const Jid& to,
                       const std::string& task_id);
  bool MatchStanzaFrom(const XmlElement* stanza, const Jid& match_jid);

 private:
  void StopImpl();

  bool stopped_;
  std::deque<XmlElement*> stanza_queue_;  // owned
  std::unique_ptr<XmlElement> next_stanza_;
  std::string id_;
  bool force_timeout_;  // nothing sets it: drops queued stanzas while set
};

}  // namespace buzz
