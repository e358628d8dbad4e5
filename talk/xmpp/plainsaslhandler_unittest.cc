/*
 * Checks when PlainSaslHandler picks PLAIN and what it creates, the exact bytes SaslPlainMechanism
 * encodes, its reply to a challenge, and that CaptchaChallenge copies keep every field. The first
 * two tests are table-driven, and each row runs through a fresh object.
 */
#include "talk/xmpp/plainsaslhandler.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/base64.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"
#include "talk/xmpp/prexmppauth.h"
#include "talk/xmpp/xmppstream_testutil.h"

namespace buzz {
namespace {

using talk_base::Secret;

TEST(PlainSaslHandler, ChoosesPlainOnlyWhenOfferedAndAllowed) {
  // The rows cover five cases: PLAIN offered among others, refusal on an unencrypted stream
  // without permission, acceptance on an encrypted stream even without permission, a
  // case-sensitive name match, and an empty offer.
  struct Row {
    std::vector<std::string> offered;
    bool encrypted;
    bool allow_plain;
    std::string expected;
  } rows[] = {
      {{"SCRAM-SHA-1", "PLAIN"}, false, true, "PLAIN"},
      {{"PLAIN"}, false, false, ""},
      {{"PLAIN"}, true, false, "PLAIN"},
      {{"plain"}, true, true, ""},
      {{}, true, true, ""},
  };
  for (const Row& row : rows) {
    PlainSaslHandler handler(Jid("alice@rokva.test"), Secret("x"),
                             row.allow_plain);
    EXPECT_EQ(row.expected,
              handler.ChooseBestSaslMechanism(row.offered, row.encrypted));
  }
  PlainSaslHandler handler(Jid("alice@rokva.test"), Secret("x"), true);
  std::unique_ptr<SaslMechanism> plain(handler.CreateSaslMechanism("PLAIN"));
  ASSERT_TRUE(plain);
  EXPECT_EQ("PLAIN", plain->GetMechanismName());
  // Creation also compares names case-sensitively, so "plain" gives null just like an unsupported
  // mechanism.
  EXPECT_EQ(nullptr, handler.CreateSaslMechanism("plain"));
  EXPECT_EQ(nullptr, handler.CreateSaslMechanism("SCRAM-SHA-1"));
}

// Decodes strictly, with alphabet only and padding required, so the test compares the exact bytes
// the mechanism encoded.
std::string DecodedMessage(const XmlElement* auth) {
  std::string out;
  talk_base::Base64::DecodeFromArray(
      auth->BodyText().data(), auth->BodyText().size(),
      talk_base::Base64::DO_PARSE_ALPHABET_ONLY |
          talk_base::Base64::DO_PAD_REQUIRED | talk_base::Base64::DO_TERM_AT_END,
      &out, nullptr);
  return out;
}

TEST(SaslPlainMechanism, SendsNodeAndPasswordWithoutAuthorizationIdentity) {
  // Each expected message is an empty authorization identity, NUL, node, NUL, password. The
  // explicit lengths keep the embedded NULs, so "\0bob\0" is 5 bytes for an empty password. The
  // first row expects the node in lower case with the resource dropped. A domain-only JID gives an
  // empty node, "\0\0pw".
  struct Row {
    std::string jid;
    std::string password;
    std::string message;
  } rows[] = {
      {"Alice@rokva.test/r", "s3cr\xC3\xA9t", std::string("\0alice\0s3cr\xC3\xA9t", 14)},
      {"rokva.test", "pw", std::string("\0\0pw", 4)},
      {"bob@rokva.test", "", std::string("\0bob\0", 5)},
  };
  for (const Row& row : rows) {
    SaslPlainMechanism mechanism(Jid(row.jid), Secret(row.password));
    std::unique_ptr<XmlElement> auth(mechanism.StartSaslAuth());
    EXPECT_EQ(QN_SASL_AUTH, auth->Name());
    EXPECT_EQ("PLAIN", auth->Attr(QN_MECHANISM));
    EXPECT_EQ(row.message, DecodedMessage(auth.get())) << row.jid;
  }
  // A challenge during PLAIN is given up.
  SaslPlainMechanism mechanism(Jid("a@b"), Secret("p"));
  XmlElement challenge(QN_SASL_CHALLENGE);
  std::unique_ptr<XmlElement> answer(mechanism.HandleSaslChallenge(&challenge));
  // This abort comes from the base class's default challenge handler, which SaslPlainMechanism
  // does not override.
  EXPECT_EQ("<abort xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>", answer->Str());
}

TEST(CaptchaChallenge, CopiesCarryEveryField) {
  CaptchaChallenge original("token", "http://rokva.test/c.png");
  CaptchaChallenge copy(original);
  CaptchaChallenge assigned;
  assigned = original;
  // The same checks run on the copy-constructed and the assigned object.
  for (const CaptchaChallenge* c : {&copy, &assigned}) {
    EXPECT_TRUE(c->captcha_needed());
    EXPECT_EQ("token", c->captcha_token());
    EXPECT_EQ("http://rokva.test/c.png", c->captcha_image_url());
  }
  // Only the two-argument constructor marks a captcha as needed.
  EXPECT_FALSE(CaptchaChallenge().captcha_needed());
}

}  // namespace
}  // namespace buzz
