#pragma once

#include <map>
#include <string>
#include <vector>

#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/p2p/client/httpportallocator.h"
#include "talk/xmllite/qname.h"
#include "talk/xmpp/xmpptask.h"

namespace buzz {

// Containers of the server records in the STUN and relay information answer:
// the service's unqualified form and the namespaced one.
extern const StaticQName QN_RK_PORT_INFO_P2P;
extern const StaticQName QN_RK_PORT_INFO_SERVER;
extern const StaticQName QN_JINGLE_PORT_INFO_P2P;
extern const StaticQName QN_JINGLE_PORT_INFO_SERVER;

// The record parser the HTTP port allocator reads the same records with.
using cricket::ParseMap2;
using cricket::trim;
using cricket::Trim2;

// Asks the server for its STUN and relay information. Every non-empty server
// record of every answer is appended to g_rk_extend_vars, and each answer
// raises SignalJingleInfo with the STUN servers found in the records. Lives
// until its parent stops. Login thread only.
class JingleInfoTask : public XmppTask {
 public:
  explicit JingleInfoTask(XmppTaskParentInterface* parent)
      : XmppTask(parent, XmppEngine::HANDLER_GENERAL) {}

  // Sends one query; may be called any number of times.
  void RefreshJingleInfoNow();

  // (relay token, relay hosts, STUN servers); the token is always "" and the
  // relay host list empty.
  sigslot::signal3<const std::string&, const std::vector<std::string>&,
                   const std::vector<talk_base::SocketAddress>&>
      SignalJingleInfo;

 protected:
  class JingleInfoGetTask;
  friend class JingleInfoGetTask;

  int ProcessStart() override;
  bool HandleStanza(const XmlElement* stanza) override;
};

}  // namespace buzz
