#pragma once
// HTTP header attribute lists and the answers to authentication challenges
// (basic and RFC 2617 digest with MD5). Pure functions: any thread.

#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

namespace talk_base {

class CryptString;
class SocketAddress;

// (name, value) pairs in header order; a bare word has an empty value.
typedef std::pair<std::string, std::string> HttpAttribute;
typedef std::vector<HttpAttribute> HttpAttributeList;

// Appends the attributes of data[0, len) to attributes. Quoted values are
// unquoted and unescaped.
void HttpParseAttributes(const char* data, size_t len,
                         HttpAttributeList& attributes);

// The first attribute named exactly name (case-sensitive); its value goes to
// value when given.
bool HttpHasAttribute(const HttpAttributeList& attributes,
                      const std::string& name, std::string* value);

// The attribute at index, if any; name and value may be null.
bool HttpHasNthAttribute(HttpAttributeList& attributes, size_t index,
                         std::string* name, std::string* value);

// Writes the list back as text: separator and a blank between attributes,
// non-empty values quoted and escaped. Replaces composed.
void HttpComposeAttributes(const HttpAttributeList& attributes,
                           char separator, std::string* composed);

// str in double quotes, with a backslash before every '"' and '\'.
std::string quote(const std::string& str);

// What one connection has answered so far. Created by HttpAuthenticate,
// owned and deleted by the caller when it gives the connection up.
class HttpAuthContext {
 public:
  explicit HttpAuthContext(const std::string& auth) : auth_method(auth) {}
  virtual ~HttpAuthContext() {}

  std::string auth_method;  // the scheme as the server wrote it
};

enum HttpAuthOutcome {
  AUTH_RESPOND = 0,         // response holds the credentials value
  AUTH_SKIP = 1,            // not a scheme we answer (or not this one)
  AUTH_NO_CREDENTIALS = 2,  // no user name, or already answered once
  AUTH_FAILED = 3,          // the scheme's own processing failed
};

// Answers one challenge (the header value after "Proxy-Authenticate:" or
// "WWW-Authenticate:"). On the first answer *context is set to a new context
// that the caller owns; a later challenge of the same scheme on that context
// gets AUTH_NO_CREDENTIALS, so refused credentials are never sent twice, and
// one of another scheme AUTH_SKIP. auth_method gets the challenge's scheme.
// The password leaves its CryptString only into buffers wiped before they
// are freed. server is not used by the two schemes.
HttpAuthOutcome HttpAuthenticate(const char* challenge, size_t len,
                                 const SocketAddress& server,
                                 const std::string& method,
                                 const std::string& uri,
                                 const std::string& username,
                                 const CryptString& password,
                                 HttpAuthContext*& context,
                                 std::string& response,
                                 std::string& auth_method);

}  // namespace talk_base
