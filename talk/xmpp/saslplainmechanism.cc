/*
 * Builds the PLAIN auth element, whose text is the Base64 of NUL, node, NUL, password.
 */
#include "talk/xmpp/saslplainmechanism.h"

#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

XmlElement* SaslPlainMechanism::StartSaslAuth() {
  XmlElement* el = new XmlElement(QN_SASL_AUTH, true);
  el->AddAttr(QN_MECHANISM, "PLAIN");

  // The message buffer is wiped when it goes.
  talk_base::FormatCryptString credential;
  // The leading NUL is the empty authorization identity. An empty node still keeps both
  // separators.
  credential.Append("\0", 1);
  credential.Append(user_jid_.node());
  credential.Append("\0", 1);
  credential.Append(&password_);
  el->AddText(Base64EncodeFromArray(credential.GetData(),
                                    credential.GetLength()));
  return el;
}

}  // namespace buzz
