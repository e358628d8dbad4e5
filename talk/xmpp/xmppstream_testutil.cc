/*
 * Defines the scripted sign-in exchange the tests replay, first what the server sends and then the
 * exact bytes the client must write in reply. The server strings go in order: header, SASL
 * features, success, bind features, bind result, session result. The client strings are compared
 * byte for byte with what the engine writes. Their quoting, attribute order and the header's
 * trailing CRLF therefore have to stay exactly as they are.
 */
#include "talk/xmpp/xmppstream_testutil.h"

namespace buzz {
namespace testing {

const char kServerHeader[] =
    "<?xml version='1.0'?><stream:stream from='rokva.test' id='s1' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0' "
    "xml:lang='en' xmlns='jabber:client'>";
const char kFeaturesPlain[] =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
    "<mechanism>SCRAM-SHA-1</mechanism><mechanism>PLAIN</mechanism>"
    "</mechanisms></stream:features>";
const char kSaslSuccess[] =
    "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
const char kFeaturesBind[] =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<required/></bind><session xmlns='urn:ietf:params:xml:ns:xmpp-session'>"
    "<optional/></session></stream:features>";
// The id 0 and the bound JID must agree with kClientBind's id and resource; kSessionResult in turn
// answers kClientSession's id 1 and is addressed to this same JID.
const char kBindResult[] =
    "<iq id='0' type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<jid>alice@rokva.test/rk_test</jid></bind></iq>";
const char kSessionResult[] =
    "<iq type='result' id='1' to='alice@rokva.test/rk_test'/>";

// Unlike the server header, this uses double quotes and ends in CRLF, because it is matched
// against the client's output byte for byte.
const char kClientHeader[] =
    "<stream:stream to=\"rokva.test\" xml:lang=\"*\" version=\"1.0\" "
    "xmlns:stream=\"http://etherx.jabber.org/streams\" "
    "xmlns=\"jabber:client\">\r\n";
// "\0alice\0secret" in Base64.
const char kClientAuth[] =
    "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\" "
    "auth:allow-non-classic-login=\"true\" "
    "auth:client-uses-full-bind-result=\"true\" "
    "xmlns:auth=\"http://rokva.invalid/protocol/auth\">AGFsaWNlAHNlY3JldA=="
    "</auth>";
const char kClientBind[] =
    "<iq type=\"set\" id=\"0\"><bind xmlns=\"urn:ietf:params:xml:ns:xmpp-bind\">"
    "<resource>rk_test</resource></bind></iq>";
const char kClientSession[] =
    "<iq type=\"set\" id=\"1\"><session "
    "xmlns=\"urn:ietf:params:xml:ns:xmpp-session\"/></iq>";

}  // namespace testing
}  // namespace buzz
