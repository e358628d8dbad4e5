#include "talk/base/httpcommon.h"

#include <ctype.h>
#include <strings.h>
#include <time.h>

#include "talk/base/base64.h"
#include "talk/base/cryptstring.h"
#include "talk/base/md5.h"
#include "talk/base/stringencode.h"

namespace talk_base {

namespace {

bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// MD5 of a secret text without copying it into a string that nobody wipes.
std::string SecretMD5(const FormatCryptString& text) {
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const uint8*>(text.GetData()),
            static_cast<uint32>(text.GetLength()));
  uint8 digest[16];
  MD5Final(digest, &ctx);
  return hex_encode(reinterpret_cast<const char*>(digest), sizeof(digest));
}

}  // namespace

void HttpParseAttributes(const char* data, size_t len,
                         HttpAttributeList& attributes) {
  size_t pos = 0;
  while (true) {
    while (pos < len && IsSpace(data[pos]))
      ++pos;
    if (pos >= len)
      return;

    // A name ends at white space or at an '=' that starts a value; "==" and
    // a trailing '=' (Base64 padding in a bare token) stay in the name.
    size_t start = pos;
    while (pos < len && !IsSpace(data[pos])) {
      if (data[pos] == '=' && pos + 1 < len && !IsSpace(data[pos + 1]) &&
          data[pos + 1] != '=')
        break;
      ++pos;
    }
    HttpAttribute attribute(std::string(data + start, pos - start),
                            std::string());

    if (pos < len && data[pos] == '=') {
      ++pos;
      if (pos < len && data[pos] == '"') {
        ++pos;
        while (pos < len) {
          if (data[pos] == '"') {
            ++pos;
            break;
          }
          if (data[pos] == '\\' && pos + 1 < len)
            ++pos;
          attribute.second.push_back(data[pos]);
          ++pos;
        }
      } else {
        while (pos < len && !IsSpace(data[pos]) && data[pos] != ',')
          attribute.second.push_back(data[pos++]);
      }
    }

    attributes.push_back(attribute);
    if (pos < len && data[pos] == ',')
      ++pos;
  }
}

bool HttpHasAttribute(const HttpAttributeList& attributes,
                      const std::string& name, std::string* value) {
  for (const HttpAttribute& attribute : attributes) {
    if (attribute.first == name) {
      if (value)
        *value = attribute.second;
      return true;
    }
  }
  return false;
}

bool HttpHasNthAttribute(HttpAttributeList& attributes, size_t index,
                         std::string* name, std::string* value) {
  if (index >= attributes.size())
    return false;
  if (name)
    *name = attributes[index].first;
  if (value)
    *value = attributes[index].second;
  return true;
}

void HttpComposeAttributes(const HttpAttributeList& attributes,
                           char separator, std::string* composed) {
  std::string text;
  for (size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) {
      text.push_back(separator);
      text.push_back(' ');
    }
    text.append(attributes[i].first);
    const std::string& value = attributes[i].second;
    if (!value.empty()) {
      text.append("=\"");
      for (char c : value) {
        if (c == '"' || c == '\\')
          text.push_back('\\');
        text.push_back(c);
      }
      text.push_back('"');
    }
  }
  *composed = text;
}

std::string quote(const std::string& str) {
  std::string result;
  result.reserve(str.size() + 2);
  result.push_back('"');
  for (char c : str) {
    if (c == '"' || c == '\\')
      result.push_back('\\');
    result.push_back(c);
  }
  result.push_back('"');
  return result;
}

HttpAuthOutcome HttpAuthenticate(const char* challenge, size_t len,
                                 const SocketAddress& /* server */,
                                 const std::string& method,
                                 const std::string& uri,
                                 const std::string& username,
                                 const CryptString& password,
                                 HttpAuthContext*& context,
                                 std::string& response,
                                 std::string& auth_method) {
  HttpAttributeList args;
  HttpParseAttributes(challenge, len, args);
  std::string scheme;
  if (HttpHasNthAttribute(args, 0, &scheme, nullptr))
    auth_method = scheme;

  if (context && context->auth_method != scheme)
    return AUTH_SKIP;

  if (strcasecmp(scheme.c_str(), "basic") == 0) {
    if (context || username.empty())
      return AUTH_NO_CREDENTIALS;
    context = new HttpAuthContext(scheme);

    FormatCryptString credentials;
    credentials.Append(username);
    credentials.Append(":");
    credentials.Append(&password);
    std::string encoded;
    Base64::EncodeFromArray(credentials.GetData(), credentials.GetLength(),
                            &encoded);
    response = scheme + " " + encoded;
    return AUTH_RESPOND;
  }

  if (strcasecmp(scheme.c_str(), "digest") == 0) {
    if (context || username.empty())
      return AUTH_NO_CREDENTIALS;
    context = new HttpAuthContext(scheme);

    std::string cnonce =
        MD5(std::to_string(static_cast<long long>(time(nullptr))));
    const std::string nc = "00000001";

    std::string realm, nonce, qop, opaque;
    HttpHasAttribute(args, "realm", &realm);
    HttpHasAttribute(args, "nonce", &nonce);
    bool has_qop = HttpHasAttribute(args, "qop", &qop);
    bool has_opaque = HttpHasAttribute(args, "opaque", &opaque);

    std::string ha1;
    {
      FormatCryptString a1;
      a1.Append(username);
      a1.Append(":");
      a1.Append(realm);
      a1.Append(":");
      a1.Append(&password);
      ha1 = SecretMD5(a1);
    }
    std::string ha2 = MD5(method + ":" + uri);

    // Only "auth" is offered, whatever list the server gave.
    std::string middle;
    if (has_qop)
      middle = nonce + ":" + nc + ":" + cnonce + ":auth";
    else
      middle = nonce;
    std::string digest = MD5(ha1 + ":" + middle + ":" + ha2);

    std::string value = scheme;
    value += " username=" + quote(username);
    value += ", realm=" + quote(realm);
    value += ", nonce=" + quote(nonce);
    value += ", uri=" + quote(uri);
    if (has_qop) {
      value += ", qop=auth";
      value += ", nc=" + nc;
      value += ", cnonce=" + quote(cnonce);
    }
    value += ", response=\"" + digest + "\"";
    if (has_opaque)
      value += ", opaque=" + quote(opaque);
    response = value;
    return AUTH_RESPOND;
  }

  return AUTH_SKIP;
}

}  // namespace talk_base
