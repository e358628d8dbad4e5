/*
 * Queries the XMPP server for STUN and relay information and turns each answer or server push into
 * one SignalJingleInfo. A JingleInfoGetTask sends each query and forwards the matching result
 * stanza into the parent's queue. HandleStanza queues set pushes that come from the user's own
 * bare JID, from the user's domain or from no sender. ProcessStart then drains the queue one
 * stanza at a time, reading the server records of both container forms.
 */
#include "rkcore/src/rkcore/jni/xmpphelp/jingleinfotask.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "talk/base/logging.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

const StaticQName QN_RK_PORT_INFO_P2P = {STR_EMPTY, "p2p"};
const StaticQName QN_RK_PORT_INFO_SERVER = {STR_EMPTY, "server"};
const StaticQName QN_JINGLE_PORT_INFO_P2P = {NS_JINGLE_INFO, "p2p"};
const StaticQName QN_JINGLE_PORT_INFO_SERVER = {NS_JINGLE_INFO, "server"};

// Sends the query and hands the result to its parent.
class JingleInfoTask::JingleInfoGetTask : public XmppTask {
 public:
  explicit JingleInfoGetTask(XmppTaskParentInterface* parent)
      : XmppTask(parent, XmppEngine::HANDLER_REPLY), done_(false) {}

  int ProcessStart() override {
    std::unique_ptr<XmlElement> get(MakeIq(STR_GET, Jid(), task_id()));
    get->AddElement(new XmlElement(QN_JINGLE_INFO_QUERY, true));
    if (SendStanza(get.get()) != ENGINE_RESULT_OK) return STATE_ERROR;
    return STATE_RESPONSE;
  }

  int ProcessResponse() override {
    // Blocks until HandleStanza has passed the result on, then ends, so each query takes at most
    // one answer.
    if (done_) return STATE_DONE;
    return STATE_BLOCKED;
  }

 protected:
  bool HandleStanza(const XmlElement* stanza) override {
    if (!MatchResponseIq(stanza, Jid(), task_id())) return false;
    // Error replies go unhandled, and the task keeps waiting.
    if (stanza->Attr(QN_TYPE) != STR_RESULT) return false;
    // Queue the stanza with the parent so that it processes it.
    static_cast<JingleInfoTask*>(parent_)->QueueStanza(stanza);
    done_ = true;
    Wake();
    return true;
  }

 private:
  bool done_;
};

void JingleInfoTask::RefreshJingleInfoNow() {
  JingleInfoGetTask* get_task = new JingleInfoGetTask(this);
  get_task->Start();
}

bool JingleInfoTask::HandleStanza(const XmlElement* stanza) {
  if (!MatchRequestIq(stanza, STR_SET, QN_JINGLE_INFO_QUERY)) return false;

  // Only the server itself may push.
  Jid from(stanza->Attr(QN_FROM));
  const Jid& self = GetClient()->jid();
  if (from.IsEmpty() || from.BareEquals(self) ||
      from == Jid("", self.domain(), "")) {
    QueueStanza(stanza);
    return true;
  }
  return false;
}

namespace {

// The leading decimal number of a port text (an optional sign and digits);
// 0 when there is none.
long LeadingNumber(const std::string& text) {
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

int JingleInfoTask::ProcessStart() {
  const XmlElement* stanza = NextStanza();
  // Nothing is queued, so the task blocks until woken.
  if (stanza == nullptr) return STATE_BLOCKED;

  const XmlElement* query = stanza->FirstNamed(QN_JINGLE_INFO_QUERY);
  // A stanza without the query is dropped; STATE_START moves on to the next one.
  if (query == nullptr) return STATE_START;

  std::vector<talk_base::SocketAddress> stun_hosts;
  std::vector<std::string> relay_hosts;
  std::string relay_token;

  const StaticQName* const containers[][2] = {
      {&QN_RK_PORT_INFO_P2P, &QN_RK_PORT_INFO_SERVER},
      {&QN_JINGLE_PORT_INFO_P2P, &QN_JINGLE_PORT_INFO_SERVER},
  };
  for (const auto& names : containers) {
    const XmlElement* container = query->FirstNamed(*names[0]);
    if (container == nullptr) continue;
    // Duplicates are judged on the raw ip:port text and only within one container, so 3478 and
    // 03478 are distinct, and a repeat in the other container is added again.
    std::vector<std::string> seen;
    for (const XmlElement* server = container->FirstNamed(*names[1]); server;
         server = server->NextNamed(*names[1])) {
      const std::string& text = server->BodyText();
      if (text.empty()) continue;
      // Records are stored before parsing, so records without a STUN address are kept too.
      g_rk_extend_vars.AddPortInfo(text);

      std::map<std::string, std::string> items;
      ParseMap2(text, items);
      const std::string& ip = items["stun.ip"];
      const std::string& port = items["stun.port"];
      if (ip.empty() || port.empty()) continue;
      std::string key = ip + ":" + port;
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      // strtol reads leading digits only. Text with no digits gives 0, which passes the range
      // check; -1 and an overflowing value (LONG_MAX) fail it.
      long number = LeadingNumber(port);
      // A port the address cannot hold is a bad record; the text is kept
      // above for whoever reads the records.
      if (number < 0 || number > 65535) {
        LOG(LS_WARNING) << "Skipping STUN server with bad port: " << key;
        continue;
      }
      stun_hosts.push_back(
          talk_base::SocketAddress(ip, static_cast<int>(number)));
    }
  }

  // The token and relay list are still empty here, and the signal fires even when no STUN server
  // was found.
  SignalJingleInfo(relay_token, relay_hosts, stun_hosts);
  return STATE_START;
}

}  // namespace buzz
