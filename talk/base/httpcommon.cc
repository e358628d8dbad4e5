/*
 * Shared HTTP helpers: parsing and composing attribute lists, answering Basic and Digest
 * challenges, name tables and classifiers for versions, verbs, headers and status codes, date
 * parsing, URL splitting, and the header, document and leader handling of request and response
 * data. HttpAuthenticate first parses a challenge into an attribute list with HttpParseAttributes;
 * the first attribute names the scheme. It then builds the answer text and creates the context
 * that marks the scheme as answered. HttpData keeps a header map and owns one document stream.
 * HttpRequestData and HttpResponseData add the first line, which formatLeader writes and
 * parseLeader reads.
 */
#include "talk/base/httpcommon.h"

#include <ctype.h>
#include <strings.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "talk/base/base64.h"
#include "talk/base/common.h"
#include "talk/base/cryptstring.h"
#include "talk/base/logging.h"
#include "talk/base/md5.h"
#include "talk/base/socketaddress.h"
#include "talk/base/stream.h"
#include "talk/base/stringencode.h"

namespace talk_base {

namespace {

// isspace gets an unsigned char value because a negative plain char is undefined for it.
bool IsSpace(char c) { return isspace(static_cast<unsigned char>(c)) != 0; }

// MD5 of a secret text without copying it into a string that nobody wipes.
std::string SecretMD5(const FormatCryptString& text) {
  // Hashes GetData/GetLength of the secret directly and returns the 16-byte digest as 32 hex
  // characters; only the digest leaves as a plain string.
  MD5Context ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, reinterpret_cast<const uint8*>(text.GetData()),
            static_cast<uint32>(text.GetLength()));
  uint8 digest[16];
  MD5Final(digest, &ctx);
  return hex_encode(reinterpret_cast<const char*>(digest), sizeof(digest));
}

}  // namespace

// Appends to attributes without clearing them. Example: `Digest realm="x y", nonce=abc` gives
// ("Digest",""), ("realm","x y"), ("nonce","abc"). A bare token such as "dGVzdA==" stays one name,
// because a '=' followed by '=' or by the end is not taken as a separator.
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

    // A name without '=' keeps an empty value, so a later HttpHasAttribute still finds it.
    if (pos < len && data[pos] == '=') {
      ++pos;
      if (pos < len && data[pos] == '"') {
        ++pos;
        while (pos < len) {
          if (data[pos] == '"') {
            ++pos;
            break;
          }
          // A backslash takes the next character literally; an unclosed quote runs the value to
          // the end of the data.
          if (data[pos] == '\\' && pos + 1 < len)
            ++pos;
          attribute.second.push_back(data[pos]);
          ++pos;
        }
      } else {
        // An unquoted value ends at white space or a comma, so "a=1,b=2" splits into two
        // attributes.
        while (pos < len && !IsSpace(data[pos]) && data[pos] != ',')
          attribute.second.push_back(data[pos++]);
      }
    }

    attributes.push_back(attribute);
    // At most one comma is skipped; the loop then skips white space before the next name.
    if (pos < len && data[pos] == ',')
      ++pos;
  }
}

// Exact, case-sensitive match on the name; the first of several equal names wins.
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

// index counts from 0, so index 0 is the scheme token of a parsed challenge.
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

// Empty values are written as bare names and others are quoted with escapes, so
// {("Digest",""),("realm","a\"b")} with ',' gives `Digest, realm="a\"b"`. *composed is
// overwritten, not appended to.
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

// Wraps in double quotes and backslash-escapes '"' and '\'; for example a"b becomes "a\"b".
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

// A non-null context means a challenge was already answered. A different scheme is then skipped.
// The same Basic or Digest scheme returns AUTH_NO_CREDENTIALS, so each scheme is answered at most
// once and a second challenge ends the exchange. The new context is stored through the context
// reference. The server argument is not used.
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

  // The scheme compares case-insensitively, and the answer keeps the server's spelling of it.
  if (strcasecmp(scheme.c_str(), "basic") == 0) {
    if (context || username.empty())
      return AUTH_NO_CREDENTIALS;
    context = new HttpAuthContext(scheme);

    // "user:password" is built in a FormatCryptString so the password never sits in a plain
    // string, then Base64-encoded after the scheme name.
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

    // The client nonce is the MD5 of the current time in seconds.
    std::string cnonce =
        MD5(std::to_string(static_cast<long long>(time(nullptr))));
    // The nonce count can stay fixed because a context answers its scheme only once.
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
    // HA2 uses the method and URI as given; no body hash is taken.
    std::string ha2 = MD5(method + ":" + uri);

    // Only "auth" is offered, whatever list the server gave.
    std::string middle;
    // With qop the middle part is nonce:nc:cnonce:auth; without qop only the nonce is used, and nc
    // and cnonce are left out of the answer too.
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
    // The hex digest needs no escaping, so it is quoted directly rather than through quote().
    value += ", response=\"" + digest + "\"";
    if (has_opaque)
      value += ", opaque=" + quote(opaque);
    response = value;
    return AUTH_RESPOND;
  }

  // Any other scheme, including an empty challenge, is skipped.
  return AUTH_SKIP;
}

//////////////////////////////////////////////////////////////////////
// Tables
//////////////////////////////////////////////////////////////////////

namespace {

const char* kHttpVersionNames[] = {"1.0", "1.1", "Unknown"};
const char* kHttpVerbNames[] = {"GET",    "POST",    "PUT",
                                "DELETE", "CONNECT", "HEAD"};

// Text, end-to-end (false: hop-by-hop) and collapsible, by HttpHeader.
const char* kHttpHeaderNames[] = {
    "Age",           "Cache-Control",       "Connection",
    "Content-Disposition", "Content-Length", "Content-Range",
    "Content-Type",  "Cookie",              "Date",
    "ETag",          "Expires",             "Host",
    "If-Modified-Since", "If-None-Match",   "Keep-Alive",
    "Last-Modified", "Location",            "Proxy-Authenticate",
    "Proxy-Authorization", "Proxy-Connection", "Range",
    "Set-Cookie",    "TE",                  "Trailers",
    "Transfer-Encoding", "Upgrade",         "User-Agent",
    "WWW-Authenticate",
};
const size_t kHeaderCount =
    sizeof(kHttpHeaderNames) / sizeof(kHttpHeaderNames[0]);
static_assert(kHeaderCount == HH_WWW_AUTHENTICATE + 1, "header table");

// Hop-by-hop headers concern one connection only; HttpHeaderIsEndToEnd is their negation.
bool HeaderIsHopByHop(HttpHeader header) {
  switch (header) {
    case HH_CONNECTION:
    case HH_KEEP_ALIVE:
    case HH_PROXY_AUTHENTICATE:
    case HH_PROXY_AUTHORIZATION:
    case HH_PROXY_CONNECTION:
    case HH_TE:
    case HH_TRAILERS:
    case HH_TRANSFER_ENCODING:
    case HH_UPGRADE:
      return true;
    default:
      return false;
  }
}

}  // namespace

template <>
const char** Enum<HttpVersion>::Names = kHttpVersionNames;
template <>
size_t Enum<HttpVersion>::Size =
    sizeof(kHttpVersionNames) / sizeof(kHttpVersionNames[0]);
template <>
const char** Enum<HttpVerb>::Names = kHttpVerbNames;
template <>
size_t Enum<HttpVerb>::Size = sizeof(kHttpVerbNames) / sizeof(kHttpVerbNames[0]);
template <>
const char** Enum<HttpHeader>::Names = kHttpHeaderNames;
template <>
size_t Enum<HttpHeader>::Size = kHeaderCount;

// Only these status codes count as cacheable; any other code, such as 302 or 404, returns false.
bool HttpCodeIsCacheable(uint32_t code) {
  switch (code) {
    case 200:
    case 203:
    case 206:
    case 300:
    case 301:
    case 410:
      return true;
    default:
      return false;
  }
}

bool HttpHeaderIsEndToEnd(HttpHeader header) {
  return !HeaderIsHopByHop(header);
}

// Every header except these three may be merged into one comma-joined value; changeHeader's
// COMBINE_AUTO adds a new entry for them instead.
bool HttpHeaderIsCollapsible(HttpHeader header) {
  return header != HH_PROXY_AUTHENTICATE && header != HH_SET_COOKIE &&
         header != HH_WWW_AUTHENTICATE;
}

bool HttpShouldKeepAlive(const HttpData& data) {
  std::string connection;
  if (data.hasHeader(HH_PROXY_CONNECTION, &connection) ||
      data.hasHeader(HH_CONNECTION, &connection)) {
    return strcasecmp(connection.c_str(), "Keep-Alive") == 0;
  }
  return data.version != VERSION_1_0;
}

// Omits the port only when it equals the default for the scheme, so a non-default port such as
// 8080 gives "host:8080".
std::string HttpAddress(const SocketAddress& address, bool secure) {
  return (address.port() == HttpDefaultPort(secure)) ? address.hostname()
                                                     : address.ToString();
}

//////////////////////////////////////////////////////////////////////
// Dates
//////////////////////////////////////////////////////////////////////

bool HttpDateToSeconds(const std::string& date, time_t* seconds) {
  // Zone names and offsets pair by position; offsets are in hours and are converted to seconds
  // below.
  const char* const kTimeZones[] = {
      "UT", "GMT", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT",
      "A",  "B",   "C",   "D",   "E",   "F",   "G",   "H",   "I",   "K",
      "L",  "M",   "N",   "O",   "P",   "Q",   "R",   "S",   "T",   "U",
      "V",  "W",   "X",   "Y"};
  const int kTimeZoneOffsets[] = {
      0,  0,  -5,  -4,  -6,  -5, -7, -6, -8, -7, -1, -2, -3, -4, -5, -6, -7,
      -8, -9, -10, -11, -12, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12};

  ASSERT(nullptr != seconds);
  struct tm tval;
  memset(&tval, 0, sizeof(tval));
  char month[4] = {0};
  // Up to five characters of zone, always terminated.
  char zone[6] = {0};
  int zone_at = -1;
  // Parses the "Sun, 06 Nov 1994 08:49:37 GMT" form. %n does not count toward sscanf's result, so
  // six fields means day, month, year and time were read. zone_at stays -1 when the text ends
  // before the zone.
  if (sscanf(date.c_str(), "%*3s, %d %3s %d %d:%d:%d %n", &tval.tm_mday,
             month, &tval.tm_year, &tval.tm_hour, &tval.tm_min, &tval.tm_sec,
             &zone_at) < 6 ||
      zone_at < 0) {
    return false;
  }
  size_t zone_len = 0;
  const char* zone_text = date.c_str() + zone_at;
  // Copies at most five zone characters, enough for "+0130", and leaves zone NUL-terminated.
  while (zone_len < 5 && zone_text[zone_len] &&
         !IsSpace(zone_text[zone_len])) {
    zone[zone_len] = zone_text[zone_len];
    ++zone_len;
  }
  if (zone_len == 0)
    return false;

  // The third letter picks the month. "N" is Jan or Jun (split by the second letter) and "R" is
  // Mar or Apr (split by the first).
  switch (toupper(static_cast<unsigned char>(month[2]))) {
    case 'N':
      tval.tm_mon = (month[1] == 'A' || month[1] == 'a') ? 0 : 5;
      break;
    case 'B': tval.tm_mon = 1; break;
    case 'R':
      tval.tm_mon = (month[0] == 'M' || month[0] == 'm') ? 2 : 3;
      break;
    case 'Y': tval.tm_mon = 4; break;
    case 'L': tval.tm_mon = 6; break;
    case 'G': tval.tm_mon = 7; break;
    case 'P': tval.tm_mon = 8; break;
    case 'T': tval.tm_mon = 9; break;
    case 'V': tval.tm_mon = 10; break;
    case 'C': tval.tm_mon = 11; break;
  }
  // struct tm counts years from 1900.
  tval.tm_year -= 1900;

  long gmt_offset = 0;
  // A numeric zone such as "+0130" gives (1*60+30)*60 = 5400 seconds. The offset is subtracted
  // from timegm's UTC reading of the fields, so 10:00 +0130 becomes 08:30 UTC.
  if (zone[0] == '+' || zone[0] == '-') {
    for (int i = 1; i <= 4; ++i) {
      if (!isdigit(static_cast<unsigned char>(zone[i])))
        return false;
    }
    int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
    int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
    gmt_offset = (hours * 60 + minutes) * 60;
    if (zone[0] == '-')
      gmt_offset = -gmt_offset;
  } else {
    size_t zindex;
    const size_t kZones = sizeof(kTimeZones) / sizeof(kTimeZones[0]);
    // Named zones compare case-insensitively; an unlisted name makes the whole date fail.
    for (zindex = 0; zindex < kZones; ++zindex) {
      if (strcasecmp(zone, kTimeZones[zindex]) == 0) {
        gmt_offset = kTimeZoneOffsets[zindex] * 60L * 60L;
        break;
      }
    }
    if (zindex == kZones)
      return false;
  }
  *seconds = timegm(&tval) - gmt_offset;
  return true;
}

//////////////////////////////////////////////////////////////////////
// Url
//////////////////////////////////////////////////////////////////////

template <class CTYPE>
void Url<CTYPE>::do_set_url(const CTYPE* val, size_t len) {
  // Only http and https URLs are accepted; anything else clears the Url, which callers can then
  // see as invalid.
  if (ascnicmp(val, "http://", 7) == 0) {
    val += 7;
    len -= 7;
    secure_ = false;
  } else if (len >= 8 && ascnicmp(val, "https://", 8) == 0) {
    val += 8;
    len -= 8;
    secure_ = true;
  } else {
    clear();
    return;
  }
  const CTYPE* path = strchrn(val, len, static_cast<CTYPE>('/'));
  if (!path)
    path = val + len;
  size_t address_length = static_cast<size_t>(path - val);
  do_set_address(val, address_length);
  do_set_full_path(path, len - address_length);
}

template <class CTYPE>
void Url<CTYPE>::do_set_address(const CTYPE* val, size_t len) {
  // The port is the number after the first ':', and strtoul gives 0 for non-digits. Without a ':',
  // the scheme's default port is used.
  if (const CTYPE* at = strchrn(val, len, static_cast<CTYPE>(':'))) {
    host_.assign(val, static_cast<size_t>(at - val));
    std::string digits(at + 1, len - static_cast<size_t>(at - val) - 1);
    port_ = static_cast<uint16_t>(strtoul(digits.c_str(), nullptr, 10));
  } else {
    host_.assign(val, len);
    port_ = HttpDefaultPort(secure_);
  }
}

template <class CTYPE>
void Url<CTYPE>::do_set_full_path(const CTYPE* val, size_t len) {
  // The query keeps its '?'. An empty path becomes "/", so "?x" gives path "/" and query "?x".
  const CTYPE* query = strchrn(val, len, static_cast<CTYPE>('?'));
  if (!query)
    query = val + len;
  size_t path_length = static_cast<size_t>(query - val);
  if (0 == path_length) {
    path_.assign(1, static_cast<CTYPE>('/'));
  } else {
    ASSERT(val[0] == static_cast<CTYPE>('/'));
    path_.assign(val, path_length);
  }
  query_.assign(query, len - path_length);
}

template <class CTYPE>
void Url<CTYPE>::do_get_url(string* val) const {
  // Rebuilds scheme, address, path and query; do_get_address drops a default port, so it is
  // omitted here too.
  val->append(secure_ ? "https://" : "http://");
  do_get_address(val);
  val->append(path_);
  val->append(query_);
}

template <class CTYPE>
void Url<CTYPE>::do_get_address(string* val) const {
  val->append(host_);
  if (port_ != HttpDefaultPort(secure_)) {
    val->append(":");
    val->append(std::to_string(port_));
  }
}

// Explicit instantiation, so the template bodies defined in this file exist for Url<char>.
template class Url<char>;

//////////////////////////////////////////////////////////////////////
// HttpData
//////////////////////////////////////////////////////////////////////

HttpData::HttpData() : version(VERSION_1_1), document_(nullptr) {}

// The document is owned and is deleted with the data.
HttpData::~HttpData() { delete document_; }

void HttpData::clear(bool release_document) {
  headers_.clear();
  if (release_document)
    set_document(nullptr);
}

void HttpData::copy(const HttpData& src) { headers_ = src.headers_; }

// COMBINE_AUTO joins headers that are unknown or collapsible and adds the rest separately.
// COMBINE_REPLACE erases every entry of the name before adding. Example: Cache-Control "a" then
// "b" with JOIN gives "a,b"; IF_ABSENT keeps "a".
void HttpData::changeHeader(const std::string& name, const std::string& value,
                            HeaderCombine combine) {
  if (combine == COMBINE_AUTO) {
    HttpHeader header;
    if (!FromString(header, name) || HttpHeaderIsCollapsible(header))
      combine = COMBINE_JOIN;
    else
      combine = COMBINE_ADD;
  } else if (combine == COMBINE_REPLACE) {
    headers_.erase(name);
    combine = COMBINE_ADD;
  }

  // JOIN and IF_ABSENT add nothing when the name is there already.
  if (combine != COMBINE_ADD) {
    HttpHeaderMap::iterator it = headers_.find(name);
    if (it != headers_.end()) {
      if (combine == COMBINE_JOIN) {
        it->second.append(",");
        it->second.append(value);
      }
      return;
    }
  }
  headers_.insert(HttpHeaderMap::value_type(name, value));
}

// Looks up the name in headers_ and copies that entry's value to *value when value is not null.
bool HttpData::hasHeader(const std::string& name, std::string* value) const {
  HttpHeaderMap::const_iterator it = headers_.find(name);
  if (it == headers_.end())
    return false;
  if (value)
    *value = it->second;
  return true;
}

void HttpData::clearHeader(const std::string& name) { headers_.erase(name); }

HttpHeaderMap::iterator HttpData::clearHeader(HttpHeaderMap::iterator header) {
  return headers_.erase(header);
}

// Sets the content type, then the document and its length header.
void HttpData::setContent(const std::string& content_type,
                          StreamInterface* document) {
  setHeader(HH_CONTENT_TYPE, content_type);
  setDocumentAndLength(document);
}

// Requires a non-null document and no length or transfer encoding yet. A known available size
// becomes Content-Length; otherwise the body is sent chunked.
void HttpData::setDocumentAndLength(StreamInterface* document) {
  ASSERT(!hasHeader(HH_CONTENT_LENGTH, nullptr));
  ASSERT(!hasHeader(HH_TRANSFER_ENCODING, nullptr));
  ASSERT(document != nullptr);
  set_document(document);
  size_t content_length = 0;
  if (document_->GetAvailable(&content_length)) {
    char buffer[32];
    sprintfn(buffer, sizeof(buffer), "%zu", content_length);
    setHeader(HH_CONTENT_LENGTH, buffer);
  } else {
    setHeader(HH_TRANSFER_ENCODING, "chunked");
  }
}

// Deletes the previous document unless the same pointer is set again, so re-setting it does not
// free it.
void HttpData::set_document(StreamInterface* document) {
  if (document_ != document)
    delete document_;
  document_ = document;
}

// The caller takes ownership; the data no longer deletes the stream.
StreamInterface* HttpData::release_document() {
  StreamInterface* document = document_;
  document_ = nullptr;
  return document;
}

//////////////////////////////////////////////////////////////////////
// HttpRequestData
//////////////////////////////////////////////////////////////////////

void HttpRequestData::clear(bool release_document) {
  // Resets to a GET with an empty path; the document goes only when release_document is true.
  verb = VERB_GET;
  path.clear();
  HttpData::clear(release_document);
}

// Copies verb, path and headers, but not the document.
void HttpRequestData::copy(const HttpRequestData& src) {
  verb = src.verb;
  path = src.path;
  HttpData::copy(src);
}

// Writes e.g. "GET /a HTTP/1.1"; the path must hold no space, or the line could not be parsed
// back.
size_t HttpRequestData::formatLeader(char* buffer, size_t size) const {
  ASSERT(path.find(' ') == std::string::npos);
  return sprintfn(buffer, size, "%s %.*s HTTP/%s", ToString(verb),
                  static_cast<int>(path.size()), path.data(),
                  ToString(version));
}

HttpError HttpRequestData::parseLeader(const char* line, size_t len) {
  std::string text(line, len);
  unsigned int vmajor = 0, vminor = 0;
  int vend = 0, dstart = 0, dend = 0;
  // The %n offsets mark the verb end, path start and path end; only the two version numbers count
  // as assignments. "GET /x HTTP/1.1" gives vend 3, dstart 4, dend 6 and path "/x".
  if ((sscanf(text.c_str(), "%*s%n %n%*s%n HTTP/%u.%u", &vend, &dstart, &dend,
              &vmajor, &vminor) != 2) ||
      (vmajor != 1)) {
    return HE_PROTOCOL;
  }
  if (vminor == 0) {
    version = VERSION_1_0;
  } else if (vminor == 1) {
    version = VERSION_1_1;
  } else {
    return HE_PROTOCOL;
  }
  std::string sverb(text, 0, static_cast<size_t>(vend));
  if (!FromString(verb, sverb))
    return HE_PROTOCOL;
  path.assign(text, static_cast<size_t>(dstart),
              static_cast<size_t>(dend - dstart));
  return HE_NONE;
}

bool HttpRequestData::getAbsoluteUri(std::string* uri) const {
  if (VERB_CONNECT == verb)
    return false;
  Url<char> url(path);
  if (url.valid()) {
    *uri = path;
    return true;
  }
  std::string host;
  if (!hasHeader(HH_HOST, &host))
    return false;
  url.set_address(host);
  url.set_full_path(path);
  *uri = url.url();
  return url.valid();
}

// For an absolute path the host and full path come from the URL; otherwise the host comes from the
// Host header and the path is used unchanged.
bool HttpRequestData::getRelativeUri(std::string* host,
                                     std::string* path) const {
  if (VERB_CONNECT == verb)
    return false;
  Url<char> url(this->path);
  if (url.valid()) {
    *host = url.address();
    *path = url.full_path();
    return true;
  }
  if (!hasHeader(HH_HOST, host))
    return false;
  *path = this->path;
  return true;
}

//////////////////////////////////////////////////////////////////////
// HttpResponseData
//////////////////////////////////////////////////////////////////////

void HttpResponseData::clear(bool release_document) {
  // 500 is the status a cleared response reports until a leader is parsed.
  scode = 500;
  message.clear();
  HttpData::clear(release_document);
}

void HttpResponseData::copy(const HttpResponseData& src) {
  scode = src.scode;
  message = src.message;
  HttpData::copy(src);
}

void HttpResponseData::set_success(uint32_t code) {
  scode = code;
  message.clear();
  setHeader(HH_CONTENT_LENGTH, "0", false);
}

void HttpResponseData::set_success(const std::string& content_type,
                                   StreamInterface* document, uint32_t code) {
  scode = code;
  message.clear();
  setContent(content_type, document);
}

void HttpResponseData::set_redirect(const std::string& location,
                                    uint32_t code) {
  scode = code;
  message.clear();
  setHeader(HH_LOCATION, location);
  setHeader(HH_CONTENT_LENGTH, "0", false);
}

void HttpResponseData::set_error(uint32_t code) {
  scode = code;
  message.clear();
  setHeader(HH_CONTENT_LENGTH, "0", false);
}

// Writes e.g. "HTTP/1.1 200 OK"; an empty message leaves out the trailing space too.
size_t HttpResponseData::formatLeader(char* buffer, size_t size) const {
  size_t len = sprintfn(buffer, size, "HTTP/%s %lu", ToString(version),
                        static_cast<unsigned long>(scode));
  if (!message.empty()) {
    len += sprintfn(buffer + len, size - len, " %.*s",
                    static_cast<int>(message.size()), message.data());
  }
  return len;
}

HttpError HttpResponseData::parseLeader(const char* line, size_t len) {
  std::string text(line, len);
  size_t pos = 0;
  unsigned int vmajor = 0, vminor = 0, temp_scode = 0;
  int consumed = 0;
  // "HTTP 200" without a version is accepted as VERSION_UNKNOWN. Otherwise only HTTP/1.0 and 1.1
  // pass. "HTTP/1.1 404 Not Found" gives 404 and "Not Found".
  if (sscanf(text.c_str(), "HTTP %u%n", &temp_scode, &consumed) == 1) {
    LOG(LS_VERBOSE) << "HTTP version missing from response";
    version = VERSION_UNKNOWN;
  } else if ((sscanf(text.c_str(), "HTTP/%u.%u %u%n", &vmajor, &vminor,
                     &temp_scode, &consumed) == 3) &&
             (vmajor == 1)) {
    if (vminor == 0) {
      version = VERSION_1_0;
    } else if (vminor == 1) {
      version = VERSION_1_1;
    } else {
      return HE_PROTOCOL;
    }
  } else {
    return HE_PROTOCOL;
  }
  scode = temp_scode;
  pos = static_cast<size_t>(consumed);
  // White space between the status code and the reason text is skipped; the rest of the line is
  // kept as the message.
  while ((pos < len) && IsSpace(line[pos]))
    ++pos;
  message.assign(line + pos, len - pos);
  return HE_NONE;
}

}  // namespace talk_base
