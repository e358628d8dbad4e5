#include "talk/base/httpcommon.h"

#include <gtest/gtest.h>

#include <memory>

#include "talk/base/cryptstring.h"
#include "talk/base/md5.h"
#include "talk/base/socketaddress.h"
#include "talk/base/stream.h"

namespace talk_base {
namespace {

CryptString Secret(const std::string& text) {
  InsecureCryptStringImpl impl;
  impl.password() = text;
  return CryptString(impl);
}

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


TEST(HttpVocabulary, NamesParseWithoutRegardToCase) {
  HttpVerb verb = VERB_PUT;
  EXPECT_TRUE(FromString(verb, "get"));
  EXPECT_EQ(VERB_GET, verb);
  HttpHeader header = HH_AGE;
  EXPECT_TRUE(FromString(header, "Content-length"));
  EXPECT_EQ(HH_CONTENT_LENGTH, header);
  EXPECT_FALSE(FromString(header, "X-Nothing"));
  EXPECT_EQ(HH_CONTENT_LENGTH, header);
  EXPECT_STREQ("WWW-Authenticate", ToString(HH_WWW_AUTHENTICATE));
  EXPECT_STREQ("Unknown", ToString(VERSION_UNKNOWN));
  EXPECT_FALSE(HttpHeaderIsEndToEnd(HH_TRANSFER_ENCODING));
  EXPECT_TRUE(HttpHeaderIsEndToEnd(HH_WWW_AUTHENTICATE));
  EXPECT_FALSE(HttpHeaderIsCollapsible(HH_SET_COOKIE));
  EXPECT_TRUE(HttpCodeIsRedirection(304));
  EXPECT_FALSE(HttpCodeHasBody(304));
  EXPECT_FALSE(HttpCodeHasBody(101));
  EXPECT_TRUE(HttpCodeIsCacheable(410));
  EXPECT_FALSE(HttpCodeIsCacheable(302));
}

TEST(HttpVocabulary, DateTable) {
  struct Row {
    const char* text;
    bool ok;
    time_t seconds;
  } rows[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0100", true, 784108177},
      {"Sun, 06 Nov 1994 08:49:37 -0130", true, 784117177},
      {"Sun, 06 Nov 1994 08:49:37 EST", true, 784129777},
      {"Sun, 06 Nov 1994 08:49:37 gmt", true, 784111777},
      {"Sun, 06 Nov 1994 08:49:37 Z", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 +01x0", false, 0},
      {"Sun, 06 Nov 1994 08:49:37", false, 0},
      {"Sun, 06 Nov 1994", false, 0},
      {"", false, 0},
      {"Thu, 01 Jan 1970 00:00:00 UT", true, 0},
      {"Mon, 01 JAN 2001 00:00:00 GMT", true, 978307200},
      {"Mon, 01 jan 2001 00:00:00 GMT", true, 978307200},
      {"Thu, 01 Mar 2001 00:00:00 GMT", true, 983404800},
      {"Thu, 01 mar 2001 00:00:00 GMT", true, 983404800},
      {"Sun, 01 Apr 2001 00:00:00 GMT", true, 986083200},
      {"Fri, 01 Jun 2001 00:00:00 GMT", true, 991353600},
      {"Sat, 01 Dec 2001 00:00:00 GMT", true, 1007164800},
      {"Sat, 01 Dec 2001 00:00:00 Y", true, 1007164800 - 12 * 3600},
      // Years past 2038 stay whole.
      {"Fri, 01 Jan 2100 00:00:00 GMT", true, 4102444800},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    time_t seconds = -1;
    EXPECT_EQ(row.ok, HttpDateToSeconds(row.text, &seconds));
    if (row.ok) {
      EXPECT_EQ(row.seconds, seconds);
    }
  }
}

TEST(HttpVocabulary, UrlTable) {
  struct Row {
    const char* text;
    bool valid;
    const char* host;
    int port;
    bool secure;
    const char* path;
    const char* query;
    const char* address;
    const char* url;
  } rows[] = {
      {"https://example.test", true, "example.test", 443, true, "/", "",
       "example.test", "https://example.test/"},
      {"http://example.test:8080/a?b=c", true, "example.test", 8080, false,
       "/a", "?b=c", "example.test:8080", "http://example.test:8080/a?b=c"},
      {"HTTP://Example.test:80/x/y", true, "Example.test", 80, false, "/x/y",
       "", "Example.test", "http://Example.test/x/y"},
      {"https://h:80/", true, "h", 80, true, "/", "", "h:80", "https://h:80/"},
      {"http://h/?", true, "h", 80, false, "/", "?", "h", "http://h/?"},
      {"ftp://h/", false, "", 80, false, "/", "", "", "http:///"},
      {"/just/a/path", false, "", 80, false, "/", "", "", "http:///"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Url<char> url(row.text);
    EXPECT_EQ(row.valid, url.valid());
    EXPECT_EQ(row.host, url.host());
    EXPECT_EQ(row.port, url.port());
    EXPECT_EQ(row.secure, url.secure());
    EXPECT_EQ(row.path, url.path());
    EXPECT_EQ(row.query, url.query());
    EXPECT_EQ(row.address, url.address());
    EXPECT_EQ(row.url, url.url());
  }
  Url<char> built("/p?q", "host.test", 443);
  EXPECT_EQ("https://host.test/p?q", built.url());
}

TEST(HttpVocabulary, HeaderCombining) {
  HttpRequestData request;
  request.addHeader("Set-Cookie", "a=1");
  request.addHeader("set-cookie", "b=2");
  request.addHeader("Cache-Control", "no-cache");
  request.addHeader("cache-control", "max-age=0");
  request.addHeader("X-Own", "1");
  request.addHeader("X-Own", "2");
  request.addHeader("X-Many", "1", false);
  request.addHeader("X-Many", "2", false);
  request.setHeader("X-Once", "first", false);
  request.setHeader("X-Once", "second", false);
  std::vector<std::string> cookies;
  for (auto it = request.begin(HH_SET_COOKIE); it != request.end(HH_SET_COOKIE);
       ++it)
    cookies.push_back(it->second);
  EXPECT_EQ((std::vector<std::string>{"a=1", "b=2"}), cookies);
  std::string value;
  EXPECT_TRUE(request.hasHeader(HH_CACHE_CONTROL, &value));
  EXPECT_EQ("no-cache,max-age=0", value);
  EXPECT_TRUE(request.hasHeader("x-own", &value));
  EXPECT_EQ("1,2", value);
  EXPECT_EQ(2, std::distance(request.begin("X-Many"), request.end("X-Many")));
  EXPECT_TRUE(request.hasHeader("X-Once", &value));
  EXPECT_EQ("first", value);
  request.setHeader("X-Many", "only");
  EXPECT_EQ(1, std::distance(request.begin("X-Many"), request.end("X-Many")));
  request.clearHeader(HH_SET_COOKIE);
  EXPECT_FALSE(request.hasHeader("Set-Cookie", nullptr));
  // Documents of known length announce it; others go chunked.
  HttpRequestData sized;
  sized.setContent("text/plain", new MemoryStream("hello"));
  EXPECT_TRUE(sized.hasHeader(HH_CONTENT_LENGTH, &value));
  EXPECT_EQ("5", value);
  HttpRequestData unsized;
  unsized.setDocumentAndLength(new NullStream());
  EXPECT_TRUE(unsized.hasHeader(HH_TRANSFER_ENCODING, &value));
  EXPECT_EQ("chunked", value);
}

TEST(HttpVocabulary, RequestLeaderTable) {
  struct Row {
    const char* line;
    HttpError error;
    HttpVerb verb;
    const char* path;
    HttpVersion version;
  } rows[] = {
      {"GET /a?b HTTP/1.1", HE_NONE, VERB_GET, "/a?b", VERSION_1_1},
      {"head / HTTP/1.0", HE_NONE, VERB_HEAD, "/", VERSION_1_0},
      {"CONNECT h:443 HTTP/1.1", HE_NONE, VERB_CONNECT, "h:443", VERSION_1_1},
      {"GET / HTTP/1.2", HE_PROTOCOL, VERB_GET, "", VERSION_1_1},
      {"GET / HTTP/2.0", HE_PROTOCOL, VERB_GET, "", VERSION_1_1},
      {"FETCH / HTTP/1.1", HE_PROTOCOL, VERB_GET, "", VERSION_1_1},
      {"GET /", HE_PROTOCOL, VERB_GET, "", VERSION_1_1},
      {"", HE_PROTOCOL, VERB_GET, "", VERSION_1_1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    HttpRequestData request;
    EXPECT_EQ(row.error, request.parseLeader(row.line, strlen(row.line)));
    if (row.error != HE_NONE)
      continue;
    EXPECT_EQ(row.verb, request.verb);
    EXPECT_EQ(row.path, request.path);
    EXPECT_EQ(row.version, request.version);
    char buffer[64];
    size_t len = request.formatLeader(buffer, sizeof(buffer));
    EXPECT_EQ(strlen(buffer), len);
    EXPECT_EQ(0, strcasecmp(row.line, buffer));
  }
  char tiny[8];
  HttpRequestData request;
  request.path = "/long/path";
  EXPECT_EQ(7u, request.formatLeader(tiny, sizeof(tiny)));
  EXPECT_STREQ("GET /lo", tiny);
}

TEST(HttpVocabulary, ResponseLeaderTable) {
  struct Row {
    const char* line;
    HttpError error;
    unsigned scode;
    const char* message;
    HttpVersion version;
  } rows[] = {
      {"HTTP/1.1 200 OK", HE_NONE, 200, "OK", VERSION_1_1},
      {"HTTP/1.0 404   Not Found", HE_NONE, 404, "Not Found", VERSION_1_0},
      {"HTTP/1.1 204", HE_NONE, 204, "", VERSION_1_1},
      {"HTTP 200 OK", HE_NONE, 200, "OK", VERSION_UNKNOWN},
      {"HTTP/1.2 200 OK", HE_PROTOCOL, 500, "", VERSION_1_1},
      {"HTTP/2.0 200 OK", HE_PROTOCOL, 500, "", VERSION_1_1},
      {"ICY 200 OK", HE_PROTOCOL, 500, "", VERSION_1_1},
      {"HTTP/1.1 OK", HE_PROTOCOL, 500, "", VERSION_1_1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    HttpResponseData response;
    EXPECT_EQ(row.error, response.parseLeader(row.line, strlen(row.line)));
    EXPECT_EQ(row.scode, response.scode);
    EXPECT_EQ(row.message, response.message);
    EXPECT_EQ(row.version, response.version);
  }
  HttpResponseData response;
  response.set_redirect("http://h/", 302);
  char buffer[64];
  response.formatLeader(buffer, sizeof(buffer));
  EXPECT_STREQ("HTTP/1.1 302", buffer);
  std::string value;
  EXPECT_TRUE(response.hasHeader(HH_CONTENT_LENGTH, &value));
  EXPECT_EQ("0", value);
  response.message = "Found";
  response.formatLeader(buffer, sizeof(buffer));
  EXPECT_STREQ("HTTP/1.1 302 Found", buffer);
}

TEST(HttpVocabulary, KeepAliveAddressesAndUris) {
  HttpResponseData response;
  EXPECT_TRUE(HttpShouldKeepAlive(response));
  response.version = VERSION_1_0;
  EXPECT_FALSE(HttpShouldKeepAlive(response));
  response.setHeader(HH_CONNECTION, "keep-alive");
  EXPECT_TRUE(HttpShouldKeepAlive(response));
  response.setHeader(HH_PROXY_CONNECTION, "close");
  EXPECT_FALSE(HttpShouldKeepAlive(response));
  response.clear(true);
  response.version = VERSION_UNKNOWN;
  EXPECT_TRUE(HttpShouldKeepAlive(response));

  EXPECT_EQ("h.test", HttpAddress(SocketAddress("h.test", 80), false));
  EXPECT_EQ("h.test:443", HttpAddress(SocketAddress("h.test", 443), false));
  EXPECT_EQ("h.test", HttpAddress(SocketAddress("h.test", 443), true));

  HttpRequestData request;
  std::string uri, host, path;
  request.path = "/a?b";
  EXPECT_FALSE(request.getAbsoluteUri(&uri));
  EXPECT_FALSE(request.getRelativeUri(&host, &path));
  request.setHeader(HH_HOST, "h.test:8080");
  EXPECT_TRUE(request.getAbsoluteUri(&uri));
  EXPECT_EQ("http://h.test:8080/a?b", uri);
  EXPECT_TRUE(request.getRelativeUri(&host, &path));
  EXPECT_EQ("h.test:8080", host);
  EXPECT_EQ("/a?b", path);
  request.path = "http://other.test/x";
  EXPECT_TRUE(request.getAbsoluteUri(&uri));
  EXPECT_EQ("http://other.test/x", uri);
  EXPECT_TRUE(request.getRelativeUri(&host, &path));
  EXPECT_EQ("other.test", host);
  EXPECT_EQ("/x", path);
  request.verb = VERB_CONNECT;
  EXPECT_FALSE(request.getAbsoluteUri(&uri));
}

}  // namespace
}  // namespace talk_base
