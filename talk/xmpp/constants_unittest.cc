/*
 * Checks that XMPP name constants convert to QNames in the expected namespaces, that the client
 * namespace suggests the "cli" prefix, and that each host-like string constant contains the
 * reserved placeholder domain.
 */
#include "talk/xmpp/constants.h"

#include <string>

#include "gtest/gtest.h"
#include "talk/xmllite/xmlnsstack.h"

namespace buzz {
namespace {

TEST(XmppConstants, NamesPointAtTheirNamespaces) {
  EXPECT_EQ(QName("http://etherx.jabber.org/streams", "stream"),
            QName(QN_STREAM_STREAM));
  EXPECT_EQ(QName(NS_CLIENT, "iq"), QName(QN_IQ));
  EXPECT_EQ(QName("", "type"), QName(QN_TYPE));
  EXPECT_EQ(QName(NS_XML, "lang"), QName(QN_XML_LANG));
  EXPECT_EQ(QName(NS_STANZA, "feature-not-implemented"),
            QName(QN_STANZA_FEATURE_NOT_IMPLEMENTED));
  // The constants also expose their namespace directly as .ns.
  EXPECT_EQ(QN_SASL_AUTH.ns, NS_SASL);
  EXPECT_EQ(QN_TO.ns, STR_EMPTY);
  EXPECT_EQ(QName("jabber:x:delay", "x"), QName(kQnDelayX));
}

// The stanza namespace prints as "cli" for the application.
TEST(XmppConstants, ClientNamespacePrefix) {
  EXPECT_EQ("cli", SuggestPrefix(NS_CLIENT));
}

// Placeholders must never name a real outside host.
TEST(XmppConstants, HostRowsUseReservedDomain) {
  const char* const hosts[] = {
      STR_DEFAULT_DOMAIN, STR_CLASSIC_MUC_LOOKUP_JID, STR_PARTNER_DOMAIN,
      STR_MAIL_DOMAIN_1,  STR_MAIL_DOMAIN_2,          STR_TALK_HOST_1,
      STR_TALK_HOST_2,    STR_TALK_HOST_3,            STR_TALK_HOST_4,
      NS_CLASSIC_AUTH_PROTOCOL};
  for (const char* host : hosts) {
    std::string h = host;
    // The offending string is streamed into the failure message.
    EXPECT_NE(std::string::npos, h.find("rokva.invalid")) << h;
  }
}

}  // namespace
}  // namespace buzz
