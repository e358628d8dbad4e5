// libFuzzer target: arbitrary text read as one stanza, as the session
// manager receives it from a peer. Every reader of the session format runs
// over it; what was read is written back in both dialects, and a reason read
// from the stanza, written again, must still print as well-formed XML (a
// violation aborts). ASan/UBSan catch memory and arithmetic faults.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "talk/base/logging.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/transportparser.h"
#include "talk/p2p/client/sessionmessages.h"
#include "talk/p2p/client/sessiontest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace {

void FreeAll(cricket::XmlElements* elems) {
  for (buzz::XmlElement* elem : *elems)
    delete elem;
  elems->clear();
}

void CheckReasonWritesWellFormed(const std::string& reason) {
  for (cricket::SignalingProtocol protocol :
       {cricket::SIGNALING_GINGLE, cricket::SIGNALING_JINGLE}) {
    cricket::XmlElements elems;
    cricket::WriteSessionTerminate(protocol, cricket::SessionTerminate(reason), &elems);
    cricket::SessionMessage msg(protocol, cricket::ACTION_TYPE_TERMINATE, "1", "a@b/c");
    buzz::XmlElement iq(buzz::QN_IQ);
    cricket::WriteSessionMessage(msg, elems, &iq);
    std::unique_ptr<buzz::XmlElement> back(buzz::XmlElement::ForStr(iq.Str()));
    if (!back)
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talk_base::LogMessage::LogToDebug(talk_base::LS_ERROR + 1);
  std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(text));
  if (!stanza)
    return 0;

  cricket::TestClient tunnel;
  cricket::P2PTransportParser p2p;
  cricket::ContentParserMap content_parsers;
  content_parsers[cricket::NS_TUNNEL] = &tunnel;
  cricket::TransportParserMap trans_parsers;
  trans_parsers[cricket::NS_GINGLE_P2P] = &p2p;

  cricket::IsSessionMessage(stanza.get());
  cricket::SessionRedirect redirect;
  cricket::FindSessionRedirect(stanza.get(), &redirect);

  cricket::SessionMessage msg;
  cricket::ParseError error;
  cricket::ParseSessionMessage(stanza.get(), &msg, &error);
  if (!msg.action_element)
    return 0;
  const cricket::SignalingProtocol protocol =
      msg.protocol == cricket::SIGNALING_GINGLE ? cricket::SIGNALING_GINGLE
                                                : cricket::SIGNALING_JINGLE;

  std::string content_type;
  cricket::ParseContentType(protocol, msg.action_element, &content_type, &error);

  cricket::SessionInitiate init;
  if (cricket::ParseSessionInitiate(protocol, msg.action_element, content_parsers,
                                    trans_parsers, &init, &error)) {
    cricket::TransportInfos tinfos;
    cricket::ParseTransportInfos(protocol, msg.action_element, init.contents, trans_parsers,
                                 &tinfos, &error);
    for (cricket::SignalingProtocol out :
         {cricket::SIGNALING_GINGLE, cricket::SIGNALING_JINGLE}) {
      cricket::XmlElements elems;
      cricket::WriteError werror;
      cricket::WriteSessionInitiate(out, init.contents, init.transports, content_parsers,
                                    trans_parsers, init.groups, &elems, &werror);
      FreeAll(&elems);
      cricket::WriteTransportInfos(out, tinfos, trans_parsers, &elems, &werror);
      FreeAll(&elems);
    }
  }
  cricket::DescriptionInfo info;
  cricket::ParseDescriptionInfo(protocol, msg.action_element, content_parsers, trans_parsers,
                                &info, &error);

  cricket::SessionTerminate term;
  cricket::ParseSessionTerminate(protocol, msg.action_element, &term, &error);
  CheckReasonWritesWellFormed(term.reason);
  // A text from the stanza used as a reason as it stands.
  CheckReasonWritesWellFormed(stanza->BodyText());
  CheckReasonWritesWellFormed(msg.session_id);
  return 0;
}
