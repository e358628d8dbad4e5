#include "talk/base/httpcommon.h"

#include <gtest/gtest.h>

#include <memory>

#include "talk/base/cryptstring_testutil.h"
#include "talk/base/md5.h"
#include "talk/base/socketaddress.h"

namespace talk_base {
namespace {

// Runs HttpAuthenticate on a fresh or given context.
struct AuthCall {
  HttpAuthOutcome outcome;
  std::string response;
  std::string scheme;
};

AuthCall Authenticate(const std::string& challenge, const std::string& user,
                      const std::string& password, HttpAuthContext*& context,
                      const std::string& method = "CONNECT",
                      const std::string& uri = "/") {
  AuthCall call;
  call.scheme = "unset";
  call.outcome = HttpAuthenticate(challenge.data(), challenge.size(),
                                  SocketAddress("proxy.test", 8080), method,
                                  uri, user, Secret(password), context,
                                  call.response, call.scheme);
  return call;
}

// Pulls the value of name out of a digest response value.
std::string DigestField(const std::string& response, const std::string& name) {
  HttpAttributeList list;
  HttpParseAttributes(response.data(), response.size(), list);
  std::string value;
  HttpHasAttribute(list, name, &value);
  return value;
}

TEST(HttpAttributes, ParsesQuotedEscapedAndBareValues) {
  const std::string text =
      "Digest realm=\"my realm\", nonce=\"ab\\\"cd\", qop=auth";
  HttpAttributeList list;
  HttpParseAttributes(text.data(), text.size(), list);
  HttpAttributeList expected = {
      {"Digest", ""}, {"realm", "my realm"}, {"nonce", "ab\"cd"},
      {"qop", "auth"}};
  EXPECT_EQ(expected, list);
}

TEST(HttpAttributes, TableOfOddInputs) {
  struct Row {
    const char* text;
    HttpAttributeList expected;
  } rows[] = {
      // Base64 padding stays in a bare token.
      {"Basic dXNlcjpwYXNz==", {{"Basic", ""}, {"dXNlcjpwYXNz==", ""}}},
      // An empty value before a comma.
      {"a=, b=c", {{"a", ""}, {"b", "c"}}},
      // An unterminated quote runs to the end.
      {"a=\"open", {{"a", "open"}}},
      // A trailing backslash inside quotes is kept.
      {"a=\"x\\", {{"a", "x\\"}}},
      // "max-age" style lists.
      {"no-cache, max-age=0", {{"no-cache,", ""}, {"max-age", "0"}}},
      {"   ", {}},
  };
  for (const Row& row : rows) {
    HttpAttributeList list;
    HttpParseAttributes(row.text, strlen(row.text), list);
    EXPECT_EQ(row.expected, list) << row.text;
  }
}

TEST(HttpAttributes, LookupIsExactAndComposeRoundTrips) {
  HttpAttributeList list = {{"Realm", "x"}, {"nonce", "a\"b\\c"}, {"flag", ""}};
  std::string value = "unchanged";
  EXPECT_FALSE(HttpHasAttribute(list, "realm", &value));
  EXPECT_EQ("unchanged", value);
  EXPECT_TRUE(HttpHasAttribute(list, "nonce", &value));
  EXPECT_EQ("a\"b\\c", value);

  std::string name;
  EXPECT_TRUE(HttpHasNthAttribute(list, 2, &name, &value));
  EXPECT_EQ("flag", name);
  EXPECT_FALSE(HttpHasNthAttribute(list, 3, &name, &value));

  std::string composed;
  HttpComposeAttributes(list, ',', &composed);
  EXPECT_EQ("Realm=\"x\", nonce=\"a\\\"b\\\\c\", flag", composed);
  HttpAttributeList back;
  HttpParseAttributes(composed.data(), composed.size(), back);
  EXPECT_EQ("a\"b\\c", back[1].second);
  EXPECT_EQ("\"a\\\"b\\\\c\"", quote("a\"b\\c"));
}

// RFC 2617 section 2: Aladdin with "open sesame".
TEST(HttpAuth, BasicMatchesRfcExample) {
  HttpAuthContext* context = nullptr;
  AuthCall call = Authenticate("Basic realm=\"WallyWorld\"", "Aladdin",
                               "open sesame", context);
  std::unique_ptr<HttpAuthContext> owned(context);
  EXPECT_EQ(AUTH_RESPOND, call.outcome);
  EXPECT_EQ("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==", call.response);
  EXPECT_EQ("Basic", call.scheme);
  ASSERT_NE(nullptr, context);
  EXPECT_EQ("Basic", context->auth_method);

  // Refused credentials are not sent again; another scheme is not ours now.
  EXPECT_EQ(AUTH_NO_CREDENTIALS,
            Authenticate("Basic realm=\"x\"", "Aladdin", "p", context).outcome);
  EXPECT_EQ(AUTH_SKIP,
            Authenticate("Digest realm=\"x\"", "Aladdin", "p", context).outcome);
}

// RFC 2617 section 3.5: Mufasa, "Circle Of Life", GET /dir/index.html.
TEST(HttpAuth, DigestMatchesRfcExample) {
  const std::string challenge =
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
      "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  HttpAuthContext* context = nullptr;
  AuthCall call = Authenticate(challenge, "Mufasa", "Circle Of Life", context,
                               "GET", "/dir/index.html");
  std::unique_ptr<HttpAuthContext> owned(context);
  ASSERT_EQ(AUTH_RESPOND, call.outcome);
  EXPECT_EQ("Digest", call.scheme);

  // The RFC's intermediate values: H(A1) and H(A2).
  const std::string ha1 = "939e7578ed9e3c518a452acee763bce9";
  const std::string ha2 = "39aff3a2bab6126f332b942af96d3366";
  // With the RFC's client nonce the formula gives the RFC's response.
  EXPECT_EQ("6629fae49393a05397450978507c4ef1",
            MD5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:"
                      "0a4f113b:auth:" + ha2));

  std::string cnonce = DigestField(call.response, "cnonce");
  ASSERT_EQ(32u, cnonce.size());
  const std::string expected_digest =
      MD5(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:" + cnonce +
          ":auth:" + ha2);
  EXPECT_EQ("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
            "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"" +
                cnonce + "\", response=\"" + expected_digest +
                "\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
            call.response);
}

// Without qop the older RFC 2069 form: no qop, nc or cnonce.
TEST(HttpAuth, DigestWithoutQopUsesNonceOnly) {
  HttpAuthContext* context = nullptr;
  AuthCall call = Authenticate(
      "Digest realm=\"testrealm@host.com\", nonce=\"n1\"", "Mufasa",
      "Circle Of Life", context, "GET", "/dir/index.html");
  std::unique_ptr<HttpAuthContext> owned(context);
  ASSERT_EQ(AUTH_RESPOND, call.outcome);
  EXPECT_EQ(std::string::npos, call.response.find("qop"));
  EXPECT_EQ(std::string::npos, call.response.find("cnonce"));
  EXPECT_EQ(std::string::npos, call.response.find("opaque"));
  EXPECT_EQ(MD5("939e7578ed9e3c518a452acee763bce9:n1:"
                "39aff3a2bab6126f332b942af96d3366"),
            DigestField(call.response, "response"));
}

TEST(HttpAuth, RealmWithQuoteIsEscapedAndCapitalNamesAreIgnored) {
  HttpAuthContext* context = nullptr;
  AuthCall call = Authenticate("digest Realm=\"R\", realm=\"a\\\"b\"", "u",
                               "p", context);
  std::unique_ptr<HttpAuthContext> owned(context);
  ASSERT_EQ(AUTH_RESPOND, call.outcome);
  EXPECT_EQ(0u, call.response.find("digest username=\"u\", realm=\"a\\\"b\""))
      << call.response;
}

TEST(HttpAuth, RefusalsAndSkips) {
  struct Row {
    const char* challenge;
    const char* user;
    HttpAuthOutcome outcome;
    const char* scheme;  // what the scheme output holds afterwards
  } rows[] = {
      {"Basic realm=\"r\"", "", AUTH_NO_CREDENTIALS, "Basic"},
      {"Digest realm=\"r\"", "", AUTH_NO_CREDENTIALS, "Digest"},
      {"NTLM", "u", AUTH_SKIP, "NTLM"},
      {"Negotiate abc", "u", AUTH_SKIP, "Negotiate"},
      {"", "u", AUTH_SKIP, "unset"},
  };
  for (const Row& row : rows) {
    HttpAuthContext* context = nullptr;
    AuthCall call = Authenticate(row.challenge, row.user, "p", context);
    EXPECT_EQ(row.outcome, call.outcome) << row.challenge;
    EXPECT_EQ(row.scheme, call.scheme) << row.challenge;
    EXPECT_EQ(nullptr, context) << row.challenge;
  }
}

}  // namespace
}  // namespace talk_base
